// Split proposals: a running step proposes to break the rest of its work into
// chained sub-steps, which the policy allows at once or puts to the person.
#include "internal/handlers/api.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/gateway.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/web/limits.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/step_token.hpp"

namespace murvo::handlers {

using domain::StepProposal;

namespace {

// Builds the answer to the step. An empty reason and a count of 0 are left out, so three created
// steps give {"approved":true,"created":3}. The ordered type keeps the keys in the order written
// here.
nlohmann::ordered_json splitResult(bool approved, const std::string& reason, int64_t created) {
  nlohmann::ordered_json j;
  j["approved"] = approved;
  if (!reason.empty()) j["reason"] = reason;
  if (created != 0) j["created"] = created;
  return j;
}

// Reads one proposed step and returns false if it is not an object or a value has the wrong type.
// A missing or null key leaves the field as it was. nlohmann throws on a mismatch, such as a role
// of 5 or a budget in quotes, and the catch turns that into false.
bool readStep(const nlohmann::json& j, ProposedStep& s) {
  if (!j.is_object()) return false;
  try {
    auto str = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto num = [&](const char* k, int64_t& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<int64_t>();
    };
    str("role", s.Role);
    str("instruction", s.Instruction);
    str("computer_class", s.ComputerClass);
    num("token_budget", s.TokenBudget);
    num("step_cap", s.StepCap);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<ProposedStep> itemsOf(const std::string& text) {
  std::vector<ProposedStep> out;
  // Parsing without exceptions gives a discarded value for bad text. That is not an array, so the
  // caller gets an empty list.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    ProposedStep s;
    if (readStep(e, s)) out.push_back(s);
  }
  return out;
}

}  // namespace

// Writes the same keys that readStep reads, so the steps stored in a proposal's Items come back
// through itemsOf.
nlohmann::ordered_json ToJSON(const ProposedStep& s) {
  nlohmann::ordered_json j;
  j["role"] = s.Role;
  j["instruction"] = s.Instruction;
  if (!s.ComputerClass.empty()) j["computer_class"] = s.ComputerClass;
  if (s.TokenBudget != 0) j["token_budget"] = s.TokenBudget;
  if (s.StepCap != 0) j["step_cap"] = s.StepCap;
  return j;
}

// Builds the text the person sees: the reason, the numbered instructions and, when the step has a
// token budget, what the split may cost. Three sub-steps with a budget of 2000 each are shown with
// a total of 6000. A ceiling of zero or less is worded as no spending cap, and a budget of zero or
// less leaves out the cost lines.
std::string splitQuestion(const std::string& reason, const std::vector<ProposedStep>& steps, int64_t perStepBudget,
                          int64_t ceiling) {
  std::string q = fmt::format("Break this step into {} sub-steps? {}", steps.size(), base::TrimSpace(reason));
  for (size_t i = 0; i < steps.size(); i++) q += fmt::format("\n{}. {}", i + 1, base::TrimSpace(steps[i].Instruction));
  if (perStepBudget > 0) {
    std::string each = formatTokens(perStepBudget);
    std::string total = formatTokens(static_cast<int64_t>(steps.size()) * perStepBudget);
    if (ceiling <= 0) {
      q += fmt::format("\n\nEach gets {} tokens, up to {} in total. This run has no spending cap.", each, total);
    } else {
      q += fmt::format("\n\nEach gets {} tokens, up to {} in total, inside this run's {} cap.", each, total,
                       formatTokens(ceiling));
    }
  }
  return q;
}

// Works out how many splits lie above a step. Steps carry no mark of their origin, so the step's
// instruction is compared with the items of the plan's approved proposals, and a match gives that
// proposal's depth plus one. A step from the original plan has depth 0, its sub-steps 1 and theirs
// 2. The match is on exact text, so applySplit has to copy instructions unchanged.
int64_t GatewayHandler::splitDepth(const base::Context& ctx, const domain::Step& step) {
  auto approved = db_->Select<StepProposal>(ctx, "WHERE plan_id = ? AND status = ?", {step.PlanID, "approved"});
  if (!approved) return 0;
  for (const auto& p : *approved) {
    for (const auto& item : itemsOf(p.Items)) {
      if (item.Instruction == step.Instruction) return p.Depth + 1;
    }
  }
  return 0;
}

// Creates the sub-steps and marks the proposal approved in one transaction, so a failure leaves
// neither half behind. "stored" tells whether the proposal already has a row: false inserts it,
// true updates its status. Returns the number of steps created.
base::Result<int64_t> GatewayHandler::applySplit(const base::Context& ctx, StepProposal& proposal, bool stored,
                                                 const domain::Step& splitting) {
  int64_t count = 0;
  auto st = db_->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    std::string previous = splitting.ID;
    for (const auto& item : itemsOf(proposal.Items)) {
      domain::Step s;
      s.ID = base::NewUUID();
      s.PlanID = splitting.PlanID;
      // A blank role falls back to that of the step being split, and a blank computer class does
      // the same below.
      s.Role = !base::TrimSpace(item.Role).empty()        ? item.Role
               : !base::TrimSpace(splitting.Role).empty() ? splitting.Role
                                                           : "";
      s.Instruction = item.Instruction;
      s.ComputerClass = !base::TrimSpace(item.ComputerClass).empty()        ? item.ComputerClass
                        : !base::TrimSpace(splitting.ComputerClass).empty() ? splitting.ComputerClass
                                                                             : "";
      // Budget and step cap come from the step being split, not from the item, which matches the
      // per-step figure that splitQuestion puts to the person.
      s.TokenBudget = splitting.TokenBudget;
      s.StepCap = splitting.StepCap;
      // Chains the steps: with A and B split from S, A depends on S and B on A, so they run one
      // after another once S is done.
      s.DependsOn = {previous};
      if (auto ins = tx.Insert(ctx, s); !ins) return ins;
      previous = s.ID;
      count++;
    }
    proposal.Status = "approved";
    if (!stored) return tx.Insert(ctx, proposal);
    auto n = tx.UpdateColumns<StepProposal>(ctx, {{"status", "approved"}}, "WHERE id = ?", {proposal.ID});
    if (!n) return base::Fail(n.error());
    return base::Ok();
  });
  if (!st) return base::Fail(base::Wrap(st.error(), "create sub-steps"));
  return count;
}

