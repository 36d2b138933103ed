// Replay of a cloud run: the worker's run-log entries are written into this
// database, a page of them in one transaction, and republished on this hub
// once written, so the run shows here as a local one does. A long backlog
// then costs one commit per page rather than one per entry, which keeps the
// replay lock (and a command's follow-up sync behind it) short.
#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "internal/cloudplane/cloud.hpp"
#include "internal/domain/status_store.hpp"
#include "pkg/base/errors.hpp"

namespace murvo::cloudplane {

namespace {

// A run-log entry as the worker records it.
struct Entry {
  std::string OrgID;
  std::string Event;  // the published payload as raw JSON, "" when absent
  std::vector<domain::Run> Runs;
  std::vector<domain::Task> Tasks;
  std::vector<domain::StepRun> StepRuns;
  std::vector<domain::Ask> Asks;
  std::vector<domain::StepTodo> Todos;
  std::vector<domain::StepSummary> StepSummaries;
  std::vector<domain::TaskSummary> TaskSummaries;
  std::vector<domain::Artifact> Artifacts;
  std::vector<domain::Computer> Computers;
};

template <typename T>
base::Status rowsOf(const nlohmann::json& rows, const char* key, std::vector<T>& out) {
  auto it = rows.find(key);
  if (it == rows.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Failf("rows \"{}\" is not a list", key);
  for (const auto& e : *it) {
    auto r = orm::FromJSON<T>(e);
    if (!r) return base::Fail(base::Wrap(r.error(), "rows \"{}\"", key));
    out.push_back(std::move(*r));
  }
  return base::Ok();
}

base::Result<Entry> decodeEntry(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("the run-log entry is not a JSON object");
  Entry e;
  if (auto o = j.find("org_id"); o != j.end() && o->is_string()) e.OrgID = o->get<std::string>();
  if (auto ev = j.find("event"); ev != j.end() && !ev->is_null()) e.Event = ev->dump();
  auto rows = j.find("rows");
  if (rows == j.end() || rows->is_null()) return e;
  if (!rows->is_object()) return base::Failf("the entry's rows are not an object");
  for (auto st : {rowsOf(*rows, "runs", e.Runs), rowsOf(*rows, "tasks", e.Tasks),
                  rowsOf(*rows, "step_runs", e.StepRuns), rowsOf(*rows, "asks", e.Asks),
                  rowsOf(*rows, "step_todos", e.Todos), rowsOf(*rows, "step_summaries", e.StepSummaries),
                  rowsOf(*rows, "task_summaries", e.TaskSummaries), rowsOf(*rows, "artifacts", e.Artifacts),
                  rowsOf(*rows, "computers", e.Computers)}) {
    if (!st) return base::Fail(st.error());
  }
  return e;
}

// Whether the row with that id is absent here or, when present, satisfies
// `ours` (checked in SQL over the stored row).
base::Result<bool> freeOrOurs(const base::Context& ctx, orm::Tx& tx, std::string_view table, const std::string& id,
                              std::string_view ours, const orm::Params& params) {
  auto all = tx.ScanValue<int64_t>(ctx, fmt::format("SELECT count(*) FROM {} WHERE id = ?", table), {id});
  if (!all) return base::Fail(all.error());
  if (all->value_or(0) == 0) return true;
  orm::Params p{id};
  p.insert(p.end(), params.begin(), params.end());
  auto mine = tx.ScanValue<int64_t>(ctx, fmt::format("SELECT count(*) FROM {} WHERE id = ? AND {}", table, ours), p);
  if (!mine) return base::Fail(mine.error());
  return mine->value_or(0) > 0;
}

}  // namespace

// A fetched entry, decoded, and the rows of it that were skipped.
struct Replayer::Decoded {
  const domain::RunEvent* Ev = nullptr;
  Entry Data;
  std::vector<std::string> Skipped;
};

Replayer::Replayer(std::shared_ptr<orm::DB> db, std::shared_ptr<const Client> client, logger::LoggerPtr log,
                   events::HubPtr hub)
    : db_(std::move(db)), client_(std::move(client)), log_(log ? std::move(log) : logger::Discard()),
      hub_(std::move(hub)) {}

Replayer& Replayer::WithEntriesPerTransaction(int n) {
  perTx_ = std::max(n, 1);
  return *this;
}

base::Status Replayer::SyncRun(const base::Context& ctx, std::string_view token, std::string_view runID) {
  const std::string id(runID);
  auto local = db_->Get<domain::Run>(ctx, {id});
  if (!local) return base::Fail(local.error());
  if (!*local) return base::Failf("run {} is not known here", id);
  auto task = db_->Get<domain::Task>(ctx, {(*local)->TaskID});
  if (!task) return base::Fail(task.error());
  const std::string org = *task ? (*task)->OrgID : "";
  auto last = db_->ScanValue<int64_t>(ctx, "SELECT MAX(seq) FROM run_events WHERE run_id = ?", {id});
  if (!last) return base::Fail(last.error());
  int64_t pos = last->value_or(0);
  // Pages, each well inside the client's time-out, applied as they come: a
  // long backlog moves forward on every pass.
  while (true) {
    const int64_t asked = pos;
    auto events = client_->GetEvents(ctx, token, id, pos, kEventPage);
    if (!events) return base::Fail(events.error());
    // Decoded up to the first entry that cannot be: those before it are
    // applied, then the fault is answered and the position stays at it.
    std::vector<Decoded> todo;
    std::optional<base::Status> broken;
    for (const auto& ev : *events) {
      if (ev.Seq <= (todo.empty() ? pos : todo.back().Ev->Seq)) continue;
      auto entry = decodeEntry(ev.Payload);
      if (!entry) {
        broken = base::Fail(base::Wrap(entry.error(), "apply event {} of run {}", ev.Seq, id));
        break;
      }
      todo.push_back(Decoded{&ev, std::move(*entry), {}});
    }
    for (size_t at = 0; at < todo.size(); at += static_cast<size_t>(perTx_)) {
      std::span<Decoded> chunk(todo.data() + at, std::min(todo.size() - at, static_cast<size_t>(perTx_)));
      if (auto st = applyAll(ctx, **local, org, chunk); !st) {
        // One entry the database refuses would undo the whole chunk: the
        // chunk again entry by entry, so those before it stand as they would
        // have alone.
        for (auto& d : chunk) {
          std::span<Decoded> one(&d, 1);
          if (auto st1 = applyAll(ctx, **local, org, one); !st1) {
            return base::Fail(base::Wrap(st1.error(), "apply event {} of run {}", d.Ev->Seq, id));
          }
          published(**local, org, d);
          pos = d.Ev->Seq;
        }
        continue;
      }
      for (auto& d : chunk) published(**local, org, d);
      pos = chunk.back().Ev->Seq;
    }
    if (broken) return *broken;
    if (static_cast<int64_t>(events->size()) < kEventPage) return base::Ok();
    // A full page that brought nothing past the position (a worker that
    // ignores "since" or "limit") would be asked for again and again while
    // this pass holds the replay lock: the pass ends here instead.
    if (pos <= asked) {
      log_->Warn("cloud run's replay stopped: a page of events did not move its position",
                 {{"run_id", id}, {"since", asked}, {"events", static_cast<int64_t>(events->size())}});
      return base::Ok();
    }
  }
}

base::Status Replayer::applyAll(const base::Context& ctx, const domain::Run& local, const std::string& org,
                                std::span<Decoded> chunk) {
  for (auto& d : chunk) d.Skipped.clear();
  return db_->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    for (auto& d : chunk) {
      if (auto st = applyEntry(ctx, tx, local, org, d); !st) return st;
    }
    return base::Ok();
  });
}

