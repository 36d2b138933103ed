// The skill handler's set-up and its authoring routes: rehearse, adapt,
// apply and revert an adaptation, distil a skill from a task.
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/skills.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/context.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

using nlohmann::json;

// The model-router client as the authoring tools' completion.
class RouterCompletion : public skills::Completion {
 public:
  explicit RouterCompletion(router::ClientPtr c) : c_(std::move(c)) {}
  // Passes straight through and does not test the client, so callers check Enabled first, as Adapt
  // and Distill do through modelReady.
  base::Result<std::string> CompleteJSON(const base::Context& ctx, const std::string& systemPrompt,
                                         const std::string& userPrompt, const std::string& subjectID,
                                         const std::string& userID, const std::string& orgID) const override {
    return c_->CompleteJSON(ctx, systemPrompt, userPrompt, subjectID, userID, orgID);
  }
  bool Enabled() const override { return c_ && c_->Enabled(); }

 private:
  router::ClientPtr c_;
};

// The pointer is tested before the call because WithCompletion may have stored a null model.
bool modelReady(const std::shared_ptr<const skills::Completion>& m) { return m && m->Enabled(); }

}  // namespace

SkillsHandler::SkillsHandler(std::shared_ptr<orm::DB> db, std::shared_ptr<skills::Store> store,
                             skills::GitHubAddresses addresses)
    : db_(std::move(db)), store_(std::move(store)), github_(std::move(addresses)) {}

// A null logger is replaced with the discarding one, so log_ is not null after this call. Like the
// other With methods it returns the handler itself, so set-up calls can be chained.
SkillsHandler& SkillsHandler::WithLogger(logger::LoggerPtr log) {
  log_ = log ? std::move(log) : logger::Discard();
  return *this;
}

SkillsHandler& SkillsHandler::WithScanners(std::shared_ptr<skills::Scanner> local,
                                           std::shared_ptr<skills::Forwarder> cloud) {
  local_ = std::move(local);
  cloud_ = std::move(cloud);
  return *this;
}

SkillsHandler& SkillsHandler::WithGitHubToken(const std::string& token) {
  github_.WithToken(token);
  return *this;
}

// A null client leaves the present model in place, whereas WithCompletion stores whatever it is
// given, null included.
SkillsHandler& SkillsHandler::WithModel(router::ClientPtr model) {
  if (model) model_ = std::make_shared<RouterCompletion>(std::move(model));
  return *this;
}

SkillsHandler& SkillsHandler::WithCompletion(std::shared_ptr<const skills::Completion> model) {
  model_ = std::move(model);
  return *this;
}

void SkillsHandler::RegisterRoutes(web::Router& r) {
  // bind turns a member function into a route callback that holds this as a bare pointer, so the
  // handler must outlive the router's use of these routes.
  auto bind = [this](void (SkillsHandler::*m)(web::Ctx&)) { return [this, m](web::Ctx& c) { (this->*m)(c); }; };
  r.Get("/skills", bind(&SkillsHandler::List));
  r.Post("/skills", bind(&SkillsHandler::Save));
  r.Get("/skills/:slug", bind(&SkillsHandler::Get));
  // Save serves both this route and the POST above; only here does the path carry a slug.
  r.Put("/skills/:slug", bind(&SkillsHandler::Save));
  r.Delete("/skills/:slug", bind(&SkillsHandler::Delete));
  r.Post("/skills/:slug/enabled", bind(&SkillsHandler::SetEnabled));
  // No POST route here takes a bare "/skills/:slug", so preview, import and lint cannot be
  // mistaken for slugs.
  r.Post("/skills/preview", bind(&SkillsHandler::Preview));
  r.Post("/skills/import", bind(&SkillsHandler::Import));
  r.Post("/skills/:slug/scan", bind(&SkillsHandler::Rescan));
  r.Post("/skills/lint", bind(&SkillsHandler::Lint));
  r.Get("/skills/:slug/rehearse", bind(&SkillsHandler::Rehearse));
  r.Get("/skills/:slug/update", bind(&SkillsHandler::CheckUpdate));
  r.Post("/tasks/:id/distill", bind(&SkillsHandler::Distill));
  r.Post("/skills/:slug/adapt", bind(&SkillsHandler::Adapt));
  r.Put("/skills/:slug/adapt", bind(&SkillsHandler::ApplyAdaptation));
  r.Delete("/skills/:slug/adapt", bind(&SkillsHandler::RevertAdaptation));
  r.Get("/agents/:id/skills", bind(&SkillsHandler::AgentSkills));
  r.Put("/agents/:id/skills", bind(&SkillsHandler::SetAgentSkills));
}

