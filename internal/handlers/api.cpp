/*
 * Wires the HTTP routes to the handler methods and holds the lookups, event notices and small
 * formatters they share. A request passes an organisation check first, then its handler, which
 * usually finds its task or run through the lookups here. Those lookups keep a failed read apart
 * from a missing row, and the ones ending in OrAnswer write the error response themselves, so
 * their caller only has to stop. Notices go out through an optional hub and do nothing without
 * one.
 */
#include "internal/handlers/api.hpp"
#include "internal/handlers/store_errors.hpp"

#include <fmt/format.h>

#include "internal/quendel/quendel.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/task_group.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

// The static list lives until the program ends, so callers may keep the reference. The pause route
// in RegisterRoutes spells out the same three statuses and has to change along with this list.
const std::vector<std::string>& activeRunStatuses() {
  static const std::vector<std::string> s = {"pending", "running", "planning"};
  return s;
}

// Members are initialised in the order the class declares them, so d_ must be declared before
// roundTasks_, whose initialiser reads d_.roundsCtx. Without such a context the group falls back
// to the background one.
APIHandler::APIHandler(APIDeps deps)
    : d_(std::move(deps)), rounds_(newChannelRounds()), roundTasks_(std::make_unique<base::TaskGroup>(d_.roundsCtx ? *d_.roundsCtx : base::Background())) {
  // With this default the other methods can use d_.log without a null check, as taskInOrg does.
  if (!d_.log) d_.log = logger::Discard();
  if (d_.dataDir.empty()) d_.dataDir = "./data";
}

APIHandler::~APIHandler() = default;

// A clock passed in the dependencies replaces the system clock, which lets time-dependent code
// such as the agent prompt run at a chosen moment.
base::Time APIHandler::now() const { return d_.now ? d_.now() : base::Time::Now(); }

std::string callerToken(const web::Ctx& c) {
  // Get answers a copy: the view below must look into a string that lives.
  const std::string header = c.Get("Authorization");
  std::string_view h = header;
  // The prefix is matched exactly, case and space included. "Bearer abc " gives "abc"; a header
  // without the prefix is returned whole apart from outer spaces, and an absent one gives an empty
  // token if Get answers an empty string.
  if (h.starts_with("Bearer ")) h.remove_prefix(7);
  return std::string(base::TrimSpace(h));
}

base::Context callerContext(web::Ctx& c) { return quendel::WithUserToken(c.Context(), callerToken(c)); }

// Wraps a handler so that it runs only when the request has an active organisation; otherwise the
// answer is 403 and the handler is not called. Handlers bound this way can rely on a non-empty
// organisation id.
web::Handler inOrg(std::function<void(web::Ctx&)> h) {
  return [h = std::move(h)](web::Ctx& c) {
    if (middleware::GetActiveOrgID(c).empty()) {
      c.Status(403).JSON({{"error", kNoOrganisation}});
      return;
    }
    h(c);
  };
}

