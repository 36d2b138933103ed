#pragma once
// Recurring tasks: the next occurrence of a daily or weekly recurrence at a
// clock time in a time zone, the recurrence fields of a task, and the ticker
// that starts a run of every recurring task that is due.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "internal/workq/workq.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::schedule {

struct Recurrence {
  std::string kind;      // "none", "daily" or "weekly"
  std::string time;      // "HH:MM" in the zone
  std::string timezone;  // IANA name; empty or "local" (any case): the server's zone
  std::vector<int> weekdays;  // weekly: 0 Sunday to 6 Saturday
};
void to_json(nlohmann::json& j, const Recurrence& r);  // weekdays left out when empty
void from_json(const nlohmann::json& j, Recurrence& r);

// Whether the recurrence ever fires: its kind, trimmed and lower-cased, is
// "daily" or "weekly".
bool Active(const Recurrence& r);
// The next occurrence strictly after from.
base::Result<base::Time> NextAfter(const Recurrence& r, const base::Time& from);
// Sets the task's recurrence, recurrence_enabled and next_run_at (not saved).
base::Status Apply(domain::Task& task, const Recurrence& r, const base::Time& from);

class Ticker {
 public:
  Ticker(std::shared_ptr<orm::DB> db, std::shared_ptr<workq::Queue> queue, logger::LoggerPtr logger);
  ~Ticker();

  // Fire at once, then every 30 s until the context ends.
  void Start(const base::Context& ctx);
  // One pass over the due tasks.
  void Fire(const base::Context& ctx);

  // The clock of the passes (tests set their own).
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  std::chrono::nanoseconds every = std::chrono::seconds(30);

 private:
  void loop(const base::Context& ctx);
  void fireOne(const base::Context& ctx, const domain::Task& task, const base::Time& now);

  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<workq::Queue> queue_;
  logger::LoggerPtr logger_;
  std::jthread thread_;
};

}  // namespace murvo::schedule
