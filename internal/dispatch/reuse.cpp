// Reuse of earlier work: a run does not redo steps that are already done,
// within its plan (a retried or restarted run resumes) and, for a re-planned
// task, across the task's earlier plans by the step's work key.
#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "internal/dispatch/dispatcher.hpp"
#include "internal/dispatch/internal.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/time.hpp"

namespace murvo::dispatch {

// Builds the key by which steps of different plans count as the same work. Case and spacing do not
// matter: role " Coder " with instruction "Fix  the Bug " gives "coder", a NUL, then "fix the
// bug". Any other difference in wording gives another key.
std::string workKey(std::string_view role, std::string_view instruction) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  std::string r(role);
  size_t b = 0, e = r.size();
  while (b < e && isSpace(r[b])) b++;
  while (e > b && isSpace(r[e - 1])) e--;
  std::string key = lower(r.substr(b, e - b));
  // The NUL marks where the role ends; without it, role "a" with "bc" and role "ab" with "c" would
  // share a key.
  key.push_back('\0');
  std::string ins;
  bool gap = false;
  for (unsigned char c : instruction) {
    if (isSpace(c)) {
      gap = true;
      continue;
    }
    // A run of whitespace is written as one space, and only once a further character follows, so
    // leading and trailing whitespace leave nothing behind.
    if (gap && !ins.empty()) ins.push_back(' ');
    gap = false;
    ins.push_back(static_cast<char>(c));
  }
  return key + lower(ins);
}

// Returns one completed attempt per step of the plan, gathered from the plan's runs. With fresh
// set, only this run's own attempts count, so a restarted fresh run still resumes its own
// progress.
base::Result<std::vector<domain::StepRun>> Dispatcher::priorCompletedSteps(const base::Context& ctx,
                                                                           const std::string& planID,
                                                                           const std::string& runID, bool fresh) {
  std::string clause = "WHERE status = ? AND run_id IN (SELECT id FROM runs WHERE plan_id = ?)";
  orm::Params params{"completed", planID};
  if (fresh) {
    clause += " AND run_id = ?";
    params.push_back(runID);
  }
  clause += " ORDER BY created_at ASC, id ASC";
  auto rows = db_->Select<domain::StepRun>(ctx, clause, params);
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, domain::StepRun> latest;
  // Rows come oldest first, so a later attempt replaces an earlier one of the same step. The order
  // by time matters here; the result itself comes out sorted by step id.
  for (auto& r : *rows) latest[r.StepID] = std::move(r);
  std::vector<domain::StepRun> out;
  out.reserve(latest.size());
  for (auto& [_, r] : latest) out.push_back(std::move(r));
  return out;
}

// Maps step ids of the new plan to completed attempts from the task's other plans, matched by
// workKey. A failed search is logged and gives an empty map, so the steps are simply run.
std::map<std::string, domain::StepRun> Dispatcher::reusableFromEarlierPlans(const base::Context& ctx,
                                                                            const std::string& taskID,
                                                                            const std::string& planID,
                                                                            const std::vector<domain::Step>& steps) {
  std::map<std::string, domain::StepRun> out;
  if (taskID.empty() || steps.empty()) return out;
  // Both queries share this condition and therefore the same parameters in the same order: status,
  // task, plan to leave out.
  static constexpr std::string_view kAttempts =
      "status = ? AND run_id IN (SELECT id FROM runs WHERE task_id = ? AND plan_id <> ?)";
  const orm::Params params{"completed", taskID, planID};
  auto rows = db_->Select<domain::StepRun>(ctx, fmt::format("WHERE {} ORDER BY created_at ASC, id ASC", kAttempts),
                                           params);
  base::Result<std::vector<domain::Step>> earlier =
      rows ? db_->Select<domain::Step>(ctx, fmt::format("WHERE id IN (SELECT step_id FROM step_runs WHERE {})", kAttempts),
                                       params)
           : base::Result<std::vector<domain::Step>>(std::unexpected(rows.error()));
  if (!rows || !earlier) {
    logger_->Warn("earlier plans not searched for reusable work",
                  {{"error", rows ? earlier.error() : rows.error()}, {"task_id", taskID}});
    return out;
  }
  std::map<std::string, const domain::Step*> stepByID;
  // The map points into the rows of earlier, which must stay unchanged for as long as stepByID is
  // used.
  for (const auto& s : *earlier) stepByID[s.ID] = &s;
  std::map<std::string, domain::StepRun> byKey;
  for (auto& a : *rows) {
    // An attempt without a summary is passed over, so it cannot displace an older one that has a
    // summary.
    if (!a.SummaryID || a.SummaryID->empty()) continue;
    auto it = stepByID.find(a.StepID);
    std::string key = it == stepByID.end() ? workKey("", "") : workKey(it->second->Role, it->second->Instruction);
    // Oldest first again, so the latest attempt with a summary wins for each key.
    byKey[key] = a;
  }
  for (const auto& s : steps) {
    auto it = byKey.find(workKey(s.Role, s.Instruction));
    if (it == byKey.end()) continue;
    // Two steps of the new plan with the same key both receive the same earlier attempt.
    out[s.ID] = it->second;
    logger_->Info("reusing work from an earlier plan",
                  {{"task_id", taskID}, {"step_id", s.ID}, {"reused_from", it->second.ID}, {"role", s.Role}});
  }
  return out;
}

void Dispatcher::recordReusedStep(const base::Context& ctx, const std::string& runID, const std::string& stepID,
                                  const domain::StepRun& prior) {
  // A row of any status for this step in this run stops the insert, so repeated starts do not add
  // duplicates. A failed count stops it too.
  auto n = db_->Count<domain::StepRun>(ctx, "WHERE run_id = ? AND step_id = ?", {runID, stepID});
  if (!n || *n > 0) return;
  base::Time now = base::Time::Now();
  // The new row belongs to this run but points to the earlier attempt's summary and computer. Its
  // start and end are the same moment, since no work was done here. ReusedFrom names the attempt
  // passed in, which may itself be a reused one.
  domain::StepRun a{.ID = base::NewUUID(),
                    .RunID = runID,
                    .StepID = stepID,
                    .ComputerID = prior.ComputerID,
                    .Status = "completed",
                    .SummaryID = prior.SummaryID,
                    .ReusedFrom = prior.ID,
                    .StartedAt = now,
                    .EndedAt = now};
  // A failure to record the reuse is not reported: the step counts as done
  // all the same, and the next start records it again.
  (void)db_->Insert(ctx, a);
}

}  // namespace murvo::dispatch