// A router-wide form of the check in inOrg, with exceptions for paths that must work before an
// organisation is chosen. The prefix is removed before comparing, so the exceptions are written
// without it; a path lacking the prefix is compared as it is.
web::Handler OrganisationGuard(std::string prefix) {
  return [prefix = std::move(prefix)](web::Ctx& c) {
    std::string_view path = c.Path();
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    // Matches the path itself or anything below it, at a slash boundary: for "/me", both "/me" and
    // "/me/avatar" pass, but "/members" does not.
    auto under = [path](std::string_view p) {
      return path == p || (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/');
    };
    if (under("/me") || under("/session") || under("/events") || !middleware::GetActiveOrgID(c).empty()) {
      c.Next();
      return;
    }
    c.Status(403).JSON({{"error", kNoOrganisation}});
  };
}

// Each lambda made by bind captures this, so the handler object must outlive the router. Where a
// route has a forwarded step, it is listed ahead of the local handler and built from three parts:
// how to find the run, which path to call and how to shape the reply.
void APIHandler::RegisterRoutes(web::Router& r) {
  auto bind = [this](void (APIHandler::*m)(web::Ctx&)) { return inOrg([this, m](web::Ctx& c) { (this->*m)(c); }); };
  r.Get("/tasks", bind(&APIHandler::ListTasks));
  r.Post("/tasks", bind(&APIHandler::CreateTask));
  r.Post("/tasks/enhance", bind(&APIHandler::EnhanceTaskCopy));
  r.Get("/tasks/:id/plan", bind(&APIHandler::GetPlan));
  r.Put("/tasks/:id/plan", bind(&APIHandler::UpdatePlan));
  r.Post("/tasks/:id/run", bind(&APIHandler::StartRun));
  r.Post("/tasks/:id/channel", bind(&APIHandler::EnsureTaskChannel));
  r.Get("/album", bind(&APIHandler::Album));
  r.Post("/tasks/:id/pause",
         forwarded(whenStatus(newestRunOfTask, {"pending", "running", "planning"}), runPath("pause"),
                   taskStatusReply("paused", "paused")),
         bind(&APIHandler::PauseTask));
  r.Post("/tasks/:id/resume",
         forwarded(whenStatus(newestRunOfTask, {"paused"}), runPath("resume"), taskStatusReply("in_progress", "resumed")),
         bind(&APIHandler::ResumeTask));
  // Stop names the statuses to leave out, whereas pause and resume name those to accept. A newly
  // added run status would therefore fall under stop without a change here, but not under pause or
  // resume.
  r.Post("/tasks/:id/stop",
         forwarded(unlessStatus(newestRunOfTask, {"completed", "cancelled"}), runPath("cancel"),
                   taskStatusReply("failed", "cancelled")),
         bind(&APIHandler::StopTask));
  r.Post("/tasks/:id/complete", bind(&APIHandler::CompleteTask));
  r.Post("/tasks/:id/restart", bind(&APIHandler::RestartTask));
  r.Post("/tasks/:id/follow-up", bind(&APIHandler::FollowUpTask));
  r.Post("/tasks/:id/raise-cap", forwarded(whenStatus(newestRunOfTask, {"paused"}), taskPath("raise-cap"), proxyReply),
         bind(&APIHandler::RaiseCap));
  r.Get("/tasks/:id", bind(&APIHandler::GetTask));
  r.Delete("/tasks/:id", bind(&APIHandler::DeleteTask));
  r.Post("/tasks/:id/directives", forwarded(newestRunOfTask, directivePath(), directiveReply()),
         bind(&APIHandler::SendDirective));
  r.Get("/tasks/:id/directives", bind(&APIHandler::ListDirectives));
  r.Put("/tasks/:id/schedule", bind(&APIHandler::PutTaskSchedule));
  r.Get("/cloud/status", bind(&APIHandler::CloudStatus));
  r.Get("/cloud/drive-conflicts", bind(&APIHandler::DriveConflicts));
  r.Post("/cloud/drive-conflicts/:id", bind(&APIHandler::ResolveDriveConflict));
  r.Get("/runs/:id", bind(&APIHandler::GetRun));
  r.Get("/runs/:id/events", bind(&APIHandler::GetRunEvents));
  r.Post("/runs", bind(&APIHandler::SubmitRun));
  // The run id is in the path here, so the run is looked up directly rather than as the newest run
  // of a task.
  r.Post("/runs/:id/cancel", forwarded(runByID, runPath("cancel"), cancelledReply), bind(&APIHandler::CancelRun));
  r.Get("/computers", bind(&APIHandler::GetComputers));
  r.Get("/asks", bind(&APIHandler::GetAsks));
  r.Post("/asks/:id/answer", forwarded(runOfAsk, askPath(), proxyReply), bind(&APIHandler::AnswerAsk));
  r.Post("/commands", bind(&APIHandler::PostCommand));
  r.Get("/manager/messages", bind(&APIHandler::ListManagerMessages));
  r.Get("/manager/files/:fileId", bind(&APIHandler::ManagerFile));
  r.Get("/agents/:id/messages", bind(&APIHandler::ListAgentMessages));
  r.Post("/agents/:id/messages", bind(&APIHandler::PostAgentMessage));
  r.Delete("/agents/:id/messages", bind(&APIHandler::ClearAgentMessages));
  r.Get("/agents/:id/files/:fileId", bind(&APIHandler::AgentAttachmentFile));
  r.Get("/channels", bind(&APIHandler::ListChannels));
  r.Post("/channels", bind(&APIHandler::CreateChannel));
  r.Patch("/channels/:id", bind(&APIHandler::UpdateChannel));
  r.Delete("/channels/:id", bind(&APIHandler::DeleteChannel));
  r.Get("/channels/:id/messages", bind(&APIHandler::ListChannelMessages));
  r.Get("/channels/:id/files/:fileId", bind(&APIHandler::ChannelFile));
  r.Post("/channels/:id/messages", bind(&APIHandler::PostChannelMessage));
  r.Get("/chat/cards", bind(&APIHandler::ListChatCards));
  r.Patch("/chat/cards/:id", bind(&APIHandler::PatchChatCard));
  r.Post("/tasks/:id/stage-card", bind(&APIHandler::TaskStageCard));
  r.Post("/chat/cards/:id/actions", bind(&APIHandler::ClaimChatAction));
  r.Post("/chat/actions/:actionId/complete", bind(&APIHandler::CompleteChatAction));
}

// A smaller route set that reuses the same handler methods, with no forwarded step on any route.
// Cloud status is the exception: it goes to WorkerCloudStatus instead of CloudStatus.
void APIHandler::RegisterWorkerRoutes(web::Router& r) {
  auto bind = [this](void (APIHandler::*m)(web::Ctx&)) { return inOrg([this, m](web::Ctx& c) { (this->*m)(c); }); };
  r.Post("/runs", bind(&APIHandler::SubmitRun));
  r.Get("/runs/:id", bind(&APIHandler::GetRun));
  r.Get("/runs/:id/events", bind(&APIHandler::GetRunEvents));
  r.Post("/runs/:id/cancel", bind(&APIHandler::CancelRun));
  r.Post("/tasks/:id/raise-cap", bind(&APIHandler::RaiseCap));
  r.Get("/tasks/:id/directives", bind(&APIHandler::ListDirectives));
  r.Post("/tasks/:id/directives", bind(&APIHandler::SendDirective));
  r.Get("/computers", bind(&APIHandler::GetComputers));
  r.Get("/asks", bind(&APIHandler::GetAsks));
  r.Post("/asks/:id/answer", bind(&APIHandler::AnswerAsk));
  r.Get("/cloud/status", bind(&APIHandler::WorkerCloudStatus));
}

void APIHandler::publish(const std::string& orgID, const std::string& type, const nlohmann::json& payload) const {
  if (d_.hub) d_.hub->Publish(orgID, type, payload);
}

// Sends nothing for a null task or without a hub. The previous status is added only when known, so
// listeners must treat prev_status as optional.
void APIHandler::notifyTask(const domain::Task* task, const std::string& status, const std::string& prev) const {
  if (!task || !d_.hub) return;
  nlohmann::json p = {{"task_id", task->ID}, {"title", task->Title}, {"status", status}};
  if (!prev.empty()) p["prev_status"] = prev;
  publish(task->OrgID, "task.status", p);
}

// The organisation and title come from the task, so the caller must pass the task this run belongs
// to. A pause reason is included whenever the run has one, whatever status is being announced.
void APIHandler::notifyRun(const domain::Task* task, const domain::Run* run, const std::string& status) const {
  if (!task || !run || !d_.hub) return;
  nlohmann::json p = {{"run_id", run->ID}, {"task_id", task->ID}, {"task_title", task->Title}, {"status", status}};
  if (!run->PauseReason.empty()) p["pause_reason"] = run->PauseReason;
  publish(task->OrgID, "run.status", p);
}

void APIHandler::cleanupTask(const base::Context& ctx, const domain::Task& task) const {
  if (d_.cleanup) d_.cleanup(ctx, task);
}

// There are three outcomes: an error if the read failed, an empty optional if there is no such
// task, or the task. A task of another organisation looks the same as a missing one. An empty id
// or organisation, or a missing database, counts as not found without a query.
base::Result<std::optional<domain::Task>> APIHandler::findTaskInOrg(const base::Context& ctx, const std::string& id,
                                                                     const std::string& org) const {
  if (!d_.db || id.empty() || org.empty()) return std::optional<domain::Task>();
  return d_.db->SelectOne<domain::Task>(ctx, "WHERE id = ? AND org_id = ?", {id, org});
}

// An empty result means the response has already been written, so the caller must return without
// answering again.
std::optional<domain::Task> APIHandler::taskOrAnswer(web::Ctx& c) const {
  auto t = findTaskInOrg(c.Context(), c.Params("id"), middleware::GetActiveOrgID(c));
  if (!t) {
    answerStoreError(c, t.error(), "task not found", {{"task_id", c.Params("id")}}, d_.log.get());
    return std::nullopt;
  }
  if (!*t) {
    c.Status(404).JSON({{"error", "task not found"}});
    return std::nullopt;
  }
  // The first star opens the result, the second the optional; both were checked above.
  return std::move(**t);
}

// For callers with no request to answer. A failed read is logged and then looks like a missing
// task, so code that must tell the two apart should call findTaskInOrg.
std::optional<domain::Task> APIHandler::taskInOrg(const base::Context& ctx, const std::string& id,
                                                  const std::string& org) const {
  auto t = findTaskInOrg(ctx, id, org);
  if (!t) {
    d_.log->Error("task not read", {{"error", t.error()}, {"task_id", id}});
    return std::nullopt;
  }
  if (!*t) return std::nullopt;
  return std::move(**t);
}

// The id breaks ties between runs created at the same moment, so repeated reads pick the same one.
// The query does not look at the organisation, so the caller has to establish first that the task
// belongs to it.
base::Result<std::optional<domain::Run>> APIHandler::newestRun(const base::Context& ctx,
                                                                const std::string& taskID) const {
  if (!d_.db) return std::optional<domain::Run>();
  return d_.db->SelectOne<domain::Run>(ctx, "WHERE task_id = ? ORDER BY created_at DESC, id DESC LIMIT 1", {taskID});
}

// True with an empty run means the task has no runs yet; false means the response is already
// written.
bool APIHandler::newestRunOrAnswer(web::Ctx& c, const std::string& taskID, std::optional<domain::Run>& run) const {
  auto r = newestRun(c.Context(), taskID);
  if (!r) {
    // A read that failed is the server's fault, never "this task has no run".
    answerStoreError(c, r.error(), "task not found", {{"task_id", taskID}}, d_.log.get());
    return false;
  }
  run = std::move(*r);
  return true;
}

// The organisation is checked through the run's task in the subquery, so a run whose task is gone
// or belongs elsewhere is not found.
std::optional<domain::Run> APIHandler::runOrAnswer(web::Ctx& c) const {
  if (!d_.db) {
    c.Status(404).JSON({{"error", "run not found"}});
    return std::nullopt;
  }
  return foundOrAnswer(c,
                       d_.db->SelectOne<domain::Run>(
                           c.Context(), "WHERE id = ? AND task_id IN (SELECT id FROM tasks WHERE org_id = ?)",
                           {c.Params("id"), middleware::GetActiveOrgID(c)}),
                       "run not found", {{"run_id", c.Params("id")}}, d_.log.get());
}

// Units are decimal, not powers of 1024. Below a million the exact count is shown: 999999 gives
// "999999 bytes", 2600000 rounds to "3 MB" and 1500000000 gives "1.5 GB".
std::string humanBytes(int64_t n) {
  if (n >= 1000000000) return fmt::format("{:.1f} GB", static_cast<double>(n) / 1e9);
  if (n < 1000000) return fmt::format("{} bytes", n);
  return fmt::format("{:.0f} MB", static_cast<double>(n) / 1e6);
}

// Thousands are cut off, not rounded, by the integer division: 1999 gives "1k" and 999999 gives
// "999k". From a million on there is one rounded decimal, so 1300000 gives "1.3M".
std::string formatTokens(int64_t n) {
  if (n > 999999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n < 1000) return std::to_string(n);
  return fmt::format("{}k", n / 1000);
}

// Returns the number of deleted items, or the error of the read or the delete. Both statements use
// the executor passed in, and the read covers the run items of all runs, so its cost grows with
// the whole table rather than with this run.
base::Result<int64_t> deleteRunWorkItems(const base::Context& ctx, orm::Executor& db, const std::string& runID) {
  // The payload is read here rather than matched in SQL: a text match would
  // take other runs' items whose ids merely contain this one.
  auto rows = db.Scan<std::string, std::string>(ctx, "SELECT id, payload_json FROM work_items WHERE kind = ?", {"run"});
  if (!rows) return std::unexpected(rows.error());
  orm::Params ids;
  for (const auto& [id, payload] : *rows) {
    // With exceptions switched off, malformed JSON gives a discarded value that is not an object,
    // so the item is skipped and kept. The string test must come before get, which throws on
    // another type.
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_object() && j.contains("run_id") && j["run_id"].is_string() && j["run_id"].get<std::string>() == runID) {
      ids.emplace_back(id);
    }
  }
  // With no ids the clause would read IN (), which many databases reject, so nothing is sent.
  if (ids.empty()) return 0;
  return db.Delete<domain::WorkItem>(ctx, "WHERE id IN (" + orm::Placeholders(ids.size()) + ")", ids);
}

}  // namespace murvo::handlers
