// Task directives: POST and GET "/tasks/:id/directives".
#include "internal/handlers/api.hpp"
#include "internal/handlers/json_body.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

void APIHandler::SendDirective(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  auto task = taskOrAnswer(c);
  if (!task) return;
  if (refuseDuplicateKeys(c)) return;
  auto body = decodeBody(c.Body());
  std::string text, vaskMessageID;
  // A body that did not decode yields a plain false here, so *body is not dereferenced. The test
  // below checks body first, which gives the 400 and keeps readStrings from touching it too.
  auto stop = body ? readBool(*body, "stop") : base::Result<bool>(false);
  if (!body || !stop || !readStrings(*body, {{"body", &text}, {"vask_message_id", &vaskMessageID}})) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  // Blank text is refused only when the directive is not a stop. A bare stop gets a default
  // sentence below; other text is stored as sent, spaces included.
  const bool blank = base::TrimSpace(text).empty();
  if (!*stop && blank) {
    c.Status(400).JSON({{"error", "a directive needs something to say"}});
    return;
  }
  std::optional<domain::Run> run;
  if (!newestRunOrAnswer(c, task->ID, run)) return;
  // A task without a run still gets its directive, stored with an empty RunID.
  domain::Directive d{.ID = base::NewUUID(),
                      .TaskID = task->ID,
                      .RunID = run ? run->ID : "",
                      .OrgID = org,
                      .Kind = *stop ? "stop" : "direct",
                      .Body = *stop && blank ? "Stop this task." : text,
                      .CreatedBy = middleware::GetUserID(c),
                      .VaskMessageID = vaskMessageID,
                      .Status = "pending"};
  if (auto st = d_.db->Insert(ctx, d); !st) {
    c.Status(500).JSON({{"error", "failed to record the directive"}});
    return;
  }
  // This wording goes into the answer only and is not stored with the directive. Stop is tested
  // first, so stopping a paused task answers "now" and not "when this task is resumed".
  std::string applies = "at the next step";
  if (*stop) {
    applies = "now";
  } else if (!run) {
    applies = "when this task is started";
  } else if (run->Status == "paused") {
    applies = "when this task is resumed";
  }
  c.Status(201).JSONOrdered({{"directive", orm::ToJSON(d)}, {"applies", applies}});
}

void APIHandler::ListDirectives(web::Ctx& c) {
  auto task = taskOrAnswer(c);
  if (!task) return;
  // The id settles the order of directives with the same created_at, so repeated calls list them
  // alike.
  auto rows = d_.db->Select<domain::Directive>(c.Context(), "WHERE task_id = ? ORDER BY created_at, id", {task->ID});
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (rows) {
    for (const auto& d : *rows) out.push_back(orm::ToJSON(d));
  }
  c.JSONOrdered({{"directives", out}});
}

}  // namespace murvo::handlers
