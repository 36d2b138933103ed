#pragma once
// The worker's run log: every hub event that concerns a run is recorded in
// run_events with the current state of the rows it may have changed, so that
// the local server can replay the run into its own database and hub.
//
// An entry (RunEvent.Payload) reads, keys in this order:
//   {"org_id": ..., "event": <the payload as published>,
//    "rows": {"runs", "tasks", "step_runs", "asks", "step_todos", "step_summaries",
//             "task_summaries", "artifacts", "computers"}}   (empty lists left out)
// Each row is the whole stored record with its field names as keys.
//
// The recorder is written over the record declarations it reads (a traits
// type naming Run, Task, StepRun, Ask, StepTodo, StepSummary, TaskSummary,
// Artifact, Computer and RunEvent), so that it depends on nothing but their
// stored fields:
//
//   auto rec = runlog::NewRecorder<DomainRecords>(db, log);
//   hub->OnPublish([rec](const events::Event& e) { rec->Record(e); });
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/events/hub.hpp"
#include "pkg/base/context.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::runlog {

namespace detail {

inline const std::string& Text(const std::string& s) { return s; }
inline std::string Text(const std::optional<std::string>& s) { return s.value_or(""); }

// The payload keys the recorder reads; nullopt when the payload is not an
// object whose keys, where present, are texts (or null).
struct Keys {
  std::string RunID, StepRunID, AskID, ComputerID;
};
std::optional<Keys> ReadKeys(const std::string& payload);

// The entry's text: the payload embedded as it was published.
std::string EntryJSON(const std::string& orgID, const std::string& payload, const nlohmann::ordered_json& rows);

template <typename T>
void Put(nlohmann::ordered_json& rows, const char* key, const std::vector<T>& list) {
  if (list.empty()) return;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : list) arr.push_back(orm::ToJSON(r));
  rows[key] = std::move(arr);
}

}  // namespace detail

template <typename R>
class Recorder {
 public:
  using Run = typename R::Run;
  using Task = typename R::Task;
  using StepRun = typename R::StepRun;
  using Ask = typename R::Ask;
  using StepTodo = typename R::StepTodo;
  using StepSummary = typename R::StepSummary;
  using TaskSummary = typename R::TaskSummary;
  using Artifact = typename R::Artifact;
  using Computer = typename R::Computer;
  using RunEvent = typename R::RunEvent;

  Recorder(std::shared_ptr<orm::DB> db, logger::LoggerPtr log)
      : db_(std::move(db)), log_(log ? std::move(log) : logger::Discard()) {}

