#pragma once
// Logging of refused requests in bounded form. Whoever sends bad credentials
// decides how often and how large the entries are, so each field value is cut
// to a few hundred bytes, no stack trace is written, and refusals with the
// same message and fields are written at most once a second: the ones left
// out are counted, and the next entry of that refusal carries the count in
// "repeated".
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/time.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::middleware {

class RefusalLog {
 public:
  // The longest field value written, in bytes (cut at a character boundary).
  static constexpr size_t kMaxFieldBytes = 256;
  static constexpr std::chrono::seconds kEvery{1};

  // Refusals are written at level (a warning unless the caller says otherwise).
  explicit RefusalLog(logger::LoggerPtr log, std::function<base::Time()> now = {},
                      logger::Level level = logger::Level::Warn);
  // Writes what is still counted.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // A line for one refusal, or only a count when the same one was written
  // less than a second ago.
  void Write(std::string_view msg, logger::Fields fields,
            std::source_location loc = std::source_location::current());

 private:
  struct Seen {
    std::string msg;
    logger::Fields fields;
    std::source_location loc;
    base::Time last;        // when it was last written
    int64_t left_out = 0;   // refusals since then that were only counted
  };
  void flushStale(base::Time now);  // under mu_

  logger::LoggerPtr log_;
  std::function<base::Time()> now_;
  logger::Level level_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
  base::Time swept_;
};

}  // namespace murvo::middleware
