// Task schedule: PUT "/tasks/:id/schedule".
#include "internal/handlers/api.hpp"
#include "internal/handlers/json_body.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

// The loaded task is changed in memory by applySchedule, and both the saved columns and the answer
// are then taken from that same object, so no second read is needed.
void APIHandler::PutTaskSchedule(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  auto task = taskOrAnswer(c);
  if (!task) return;
  if (refuseDuplicateKeys(c)) return;
  auto body = decodeBody(c.Body());
  if (!body) {
    c.Status(400).JSON({{"error", body.error().What()}});
    return;
  }
  if (auto st = applySchedule(*task, *body); !st) {
    c.Status(400).JSON({{"error", st.error().What()}});
    return;
  }
  // Just the schedule's three columns are named, so changes made to the task's other columns since
  // it was loaded are not written over. The recurrence goes in as JSON text, hence dump().
  auto n = d_.db->UpdateColumns<domain::Task>(ctx,
                                              {{"recurrence", task->Recurrence.dump()},
                                               {"recurrence_enabled", task->RecurrenceEnabled},
                                               {"next_run_at", task->NextRunAt}},
                                              "WHERE id = ?", {task->ID});
  if (!n) {
    c.Status(500).JSON({{"error", "failed to save schedule"}});
    return;
  }
  auto view = orm::ToJSON(*task);
  c.JSONOrdered({{"task_id", task->ID},
                 {"recurrence", view["Recurrence"]},
                 {"recurrence_enabled", task->RecurrenceEnabled},
                 {"next_run_at", view["NextRunAt"]}});
}

}  // namespace murvo::handlers
