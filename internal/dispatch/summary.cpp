// Task summaries: when a run ends, the person who asked for the task gets one
// closing summary, written by the model from the steps' reports or composed
// from them, stored, published and posted into the task's chat thread.
#include "internal/dispatch/dispatcher.hpp"

#include <fmt/format.h>
#include "internal/dispatch/internal.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/time.hpp"

namespace murvo::dispatch {

// The last line of the prompt and the parsing in modelSummary must agree: an answer without a
// string under "summary" is discarded and the text is composed instead.
const char* const kSummarySystemPrompt =
    "You write the closing summary of a completed task for the person who asked for it.\n\n"
    "You are given the task's title and brief, and what each agent reported when its step finished.\n\n"
    "Write a short summary \u2014 three or four sentences \u2014 saying what was actually produced and anything the "
    "person needs to know: what could not be done, what was assumed, where the output is. Do not restate the plan, "
    "do not list the steps back, and do not praise the work. If the steps contradict each other or something was "
    "left unfinished, say so plainly.\n\n"
    "Return JSON: {\"summary\": \"...\"}";

// Returns the reports of one run, ordered by when their attempts started. A failed read is logged
// and gives an empty list, which callers cannot tell from a run without reports.
std::vector<Dispatcher::stepAccount> Dispatcher::stepAccounts(const base::Context& ctx, const std::string& runID) {
  // Summaries of attempts this run only reused belong to the run that did the
  // work: they hang off that run's attempts, not this run's.
  auto rows = db_->Scan<std::optional<std::string>, std::string>(
      ctx,
      "SELECT steps.role, step_summaries.body FROM step_summaries "
      "LEFT JOIN step_runs ON step_runs.id = step_summaries.step_run_id "
      "LEFT JOIN steps ON steps.id = step_runs.step_id "
      "WHERE step_runs.run_id = ? ORDER BY step_runs.started_at ASC",
      {runID});
  std::vector<stepAccount> out;
  if (!rows) {
    logger_->Warn("step summaries not read", {{"error", rows.error()}, {"run_id", runID}});
    return out;
  }
  // The role is optional because the left join gives null when the attempt's step row is missing.
  // The report is then kept with an empty role.
  for (const auto& [role, body] : *rows) {
    std::string b(base::TrimSpace(body));
    // Blank reports are dropped here, so an empty list means there is nothing to summarise.
    if (b.empty()) continue;
    out.push_back({role.value_or(""), std::move(b)});
  }
  return out;
}

// Asks the model for a summary and returns an empty string whenever none can be had: no router, a
// failed call, or a malformed answer. Exceptions from parsing stay inside, so composeSummary needs
// only one check to fall back.
std::string Dispatcher::modelSummary(const base::Context& ctx, const std::vector<stepAccount>& reports,
                                     const domain::Task& task) {
  if (!router_ || !router_->Enabled()) return "";
  std::string user = fmt::format("Task: {}\n", task.Title);
  if (auto brief = base::TrimSpace(task.Brief); !brief.empty()) user += fmt::format("Brief: {}\n", brief);
  user += "\nWhat each step reported:\n";
  for (size_t i = 0; i < reports.size(); i++) {
    // Reports are numbered from 1, as in "1. (writer) Wrote the report."
    user += fmt::format("\n{}. ({}) {}", i + 1, reports[i].Role, reports[i].Body);
  }
  // Creator and organisation come from the stored task. If it cannot be read they stay empty and
  // the request is still made.
  std::string creator, org;
  if (auto t = db_->Get<domain::Task>(ctx, {task.ID}); t && *t) {
    creator = (*t)->CreatedBy;
    org = (*t)->OrgID;
  }
  auto answer = router_->CompleteJSON(ctx, kSummarySystemPrompt, user, task.ID, creator, org);
  if (!answer) {
    logger_->Info("task summary not written by a model; assembling from the steps",
                  {{"error", answer.error()}, {"task_id", task.ID}});
    return "";
  }
  // Text that is not JSON makes parse throw. JSON of the wrong shape, such as {"summary": 5},
  // throws by hand, so both end in the same handler.
  try {
    auto j = nlohmann::json::parse(*answer);
    if (!j.is_object() || !j.contains("summary") || !j["summary"].is_string()) {
      throw std::invalid_argument("the answer has no summary text");
    }
    // An answer of nothing but blanks becomes empty here and leads to the composed text as well.
    return std::string(base::TrimSpace(j["summary"].get<std::string>()));
  } catch (const std::exception& e) {
    logger_->Info("task summary from the model was malformed; assembling from the steps",
                  {{"error", e.what()}, {"task_id", task.ID}});
    return "";
  }
}

// Returns the text together with how it came about, "model" or "composed", which is stored with
// the summary.
std::pair<std::string, std::string> Dispatcher::composeSummary(const base::Context& ctx,
                                                               const std::vector<stepAccount>& reports,
                                                               const std::string& outcome,
                                                               const domain::Task& task) {
  // Without reports the model is not asked. A failed run gets a fixed sentence, and other outcomes
  // get empty text, which writeTaskSummary takes as a reason to write nothing.
  if (reports.empty()) {
    if (outcome == "failed") return {"This task stopped before any step reported what it had done.", "composed"};
    return {"", "composed"};
  }
  if (std::string m = modelSummary(ctx, reports, task); !m.empty()) return {m, "model"};
  std::string text;
  if (outcome == "failed") text = "This task stopped before finishing. What was done up to that point:\n\n";
  // A report "A" by writer followed by a report "B" without a role gives "**writer** — A", a blank
  // line, then "B".
  for (size_t i = 0; i < reports.size(); i++) {
    if (i > 0) text += "\n\n";
    if (!reports[i].Role.empty()) {
      text += fmt::format("**{}** \u2014 {}", reports[i].Role, reports[i].Body);
    } else {
      text += reports[i].Body;
    }
  }
  return {text, "composed"};
}

// The order matters: the summary is stored first, and a failed insert ends the method, so no event
// or chat post announces a summary that was not kept.
void Dispatcher::writeTaskSummary(const base::Context& ctx, const std::string& outcome, const domain::Run& run,
                                  const domain::Task& task) {
  auto reports = stepAccounts(ctx, run.ID);
  auto [text, written] = composeSummary(ctx, reports, outcome, task);
  if (base::TrimSpace(text).empty()) return;
  domain::TaskSummary s{.ID = base::NewUUID(),
                        .TaskID = task.ID,
                        .RunID = run.ID,
                        .Body = text,
                        .Outcome = outcome,
                        .Written = written,
                        .AuthoredAt = base::Time::Now()};
  if (auto st = db_->Insert(ctx, s); !st) {
    logger_->Warn("task summary not stored", {{"error", st.error()}, {"task_id", task.ID}});
    return;
  }
  publish(task.OrgID, "task.summary",
          {{"task_id", task.ID},
           {"run_id", run.ID},
           {"task_title", task.Title},
           {"outcome", outcome},
           {"summary", text}});
  // Posting comes last and only logs its failures, so trouble with the chat leaves the stored and
  // published summary as it is.
  postTaskSummary(ctx, outcome, run, task, text);
}

void Dispatcher::postTaskSummary(const base::Context& ctx, const std::string& outcome, const domain::Run& run,
                                 const domain::Task& task, const std::string& text) {
  if (!vask::Enabled(vask_.get())) return;
  // The channel may have been opened after the run started.
  std::string channel;
  // The checks go from outside in: the query worked, the row exists, the channel is set. If one
  // fails, channel stays empty and nothing is posted.
  if (auto t = db_->Get<domain::Task>(ctx, {task.ID}); t && *t && (*t)->VaskChannelID) channel = *(*t)->VaskChannelID;
  if (channel.empty()) return;
  std::string author = roster::Reporter(ctx, db_.get(), vask_.get(), task);
  if (author.empty()) {
    logger_->Info("task summary not posted: no Murvo Manager to speak for it", {{"task_id", task.ID}});
    return;
  }
  // Only the exact outcome "failed" counts as stopped; any other value is headed as finished.
  const char* heading = outcome == "failed" ? "**Task stopped**" : "**Task finished**";
  // The run's thread id puts the summary in the conversation that was opened for this run.
  auto id = vask_->PostAs(ctx, channel, author, fmt::format("{}\n\n{}", heading, text), run.VaskThreadID);
  if (!id) {
    logger_->Warn("task summary not posted", {{"error", id.error()}, {"task_id", task.ID}});
    return;
  }
  // Recorded only after a successful post, since the message id comes from it. The step run id is
  // empty because the summary belongs to the whole run.
  recordChatPost(ctx, task.ID, run.ID, "", "task_summary", *id);
}

}  // namespace murvo::dispatch
