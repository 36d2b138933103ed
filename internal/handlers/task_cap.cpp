// POST "/tasks/:id/raise-cap": lifts the token ceiling of the task's current
// run and the budgets and caps of its plan's steps; a paused run goes on.
#include <fmt/format.h>

#include <limits>

#include "internal/handlers/api.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/task_tx.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

constexpr int64_t kUnlimitedBudget = 1000000000;
constexpr int64_t kUnlimitedSteps = 1000000;

// An integer member: absent or null gives 0; a member that is not a whole
// number within 64 bits fails (the body is then unreadable as a whole, not
// clamped to a ceiling the person never asked for).
base::Result<int64_t> readInt(const nlohmann::json& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return int64_t(v->get<uint64_t>());
  }
  return base::Failf("{} is not a whole number", key);
}

struct capRequest {
  int64_t ceiling = 0, stepBudget = 0, stepCap = 0;
  bool unlimited = false, unlimitedSteps = false;
};

std::optional<capRequest> readCapRequest(const std::string& body) {
  auto j = decodeBody(body);
  if (!j || !j->is_object()) return std::nullopt;
  capRequest r;
  auto ceiling = readInt(*j, "ceiling");
  auto budget = readInt(*j, "step_budget");
  auto cap = readInt(*j, "step_cap");
  auto unlimited = readBool(*j, "unlimited");
  auto unlimitedSteps = readBool(*j, "unlimited_steps");
  if (!ceiling || !budget || !cap || !unlimited || !unlimitedSteps) return std::nullopt;
  r.ceiling = *ceiling;
  r.stepBudget = *budget;
  r.stepCap = *cap;
  r.unlimited = *unlimited;
  r.unlimitedSteps = *unlimitedSteps;
  return r;
}

}  // namespace

void APIHandler::RaiseCap(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  auto task = taskOrAnswer(c);
  if (!task) return;
  std::optional<domain::Run> current;
  if (!newestRunOrAnswer(c, task->ID, current)) return;
  if (!current) {
    c.Status(409).JSON({{"error", "task has no run"}});
    return;
  }
  if (refuseDuplicateKeys(c)) return;
  auto req = readCapRequest(c.Body());
  if (!req) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }

  // The checks are made again on the task's newest run as read under the
  // task's lock: the run may have spent more or been resumed by another
  // raise since it was read above, or a restart may have put a new run in
  // its place, which is then the one raised (and never a second one queued).
  int code = 0;
  nlohmann::json refusal;
  int64_t ceiling = 0;
  bool resumed = false;
  auto done = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    if (auto st = lockTaskRow(ctx, tx, task->ID); !st) return st;
    auto got = newestRunIn(ctx, tx, task->ID);
    if (!got) return base::Fail(got.error());
    if (!*got) {
      code = 409;
      refusal = {{"error", "task has no run"}};
      return base::Failf("refused");
    }
    const domain::Run& run = **got;
    current = run;
    if (req->unlimited) {
      ceiling = 0;
    } else if (req->ceiling > 0) {
      if (req->ceiling <= run.Spent) {
        code = 400;
        refusal = {{"error", fmt::format("this run has already spent {} tokens; the new cap must be above that", run.Spent)},
                   {"spent", run.Spent}};
        return base::Failf("refused");
      }
      ceiling = req->ceiling;
    } else if (req->stepCap > 0 || req->unlimitedSteps) {
      ceiling = run.Ceiling;
    } else {
      code = 400;
      refusal = {{"error", "ceiling must be a positive number of tokens, or set unlimited"}};
      return base::Failf("refused");
    }
    auto u = tx.UpdateColumns<domain::Run>(ctx, {{"ceiling", ceiling}, {"pause_reason", ""}}, "WHERE id = ?", {run.ID});
    if (!u) {
      code = 500;
      refusal = {{"error", "failed to raise the cap"}};
      return base::Fail(u.error());
    }
    // Only the request that takes the run out of "paused" queues it.
    auto p = domain::StatusStore::MoveRunIn(ctx, tx, domain::RunMove::Requeue, run.ID);
    if (!p) {
      code = 500;
      refusal = {{"error", "failed to raise the cap"}};
      return base::Fail(p.error());
    }
    resumed = p->moved;
    int64_t budget = req->stepBudget;
    if (req->unlimited && budget < kUnlimitedBudget) budget = kUnlimitedBudget;
    if (budget > 0) {
      auto b = tx.UpdateColumns<domain::Step>(ctx, {{"token_budget", budget}}, "WHERE plan_id = ? AND token_budget < ?",
                                              {run.PlanID, budget});
      if (!b) return base::Fail(b.error());
    }
    const int64_t cap = req->unlimitedSteps ? kUnlimitedSteps : req->stepCap;
    if (cap > 0) {
      auto s = tx.UpdateColumns<domain::Step>(ctx, {{"step_cap", cap}}, "WHERE plan_id = ?", {run.PlanID});
      if (!s) return base::Fail(s.error());
    }
    if (resumed) {
      workq::Queue queue(tx);
      if (auto st = queue.Enqueue(ctx, "run", {{"run_id", run.ID}}); !st) {
        code = 500;
        refusal = {{"error", "failed to queue the run"}};
        return st;
      }
      auto t = domain::StatusStore::MoveTaskIn(ctx, tx, {.taskID = task->ID, .to = "in_progress"});
      if (!t) return base::Fail(t.error());
    }
    return {};
  });
  if (!done) {
    if (code == 400 || code == 409) {
      c.Status(code).JSON(refusal);
      return;
    }
    d_.log->Error("cap not raised", {{"error", done.error()}, {"task_id", task->ID}});
    c.Status(500).JSON(code == 500 ? refusal : nlohmann::json{{"error", "failed to raise the cap"}});
    return;
  }
  if (resumed) {
    // The moves were made in the transaction above; their events go out now
    // that they are committed, as every other move's do, so the board, the
    // stage card and a local server replaying this worker see the run queued.
    publish(task->OrgID, "task.status",
            {{"task_id", task->ID}, {"title", task->Title}, {"status", "in_progress"}, {"prev_status", task->Status}});
    publish(task->OrgID, "run.status",
            {{"run_id", current->ID}, {"task_id", task->ID}, {"task_title", task->Title}, {"status", "pending"}});
  }
  c.JSON({{"ceiling", ceiling}, {"unlimited", ceiling == 0}, {"resumed", resumed}});
}

}  // namespace murvo::handlers
