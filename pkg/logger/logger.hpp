#pragma once
// The one structured logger of the server. Entries carry a lower-case message
// and key-value fields:
//   log->Info("listening on port", {{"port", port}});
// Console lines are tab-separated: time, coloured level, caller, message and
// the fields as one JSON object; error entries are followed by a stack trace.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace murvo::logger {

struct Config {
  std::string Level;
  std::string Format;
};

enum class Level { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

struct Field {
  std::string key;
  nlohmann::ordered_json value;
  std::optional<std::chrono::nanoseconds> duration;  // written in human form

  template <typename T>
  Field(std::string k, T&& v) : key(std::move(k)) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, base::Error>) {
      value = v.What();
    } else if constexpr (requires { typename D::rep; typename D::period; }) {
      duration = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    } else {
      value = std::forward<T>(v);
    }
  }
};
using Fields = std::vector<Field>;

// Where finished lines go; returns false when the write failed.
using Writer = std::function<bool(std::string_view line)>;

class Logger {
 public:
  Logger(Level level, bool console, Writer out, Writer err);

  void Debug(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Debug, msg, f, loc);
  }
  void Info(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Info, msg, f, loc);
  }
  void Warn(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Warn, msg, f, loc);
  }
  void Error(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Error, msg, f, loc);
  }
  // Writes the entry and ends the process at once with status 1, without clean-up.
  [[noreturn]] void Fatal(std::string_view msg, Fields f = {},
                          std::source_location loc = std::source_location::current());

  bool Enabled(Level l) const { return l >= level_; }
  void Log(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc);

  // The formatted line for an entry (without writing it); used by Log and tests.
  std::string Format(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc,
                     std::chrono::system_clock::time_point now) const;

 private:
  Level level_;
  bool console_;
  Writer out_, err_;
  std::mutex mu_;
};

using LoggerPtr = std::shared_ptr<Logger>;

Level ParseLevel(std::string_view word);
base::Result<LoggerPtr> New(const Config& cfg);
// New, with the lines sent to the given writers instead of standard output and error.
base::Result<LoggerPtr> NewWithWriters(const Config& cfg, Writer out, Writer err);
LoggerPtr Must(const Config& cfg);
// A logger that writes nothing, for components built without one.
LoggerPtr Discard();

// A value a client chose (a request path, a query, a header) as a log field:
// at most max bytes, cut at a character boundary, with the whole length
// noted, so that no request decides how much a log line holds.
inline constexpr size_t kMaxClientValue = 512;
std::string Clip(std::string_view value, size_t max = kMaxClientValue);

// "dir/file.cpp:line" of a source position.
std::string ShortCaller(const std::source_location& loc);
// The calling thread's stack, one frame per line, each starting with a tab.
std::string StackTrace(int skip = 0);

}  // namespace murvo::logger