void Replayer::published(const domain::Run& local, const std::string& org, const Decoded& d) {
  if (!d.Skipped.empty()) {
    log_->Warn("replayed event names rows of something else; they were skipped",
               {{"run_id", local.ID}, {"seq", d.Ev->Seq}, {"rows", fmt::format("{}", fmt::join(d.Skipped, ", "))}});
  }
  if (hub_ && !d.Data.Event.empty()) {
    auto payload = nlohmann::json::parse(d.Data.Event, nullptr, false);
    if (!payload.is_discarded()) hub_->Publish(org.empty() ? d.Data.OrgID : org, d.Ev->Type, payload);
  }
}

base::Status Replayer::applyEntry(const base::Context& ctx, orm::Tx& tx, const domain::Run& local,
                                  const std::string& org, Decoded& d) {
  const Entry* entry = &d.Data;
  const domain::RunEvent& ev = *d.Ev;
  std::vector<std::string>& skipped = d.Skipped;
  {
    const base::Time now = tx.Now();
    // Only the replayed run and what hangs from it is written: a worker's
    // entry names rows by id, and an id of another run's row here must not
    // let it rewrite that row.
    for (auto r : entry->Runs) {
      if (r.ID != local.ID) {
        skipped.push_back("runs/" + r.ID);
        continue;
      }
      r.TaskID = local.TaskID;
      r.PlanID = local.PlanID;
      r.Placement = local.Placement;
      r.UpdatedAt = now;
      if (auto st = domain::StatusStore::MirrorRun(ctx, tx, r); !st) return st;
    }
    for (const auto& t : entry->Tasks) {
      if (t.ID != local.TaskID) {
        skipped.push_back("tasks/" + t.ID);
        continue;
      }
      auto n = domain::StatusStore::MirrorTaskStatus(ctx, tx, t.ID, t.Status);
      if (!n) return base::Fail(n.error());
    }
    std::set<std::string> stepRuns;
    auto known = tx.ScanColumn<std::string>(ctx, "SELECT id FROM step_runs WHERE run_id = ?", {local.ID});
    if (!known) return base::Fail(known.error());
    stepRuns.insert(known->begin(), known->end());
    for (auto sr : entry->StepRuns) {
      auto ok = freeOrOurs(ctx, tx, "step_runs", sr.ID, "run_id = ?", {local.ID});
      if (!ok) return base::Fail(ok.error());
      if (sr.RunID != local.ID || !*ok) {
        skipped.push_back("step_runs/" + sr.ID);
        continue;
      }
      if (auto st = domain::StatusStore::MirrorStepRun(ctx, tx, sr); !st) return st;
      stepRuns.insert(sr.ID);
    }
    // Rows of a step run: written when the step run is the run's and the
    // stored row, if any, is of one of its step runs.
    auto underStepRun = [&](auto row, std::string_view table) -> base::Status {
      if (!stepRuns.contains(row.StepRunID)) {
        skipped.push_back(std::string(table) + "/" + row.ID);
        return base::Ok();
      }
      auto ok = freeOrOurs(ctx, tx, table, row.ID, "step_run_id IN (SELECT id FROM step_runs WHERE run_id = ?)",
                           {local.ID});
      if (!ok) return base::Fail(ok.error());
      if (!*ok) {
        skipped.push_back(std::string(table) + "/" + row.ID);
        return base::Ok();
      }
      if constexpr (requires { row.UpdatedAt; }) row.UpdatedAt = now;
      return tx.Upsert(ctx, row);
    };
    for (const auto& a : entry->Asks) {
      if (auto st = underStepRun(a, "asks"); !st) return st;
    }
    for (const auto& t : entry->Todos) {
      if (auto st = underStepRun(t, "step_todos"); !st) return st;
    }
    for (const auto& s : entry->StepSummaries) {
      if (auto st = underStepRun(s, "step_summaries"); !st) return st;
    }
    for (auto ts : entry->TaskSummaries) {
      auto ok = freeOrOurs(ctx, tx, "task_summaries", ts.ID, "task_id = ?", {local.TaskID});
      if (!ok) return base::Fail(ok.error());
      if (ts.TaskID != local.TaskID || !*ok) {
        skipped.push_back("task_summaries/" + ts.ID);
        continue;
      }
      if constexpr (requires { ts.UpdatedAt; }) ts.UpdatedAt = now;
      if (auto st = tx.Upsert(ctx, ts); !st) return st;
    }
    for (const auto& a : entry->Artifacts) {
      if (auto st = underStepRun(a, "artifacts"); !st) return st;
    }
    for (auto c : entry->Computers) {
      auto ok = freeOrOurs(ctx, tx, "computers", c.ID, "org_id = ?", {org});
      if (!ok) return base::Fail(ok.error());
      if (c.OrgID != org || !*ok) {
        skipped.push_back("computers/" + c.ID);
        continue;
      }
      if constexpr (requires { c.UpdatedAt; }) c.UpdatedAt = now;
      if (auto st = tx.Upsert(ctx, c); !st) return st;
    }
    domain::RunEvent stored = ev;
    stored.RunID = local.ID;
    auto ins = tx.InsertOrIgnore(ctx, stored);
    if (!ins) return base::Fail(ins.error());
    return base::Ok();
  }
}

// ---------------------------------------------------------------------------

base::Status Cloud::Sync(const base::Context& ctx, std::string_view orgID, std::string_view runID) {
  std::string token = orgToken(ctx, orgID);
  if (token.empty()) return base::Ok();
  Replayer r(db_, client_, log_, hub_);
  base::Status st;
  {
    std::lock_guard g(replayMu_);
    st = r.SyncRun(ctx, token, runID);
  }
  if (!st) log_->Warn("cloud run not synced after a command", {{"error", st.error()}, {"run_id", std::string(runID)}});
  return st;
}

}  // namespace murvo::cloudplane
