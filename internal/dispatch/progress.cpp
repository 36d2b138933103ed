// What the person sees while a step works: throttled progress, the step's
// checklist, the task's chat thread with the posts of each step and their
// attachments, and a checkpoint of a shared folder after each finished step.
// None of this fails its caller; problems are logged and the step goes on.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/dispatch/dispatcher.hpp"
#include "internal/dispatch/internal.hpp"
#include "internal/drive/drive.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::dispatch {

using ojson = nlohmann::ordered_json;

// ---- the spend ticker ----

bool spendTicker::due(const std::string& stepRunID, std::chrono::steady_clock::time_point now) {
  std::lock_guard g(mu);
  auto it = last.find(stepRunID);
  // The first call for an id passes at once. A refused call leaves the stored time alone, so the
  // 15 seconds count from the last accepted call: accepted at 0 s, refused at 14 s, accepted at 15
  // s.
  if (it != last.end() && now - it->second < std::chrono::seconds(15)) return false;
  last[stepRunID] = now;
  return true;
}

// Drops the stored time so that the map does not keep an entry for a step run that is over. If the
// same id comes back, due accepts it immediately.
void spendTicker::forget(const std::string& stepRunID) {
  std::lock_guard g(mu);
  last.erase(stepRunID);
}

// ---- media types ----