void SkillsHandler::Rehearse(web::Ctx& c) {
  if (!available(c)) return;
  auto s = store_->Get(c.Context(), middleware::GetActiveOrgID(c), c.Params("slug"));
  if (!s) {
    answerStoreError(c, s.error(), "no such skill", {{"slug", c.Params("slug")}});
    return;
  }
  c.JSON({{"rehearsal", skills::RehearsalJSON(skills::Rehearse(c.Context(), *store_, *s, c.Query("class")))}});
}

// Proposes an adaptation and its diff without saving it through the store. Keeping it takes a
// separate PUT to the same path, handled by ApplyAdaptation.
void SkillsHandler::Adapt(web::Ctx& c) {
  if (!available(c)) return;
  // Checked before the skill is read, so without a usable model even an unknown slug gets 503.
  if (!modelReady(model_)) {
    c.Status(503).JSON({{"error", "no model is configured to adapt a skill"}});
    return;
  }
  const std::string org = middleware::GetActiveOrgID(c);
  auto s = store_->Get(c.Context(), org, c.Params("slug"));
  if (!s) {
    answerStoreError(c, s.error(), "no such skill", {{"slug", c.Params("slug")}});
    return;
  }
  // The model works on a draft copied from the stored skill; the requirements are kept as JSON
  // text and have to be decoded into a list.
  skills::Draft d{.Slug = s->Slug,
                  .Name = s->Name,
                  .Description = s->Description,
                  .Body = s->Body,
                  .Requirements = skills::decodeList(s->RequirementsJSON),
                  .Source = s->Source};
  auto a = skills::Adapt(c.Context(), model_.get(), d, s->ID, middleware::GetUserID(c), org);
  // A failure in this step is answered as 502, apart from the 503 for having no model.
  if (!a) {
    c.Status(502).JSON({{"error", a.error().What()}});
    return;
  }
  c.JSON({{"adaptation", skills::AdaptationJSON(*a)}, {"diff", skills::DiffJSON(skills::Diff(a->Original, a->Adapted))}});
}

// The text to apply comes from the request body, not from an earlier Adapt answer, so the two
// calls share no state on the handler and the text may differ from what was proposed.
void SkillsHandler::ApplyAdaptation(web::Ctx& c) {
  if (!available(c)) return;
  auto body = decodeBody(c.Body());
  std::string text;
  if (!body || !readStrings(*body, {{"body", &text}})) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  auto s = store_->ApplyAdaptation(c.Context(), middleware::GetActiveOrgID(c), c.Params("slug"), text,
                                   middleware::GetUserID(c));
  if (!s) {
    c.Status(400).JSON({{"error", s.error().What()}});
    return;
  }
  c.JSONOrdered({{"skill", skillView(*s, {.withBody = true})}});
}

// Needs no request body: the slug, the organisation and the user are all the store is given.
void SkillsHandler::RevertAdaptation(web::Ctx& c) {
  if (!available(c)) return;
  auto s = store_->RevertAdaptation(c.Context(), middleware::GetActiveOrgID(c), c.Params("slug"),
                                    middleware::GetUserID(c));
  if (!s) {
    c.Status(400).JSON({{"error", s.error().What()}});
    return;
  }
  c.JSONOrdered({{"skill", skillView(*s, {.withBody = true})}});
}