  // The hub hook. Runs in the publisher's thread; entries are built and
  // inserted one at a time.
  void Record(const events::Event& e) {
    auto keys = detail::ReadKeys(e.Payload);
    if (!keys) return;
    // Bookkeeping of what happened: no request may cancel it.
    auto ctx = base::Background();
    std::lock_guard g(mu_);

    std::vector<Ask> asks;
    std::string step_run_id = keys->StepRunID;
    if (!keys->AskID.empty()) {
      if (auto ask = db_->template Get<Ask>(ctx, {keys->AskID}); ask && *ask) {
        if (step_run_id.empty()) step_run_id = detail::Text((*ask)->StepRunID);
        asks.push_back(std::move(**ask));
      }
    }
    std::string run_id = keys->RunID;
    if (run_id.empty() && !step_run_id.empty()) {
      if (auto sr = db_->template Get<StepRun>(ctx, {step_run_id}); sr && *sr) run_id = detail::Text((*sr)->RunID);
    }
    if (run_id.empty()) return;
    auto run = db_->template Get<Run>(ctx, {run_id});
    if (!run || !*run) return;

    std::vector<Task> tasks;
    if (auto task = db_->template Get<Task>(ctx, {detail::Text((*run)->TaskID)}); task && *task)
      tasks.push_back(std::move(**task));
    std::vector<Computer> computers;
    computersOfRun(ctx, run_id, keys->ComputerID, computers);

    std::vector<StepRun> step_runs;
    std::vector<StepTodo> todos;
    std::vector<StepSummary> summaries;
    std::vector<TaskSummary> task_summaries;
    std::vector<Artifact> artifacts;
    const std::string& type = e.Type;
    if (type.starts_with("step.")) {
      step_runs = Many<StepRun>(ctx, kStepRunsOfRun, {run_id});
      if (type == "step.completed") {
        summaries = Many<StepSummary>(ctx, kOfStepRunsOfRun, {run_id});
        artifacts = Many<Artifact>(ctx, kOfStepRunsOfRun, {run_id});
      }
    } else if (type.starts_with("ask.") && !step_run_id.empty()) {
      if (auto sr = db_->template Get<StepRun>(ctx, {step_run_id}); sr && *sr) step_runs.push_back(std::move(**sr));
    } else if (type == "todo.updated" && !step_run_id.empty()) {
      todos = Many<StepTodo>(ctx, kTodosOfStepRun, {step_run_id});
    } else if (type == "task.summary") {
      task_summaries = Many<TaskSummary>(ctx, kTaskSummariesOfRun, {run_id});
    }

    nlohmann::ordered_json rows = nlohmann::ordered_json::object();
    detail::Put(rows, "runs", std::vector<Run>{std::move(**run)});
    detail::Put(rows, "tasks", tasks);
    detail::Put(rows, "step_runs", step_runs);
    detail::Put(rows, "asks", asks);
    detail::Put(rows, "step_todos", todos);
    detail::Put(rows, "step_summaries", summaries);
    detail::Put(rows, "task_summaries", task_summaries);
    detail::Put(rows, "artifacts", artifacts);
    detail::Put(rows, "computers", computers);

    RunEvent entry{};
    entry.RunID = run_id;
    entry.Type = type;
    entry.Payload = detail::EntryJSON(e.OrgID, e.Payload, rows);
    if (auto st = db_->Insert(ctx, entry); !st) {
      log_->Warn("run event not recorded", {{"error", st.error()}, {"type", type}, {"run_id", run_id}});
    }
  }

  // Adds the computers of the run's step runs, then the named computer, each
  // at most once and only with an id.
  void computersOfRun(const base::Context& ctx, const std::string& run_id, const std::string& computer_id,
                      std::vector<Computer>& out) {
    auto add = [&](Computer c) {
      const std::string id = detail::Text(c.ID);
      if (id.empty()) return;
      for (const auto& have : out)
        if (detail::Text(have.ID) == id) return;
      out.push_back(std::move(c));
    };
    for (auto& c : Many<Computer>(ctx, kComputersOfRun, {run_id})) add(std::move(c));
    if (!computer_id.empty()) {
      if (auto c = db_->template Get<Computer>(ctx, {computer_id}); c && *c) add(std::move(**c));
    }
  }

 private:
  static constexpr const char* kStepRunsOfRun = "WHERE run_id = ? ORDER BY created_at, id";
  // Rows whose step run belongs to the run.
  static constexpr const char* kOfStepRunsOfRun =
      "WHERE step_run_id IN (SELECT id FROM step_runs WHERE run_id = ?) ORDER BY created_at, id";
  static constexpr const char* kTodosOfStepRun = "WHERE step_run_id = ? ORDER BY ord, id";
  static constexpr const char* kTaskSummariesOfRun = "WHERE run_id = ? ORDER BY created_at, id";
  // The computers joined to the run's step runs, in the order the step runs began.
  static constexpr const char* kComputersOfRun =
      "WHERE id IN (SELECT computer_id FROM step_runs WHERE run_id = ?) ORDER BY created_at, id";

  template <typename T>
  std::vector<T> Many(const base::Context& ctx, const char* clause, const orm::Params& params) {
    auto rows = db_->template Select<T>(ctx, clause, params);
    return rows ? std::move(*rows) : std::vector<T>{};
  }

  std::shared_ptr<orm::DB> db_;
  logger::LoggerPtr log_;
  std::mutex mu_;
};

template <typename R>
std::shared_ptr<Recorder<R>> NewRecorder(std::shared_ptr<orm::DB> db, logger::LoggerPtr log) {
  return std::make_shared<Recorder<R>>(std::move(db), std::move(log));
}

}  // namespace murvo::runlog