std::string mimeForName(std::string_view name) {
  auto slash = name.rfind('/');
  // Only the last path segment is searched for a dot; otherwise out.d/report would take its
  // extension from the directory.
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The extension keeps its dot and is lowercased to match the table: A.PNG gives .png, while
  // a.tar.gz gives .gz, which is not listed and falls through to the default.
  std::string ext = base::ToLower(base.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".md", "text/markdown"}, {".markdown", "text/markdown"}, {".png", "image/png"},
      {".txt", "text/plain"},   {".log", "text/plain"},         {".csv", "text/csv"},
      {".htm", "text/html"},    {".html", "text/html"},         {".diff", "text/x-diff"},
      {".patch", "text/x-diff"}, {".json", "application/json"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

// ---- checklists ----

void Dispatcher::recordTodos(const base::Context& ctx, const std::string& stepRunID,
                             const std::vector<contract::TodoItem>& items, const domain::Run& run,
                             const domain::Task& task, const domain::Step&) {
  std::vector<domain::StepTodo> rows;
  rows.reserve(items.size());
  for (const auto& it : items) {
    // Each call gives the rows new ids, since the whole list is replaced. The event published
    // below carries the item's own id instead, so the two are not interchangeable.
    rows.push_back({.ID = base::NewUUID(), .StepRunID = stepRunID, .Ord = it.ord, .Title = it.title,
                    .Status = it.status});
  }
  // Readers see the old checklist or the new one, never a mixture.
  auto write = [&]() -> base::Status {
    auto tx = db_->Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    // The old rows go in the same transaction that inserts the new ones. An empty item list
    // therefore clears the stored checklist.
    if (auto n = tx->Delete<domain::StepTodo>(ctx, "WHERE step_run_id = ?", {stepRunID}); !n) {
      return base::Fail(n.error());
    }
    for (auto& r : rows) {
      if (auto st = tx->Insert(ctx, r); !st) return st;
    }
    return tx->Commit();
  };
  // Returning here also skips the event, so no checklist is announced that was not stored.
  if (auto st = write(); !st) {
    logger_->Warn("step checklist not recorded", {{"error", st.error()}});
    return;
  }
  int64_t done = std::count_if(items.begin(), items.end(), [](const auto& i) { return i.status == "done"; });
  ojson list = ojson::array();
  for (const auto& it : items) {
    list.push_back({{"id", it.id}, {"ord", it.ord}, {"title", it.title}, {"status", it.status}});
  }
  ojson p;
  p["step_run_id"] = stepRunID;
  p["run_id"] = run.ID;
  p["task_id"] = task.ID;
  p["task_title"] = task.Title;
  p["total"] = static_cast<int64_t>(items.size());
  p["done"] = done;
  p["items"] = std::move(list);
  if (hub_) hub_->Publish(task.OrgID, "todo.updated", p);
}

// ---- chat ----

void Dispatcher::recordChatPost(const base::Context& ctx, const std::string& taskID, const std::string& runID,
                                const std::string& stepRunID, const std::string& kind, const std::string& messageID) {
  // A post needs a message, a task and a run to be recorded. An empty stepRunID is allowed:
  // openThread passes one, because its post belongs to the run as a whole.
  if (messageID.empty() || taskID.empty() || runID.empty()) return;
  domain::TaskChatPost post{.ID = base::NewUUID(),
                            .TaskID = taskID,
                            .RunID = runID,
                            .StepRunID = stepRunID,
                            .Kind = kind,
                            .VaskMessageID = messageID};
  // The message is already posted: its record is kept while a run stops.
  auto ok = db_->InsertOrIgnore(base::WithoutCancel(ctx), post);
  if (!ok) {
    logger_->Warn("chat post provenance not recorded", {{"error", ok.error()}, {"run_id", runID}, {"kind", kind}});
  }
}

// Gives an empty string alike for a failed look-up, a missing task and a task without a channel,
// so the caller cannot tell these apart.
std::string Dispatcher::vaskChannelForRun(const base::Context& ctx, const domain::Run& run) {
  auto t = db_->Get<domain::Task>(ctx, {run.TaskID});
  if (!t || !*t || !(*t)->VaskChannelID) return "";
  return *(*t)->VaskChannelID;
}

// Posts the opening message as the task's reporter and keeps its id as the run's thread. Each
// condition that is not met ends the attempt early and leaves the run without a thread; the caller
// gets no error and carries on.
void Dispatcher::openThread(const base::Context& ctx, domain::Run& run, const domain::Task& task,
                            const std::vector<domain::Step>& steps) {
  if (!vask::Enabled(vask_.get())) {
    logger_->Info("task thread not opened: chat is not available", {{"run_id", run.ID}});
    return;
  }
  // A run that is started again already has its thread, and this check keeps it from posting a
  // second opening message.
  if (!run.VaskThreadID.empty()) return;
  std::string channel = vaskChannelForRun(ctx, run);
  if (channel.empty()) {
    logger_->Info("task thread not opened: the task has no chat channel", {{"run_id", run.ID}, {"task_id", task.ID}});
    return;
  }
  std::string author = roster::Reporter(ctx, db_.get(), vask_.get(), task);
  if (author.empty()) {
    logger_->Info("task thread not opened: no Murvo Manager to speak for it",
                  {{"run_id", run.ID}, {"task_id", task.ID}});
    return;
  }
  // Three steps and a ceiling of 50000 give "3 steps · cap 50000 tokens"; one step and a ceiling
  // of 0 give just "1 step".
  std::string facts = fmt::format("{} {}", steps.size(), steps.size() == 1 ? "step" : "steps");
  if (run.Ceiling >= 1) facts += fmt::format(" \u00b7 cap {} tokens", run.Ceiling);
  std::string text = fmt::format("**Started: {}**\n\n{}\n\n_{}_", task.Title, task.Brief, facts);
  auto id = vask_->PostAs(ctx, channel, author, text, "", {});
  if (!id) {
    logger_->Warn("task thread not opened", {{"error", id.error()}, {"run_id", run.ID}});
    return;
  }
  // An empty id without an error counts as no thread: there is nothing to store or to link later
  // posts to.
  if (id->empty()) return;
  // The caller's run is changed first, so this execution goes on with the thread even when the
  // update below fails.
  run.VaskThreadID = *id;
  if (auto n = db_->UpdateColumns<domain::Run>(ctx, {{"vask_thread_id", *id}}, "WHERE id = ?", {run.ID}); !n)
    logger_->Warn("run thread not recorded", {{"error", n.error()}, {"run_id", run.ID}});
  recordChatPost(ctx, task.ID, run.ID, "", "run_started", *id);
}

// Returns the posting agent's id and a bold heading. When the author speaks for itself the verb
// stands alone, so "started" becomes "**Started**"; otherwise the worker label for the role
// precedes the verb unchanged, to say whose work it is.
std::pair<std::string, std::string> Dispatcher::stepAuthor(const base::Context& ctx, const domain::Task& task,
                                                           const domain::Step& step, const std::string& verb) {
  auto author = roster::AuthorFor(ctx, db_.get(), vask_.get(), task, step.Role);
  std::string heading;
  if (author.Self) {
    std::string v = verb;
    // The cast to unsigned char is needed because toupper is undefined for negative char values,
    // and the empty check guards the access to the first character.
    if (!v.empty()) v[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
    heading = "**" + v + "**";
  } else {
    heading = "**" + roster::WorkerLabel("", step.Role) + " " + verb + "**";
  }
  return {author.AgentID, heading};
}

std::vector<vask::Attachment> Dispatcher::artifactAttachments(const base::Context& ctx, const std::string& stepRunID) {
  std::vector<vask::Attachment> out;
  // The id settles ties between equal creation times, so the attachments keep the same order from
  // call to call.
  auto rows = db_->Select<domain::Artifact>(ctx, "WHERE step_run_id = ? ORDER BY created_at ASC, id ASC", {stepRunID});
  // A failed query gives an empty list without a log line, so the post simply goes without
  // attachments.
  if (!rows) return out;
  for (const auto& a : *rows) {
    if (a.Kind == "screenshot") continue;
    // The name shown is the part of the URI after its last slash, or all of it when there is none.
    // The link is built from the artifact's id and does not expose the stored URI.
    std::string_view uri = a.URI;
    auto slash = uri.rfind('/');
    std::string name(slash == std::string_view::npos ? uri : uri.substr(slash + 1));
    out.push_back({.Type = a.Kind,
                   .URL = "murvo://artifact/" + a.ID,
                   .Name = name,
                   .Size = a.Bytes,
                   .MimeType = mimeForName(name)});
  }
  return out;
}

// ---- look-ups ----

domain::Agent Dispatcher::agentMeta(const base::Context& ctx, const std::string& agentID) {
  // An empty id, a failed look-up and an unknown agent all give a default Agent, so callers must
  // cope with empty fields.
  if (agentID.empty()) return {};
  auto a = db_->Get<domain::Agent>(ctx, {agentID});
  if (!a || !*a) return {};
  return **a;
}

// The pair is the task's creator, then its organisation; both are empty when the task cannot be
// read.
std::pair<std::string, std::string> Dispatcher::ownerForRun(const base::Context& ctx, const domain::Run& run) {
  auto t = db_->Get<domain::Task>(ctx, {run.TaskID});
  if (!t || !*t) return {"", ""};
  return {(*t)->CreatedBy, (*t)->OrgID};
}

// ---- the shared folder ----

void Dispatcher::checkpointShare(const base::Context& ctx, const domain::Task& task, const std::string& message) {
  if (!task.DriveID || task.DriveID->empty()) return;
  auto d = db_->Get<domain::Drive>(ctx, {*task.DriveID});
  // Only a drive whose share kind is "shadow" gets a checkpoint. A drive that is missing or cannot
  // be read is passed over without a log line.
  if (!d || !*d || (*d)->ShareKind != "shadow") return;
  if (auto st = drive::Checkpoint(ctx, (*d)->ShadowGitDir, (*d)->HostPath, message); !st) {
    logger_->Warn("shadow git checkpoint failed", {{"error", st.error()}, {"drive_id", (*d)->ID}});
  }
}

}  // namespace murvo::dispatch