// Gathers what a task's run left behind, namely title, brief, latest summary and completed steps,
// and has the model write a skill draft from it. The draft is linted and returned, not saved.
void SkillsHandler::Distill(web::Ctx& c) {
  if (!available(c)) return;
  if (!modelReady(model_)) {
    c.Status(503).JSON({{"error", "no model is configured to write a skill from a run"}});
    return;
  }
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  // The organisation is part of the condition, so another organisation's task is answered like one
  // that does not exist.
  auto task = foundOrAnswer(c, db_->SelectOne<domain::Task>(ctx, "WHERE id = ? AND org_id = ?", {c.Params("id"), org}),
                            "no such task", {{"task_id", c.Params("id")}});
  if (!task) return;
  const domain::Task& t = *task;
  skills::Run run{.TaskTitle = t.Title, .TaskBrief = t.Brief};
  // The result holds an optional value, hence the double test and double dereference. A failed
  // query and a task without a summary both leave run.Summary empty, and the work goes on with the
  // steps.
  if (auto s = db_->ScanValue<std::string>(
          ctx, "SELECT body FROM task_summaries WHERE task_id = ? ORDER BY authored_at DESC LIMIT 1", {t.ID});
      s && *s) {
    run.Summary = **s;
  }
  std::unordered_map<std::string, std::string> names;
  // Maps agent ids to names once, so the loop over the steps needs no query per step.
  for (const auto& a : roster::AgentsForTask(ctx, db_.get(), t.ID)) names.emplace(a.ID, a.Name);
  // The left joins keep a completed step run even when its step or computer row is missing, and
  // COALESCE turns the resulting NULLs into empty strings, as the four columns are read as plain
  // strings. The inner select takes the newest summary of each step run. Step runs created at the
  // same moment are ordered by id, which keeps the order stable.
  auto steps = db_->Scan<std::string, std::string, std::string, std::string>(
      ctx,
      "SELECT COALESCE(s.role, ''), COALESCE(s.instruction, ''), COALESCE(c.agent_id, ''), "
      "COALESCE((SELECT ss.body FROM step_summaries ss WHERE ss.step_run_id = sr.id ORDER BY ss.created_at DESC "
      "LIMIT 1), '') FROM step_runs sr JOIN runs r ON r.id = sr.run_id LEFT JOIN steps s ON s.id = sr.step_id "
      "LEFT JOIN computers c ON c.id = sr.computer_id WHERE r.task_id = ? AND sr.status = 'completed' "
      "ORDER BY sr.created_at ASC, sr.id ASC",
      {t.ID});
  if (steps) {
    for (const auto& [role, instruction, agentID, summary] : *steps) {
      auto it = names.find(agentID);
      // The order of the rows is kept, so the run lists its steps from oldest to newest. An agent
      // id not found among the task's agents gives an empty name, and the step still counts.
      run.Steps.push_back({.Role = role,
                           .Agent = it == names.end() ? "" : it->second,
                           .Instruction = instruction,
                           .Summary = summary});
    }
  }
  // Either source is enough: a task with a summary but no completed steps goes on and answers a
  // step_count of 0. A failed steps query also leaves the list empty and ends here if there is no
  // summary.
  if (run.Steps.empty() && run.Summary.empty()) {
    c.Status(400).JSON({{"error", "this task has no finished steps to learn from yet"}});
    return;
  }
  auto d = skills::Distill(ctx, model_.get(), run, t.ID, middleware::GetUserID(c), org);
  if (!d) {
    c.Status(502).JSON({{"error", d.error().What()}});
    return;
  }
  // Findings are reported beside the draft and do not hold it back.
  auto findings = skills::Lint({.Name = d->Name, .Description = d->Description, .Body = d->Body});
  // Starts as null and becomes an array at the first finding, so a draft without findings answers
  // "findings": null, not an empty list.
  json fs = nullptr;
  for (const auto& f : findings) {
    if (fs.is_null()) fs = json::array();
    fs.push_back(skills::FindingJSON(f));
  }
  c.JSON({{"draft", {{"slug", d->Slug}, {"name", d->Name}, {"description", d->Description}, {"body", d->Body}}},
          {"findings", fs},
          {"from_task", t.Title},
          {"step_count", run.Steps.size()}});
}

}  // namespace murvo::handlers