// Tells the organisation's listeners about a proposal. It is best effort: without a hub or an
// organisation nothing is sent, and if the run or task cannot be read, the event goes out without
// the task's id or title. It uses a background context because it is also called after the request
// that made the proposal has been parked.
void GatewayHandler::publishSplit(const std::string& orgID, const std::string& type, const StepProposal& proposal) {
  if (!hub_ || orgID.empty()) return;
  nlohmann::ordered_json payload;
  payload["proposal_id"] = proposal.ID;
  payload["step_run_id"] = proposal.StepRunID;
  payload["run_id"] = proposal.RunID;
  payload["status"] = proposal.Status;
  payload["count"] = itemsOf(proposal.Items).size();
  payload["reason"] = proposal.Reason;
  auto bg = base::Background();
  if (auto run = db_->Get<domain::Run>(bg, {proposal.RunID}); run && *run) {
    payload["task_id"] = (*run)->TaskID;
    if (auto task = db_->Get<domain::Task>(bg, {(*run)->TaskID}); task && *task) payload["task_title"] = (*task)->Title;
  }
  hub_->Publish(orgID, type, payload);
}

void GatewayHandler::Split(web::Ctx& c) {
  // Has to look at the raw body, because the parse below keeps one value for a repeated key and
  // the duplicate would no longer show.
  if (refuseDuplicateKeys(c)) return;
  auto body = nlohmann::json::parse(c.Body(), nullptr, false);
  std::string reason;
  std::vector<ProposedStep> steps;
  // Stays true only while each part has the right shape, and the loop stops at the first bad step.
  // A missing or null "steps" is not a shape error; it leaves the list empty and gets its own
  // message further down.
  bool ok = body.is_object();
  if (ok) {
    if (auto r = body.find("reason"); r != body.end() && !r->is_null()) {
      ok = r->is_string();
      if (ok) reason = r->get<std::string>();
    }
    if (auto s = body.find("steps"); ok && s != body.end() && !s->is_null()) {
      ok = s->is_array();
      for (size_t i = 0; ok && i < s->size(); i++) {
        ProposedStep p;
        ok = readStep((*s)[i], p);
        steps.push_back(p);
      }
    }
  }
  if (!ok) {
    c.Status(400).JSON({{"error", "invalid payload"}});
    return;
  }
  if (steps.empty()) {
    c.Status(400).JSON({{"error", "no sub-steps proposed"}});
    return;
  }
  const auto* claims = middleware::GetStepClaims(c);
  if (!claims) {
    c.Status(401).JSON({{"error", "missing step claims"}});
    return;
  }
  // Detached from the request's cancellation, so a caller that disconnects cannot stop the reads
  // and writes halfway.
  base::Context lasting = base::WithoutCancel(c.Context());
  auto sr = db_ ? db_->Get<domain::StepRun>(lasting, {claims->StepRunID}) : base::Result<std::optional<domain::StepRun>>();
  if (db_ && !sr) return answerStoreError(c, sr.error(), "step run not found", {{"step_run_id", claims->StepRunID}});
  // The null check on the database comes first because without one there is no lookup result to
  // look into.
  if (!db_ || !*sr) {
    c.Status(404).JSON({{"error", "step run not found"}});
    return;
  }
  auto stepRow = db_->Get<domain::Step>(lasting, {(*sr)->StepID});
  if (!stepRow) return answerStoreError(c, stepRow.error(), "step not found", {{"step_run_id", claims->StepRunID}});
  if (!*stepRow) {
    c.Status(404).JSON({{"error", "step not found"}});
    return;
  }
  // A copy, because the callbacks at the end keep it until the person answers, long after this
  // function has returned.
  const domain::Step splitting = **stepRow;
  int64_t depth = splitDepth(lasting, splitting);
  // Allows two levels: an original step (depth 0) and its sub-steps (depth 1) may be split, but
  // the steps from that second split may not.
  if (depth >= 2) {
    c.JSONOrdered(splitResult(false, "this step is already the result of a split and cannot be split again", 0));
    return;
  }
  if (!authz_) {
    c.JSONOrdered(splitResult(false, "refused by policy: the policy is not available on this server", 0));
    return;
  }
  auto decided = authz_->Authorize(lasting, {.OrgID = claims->OrgID,
                                             .RunID = claims->RunID,
                                             .StepRunID = claims->StepRunID,
                                             .ActorKind = "agent",
                                             .ActorID = "agent",
                                             .Tool = "split"});
  if (!decided.ok() || decided.Entry.Decision == "deny") {
    // The trim removes the trailing space left when the policy gives no reason.
    c.JSONOrdered(
        splitResult(false, std::string(base::TrimSpace("refused by policy: " + decided.Entry.Reason)), 0));
    return;
  }
  int64_t ceiling = 0;
  if (auto run = db_->Get<domain::Run>(lasting, {claims->RunID}); run && *run) ceiling = (*run)->Ceiling;

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& s : steps) items.push_back(ToJSON(s));
  StepProposal proposal{.ID = base::NewUUID(),
                        .StepRunID = claims->StepRunID,
                        .RunID = claims->RunID,
                        .PlanID = splitting.PlanID,
                        .Status = "proposed",
                        .Reason = reason,
                        .Depth = depth,
                        .Items = items.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};

  if (decided.Entry.Decision == "allow") {
    // The proposal has no row yet, so it is inserted together with the steps, already approved.
    // Nobody is asked on this path and no event is published.
    auto n = applySplit(lasting, proposal, false, splitting);
    if (!n) {
      c.Status(500).JSON({{"error", n.error().What()}});
      return;
    }
    c.JSONOrdered(splitResult(true, "", *n));
    return;
  }

  domain::Ask ask{.ID = base::NewUUID(),
                  .StepRunID = claims->StepRunID,
                  .Question = splitQuestion(reason, steps, splitting.TokenBudget, ceiling),
                  .Kind = "breakdown",
                  .Status = "open"};
  // Set before the insert, so that the stored proposal points to the ask that decides it.
  proposal.AskID = ask.ID;
  if (web::PeerGone(c)) {  // no one would wait on the ask
    c.JSONOrdered(splitResult(false, kCallerGone, 0));
    return;
  }
  if (!db_->Insert(lasting, proposal)) {
    c.Status(500).JSON({{"error", "could not record the proposal"}});
    return;
  }
  if (!db_->Insert(lasting, ask)) {
    c.Status(500).JSON({{"error", "could not open the request"}});
    return;
  }
  // Announced only after both rows are stored, so whoever hears of the ask can already find it and
  // its proposal.
  publishAskOpen(claims->OrgID, ask);
  publishSplit(claims->OrgID, "split.proposed", proposal);
  chatNotice(lasting, ask, "split");
  // The call is parked until the person answers; the watcher settles it.
  auto settle = [this, orgID = claims->OrgID](StepProposal& p, const std::string& status) {
    // Closes a proposal that creates no steps. A failed update is logged and the event still goes
    // out. The organisation id is captured by value because the claims belong to a request that
    // may be gone by then.
    p.Status = status;
    if (auto n = db_->UpdateColumns<StepProposal>(base::Background(), {{"status", status}}, "WHERE id = ?", {p.ID});
        !n) {
      log_->Error("split proposal not settled", {{"error", n.error()}, {"proposal_id", p.ID}, {"status", status}});
    }
    publishSplit(orgID, "split.resolved", p);
  };
  // Both callbacks below work on this one copy, which has to outlive the function, so they share
  // its ownership.
  auto shared = std::make_shared<StepProposal>(proposal);
  holdForAnswer(
      c, ask,
      [this, shared, settle, splitting, orgID = claims->OrgID](web::Ctx& rc, const std::optional<domain::Ask>& answered) {
        auto bg = base::Background();
        StepProposal& proposal = *shared;
        if (!answered) {
          // No answer means that the wait ran out, which is kept apart from a refusal as
          // "expired".
          settle(proposal, "expired");
          rc.JSONOrdered(splitResult(false, "nobody answered in time", 0));
          return;
        }
        std::string answer(base::TrimSpace(answered->Answer.value_or("")));
        if (answer == "allow" || answer == "allow_always") {
          if (answer == "allow_always" && answered->AnsweredBy && !answered->AnsweredBy->empty()) {
            // The split goes ahead on this answer; a rule not stored asks again next time.
            if (auto st = rememberAllow(bg, orgID, "split", *answered->AnsweredBy); !st) {
              log_->Warn("always-allow rule not stored", {{"error", st.error()}, {"tool", "split"}});
            }
          }
          // The row has existed since the question was asked, so this updates its status in the
          // same transaction that adds the steps.
          auto n = applySplit(bg, proposal, true, splitting);
          if (!n) {
            rc.Status(500).JSON({{"error", n.error().What()}});
            return;
          }
          publishSplit(orgID, "split.resolved", proposal);
          rc.JSONOrdered(splitResult(true, "", *n));
          return;
        }
        // Anything but the two allowing answers counts as a refusal, including an empty or missing
        // one.
        settle(proposal, "rejected");
        rc.JSONOrdered(splitResult(false, "a person declined the breakdown", 0));
      },
      // A caller that went away gets no sub-steps: the proposal expires.
      [shared, settle] { settle(*shared, "expired"); });
}

}  // namespace murvo::handlers
