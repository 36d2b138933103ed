/*
 * Takes passports through their life as database rows: Ask inserts one, Approve fixes its grant
 * and times and signs it, and Reject, finish and ExpireDue close it through end. Check is the
 * reading side: it rebuilds SignedBody from the stored row and tests it against the signature
 * before the granted scopes count. SignedBody therefore has to give the same bytes at signing and
 * at checking. Changes of state are written first and told to the history through record
 * afterwards.
 */
#include "internal/passport/store.hpp"

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "internal/passport/scopes.hpp"
#include "internal/passport/signed_json.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"

namespace murvo::passport {

const base::Error ErrNotFound = base::Error::Sentinel("no such passport");
const base::Error ErrNotAsking = base::Error::Sentinel("passport is not waiting for a decision");
const base::Error ErrNotActive = base::Error::Sentinel("passport is not active");
const base::Error ErrNotAsked = base::Error::Sentinel("a granted scope was not asked for");
const base::Error ErrWiderChild = base::Error::Sentinel("a handed-down passport may only narrow its parent");

namespace {

std::string newPassportID() {
  std::string u = base::NewUUID();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return "pp_" + u.substr(0, 16);
}

// Keeps the first of equal entries in its place, so ["b","a","b"] gives ["b","a"]. The order
// matters because the result goes into the signed list.
std::vector<std::string> dedupe(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::vector<std::string> minus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& s : a) {
    if (std::find(b.begin(), b.end(), s) == b.end()) out.push_back(s);
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Absent and zero times both become 0, and the part below a second is dropped, so a signed time
// does not depend on how finely the database stores it.
int64_t unixOrZero(const std::optional<base::Time>& t) { return t && !t->IsZero() ? t->Unix() : 0; }

}  // namespace

std::optional<std::vector<std::string>> DecodeList(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    // One entry of another type spoils the whole list: ["a",1] gives nullopt, while [] gives an
    // empty list.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The body is one array of 13 values known by position alone, so adding, dropping or moving one
// changes the bytes and existing signatures stop verifying. Status and the used counters stay out,
// which lets them change after approval without a new signature.
std::string SignedBody(const Passport& p) {
  SignedJSON j;
  j.BeginArray().String(p.ID).String(p.OrgID).String(p.OwnerID).String(p.AgentID).String(p.TaskID);
  j.String(p.StepRunID).String(p.ParentID);
  // The list is decoded and written again, so spacing in the stored text has no effect on the
  // bytes. Text that does not parse becomes null, which keeps it apart from an empty grant, [].
  if (auto granted = DecodeList(p.AllowedJSON)) {
    j.StringList(*granted);
  } else {
    j.Null();
  }
  j.Int(p.CapSteps).Int(p.CapTokens).Number(p.CapSpend).Int(unixOrZero(p.IssuedAt)).Int(unixOrZero(p.ExpiresAt));
  j.EndArray();
  return j.str();
}

Store::Store(std::shared_ptr<orm::DB> db, KeyringPtr keys, std::function<base::Time()> now)
    : db_(std::move(db)), keys_(std::move(keys)), now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Time::Now(); };
}

Store& Store::WithRecorder(Recorder* rec) {
  rec_ = rec;
  return *this;
}

// Hooks add up and run in the order they were added.
Store& Store::OnEnd(EndHook hook) {
  onEnd_.push_back(std::move(hook));
  return *this;
}

void Store::record(const base::Context& ctx, const Passport& p, const std::string& actorKind,
                   const std::string& actorID, const std::string& tool, const std::string& decision,
                   const std::string& reason) {
  if (!rec_) return;
  AuditEntry e;
  e.OrgID = p.OrgID;
  e.RunID = p.RunID;
  e.StepRunID = p.StepRunID;
  e.PassportID = p.ID;
  e.ActorKind = actorKind;
  e.ActorID = actorID;
  e.Tool = tool;
  e.Decision = decision;
  e.Reason = reason;
  SignedJSON target;
  target.BeginArray().String(p.AgentName).String(p.TaskTitle).EndArray();
  e.TargetJSON = target.str();
  (void)rec_->Record(ctx, std::move(e));  // a failed history write does not undo the operation
}

base::Result<Passport> Store::Get(const base::Context& ctx, const std::string& orgID, const std::string& id) {
  // The organisation is part of the lookup, so another organisation's ID gives ErrNotFound just
  // like an unknown one.
  auto p = db_->SelectOne<Passport>(ctx, "WHERE org_id = ? AND id = ?", {orgID, id});
  if (!p) return base::Fail(p.error());
  if (!*p) return base::Fail(ErrNotFound);
  return std::move(**p);
}

base::Result<Passport> Store::Ask(const base::Context& ctx, const Request& r) {
  if (r.Scopes.empty()) return base::Failf("a passport needs at least one scope");
  if (!r.ParentID.empty()) {
    auto parent = Get(ctx, r.OrgID, r.ParentID);
    if (!parent) return base::Fail(parent.error());
    // For "widen" the parent only has to exist; its grant is not compared, since the request may
    // reach beyond it.
    if (r.Kind != "widen") {
      // A parent not yet approved has no grant and covers nothing.
      auto granted = DecodeList(parent->AllowedJSON).value_or(std::vector<std::string>{});
      if (!Narrows(granted, r.Scopes)) return base::Fail(ErrWiderChild);
    }
  }
  Passport p;
  p.ID = newPassportID();
  p.OrgID = r.OrgID;
  p.OwnerID = r.OwnerID;
  p.AgentID = r.AgentID;
  p.AgentName = r.AgentName;
  p.TaskID = r.TaskID;
  p.RunID = r.RunID;
  p.StepRunID = r.StepRunID;
  p.TaskTitle = r.TaskTitle;
  p.Step = r.Step;
  p.ParentID = r.ParentID;
  p.Kind = r.Kind.empty() ? "request" : r.Kind;
  p.WantsJSON = EncodeStringList(r.Wants);
  p.ScopesJSON = EncodeStringList(r.Scopes);
  p.Flag = r.Flag;
  p.CapSteps = r.CapSteps;
  p.CapTokens = r.CapTokens;
  p.CapSpend = r.CapSpend;
  // The minutes run from approval, not from the request: Approve adds them to its own clock
  // reading.
  p.Minutes = r.Minutes <= 0 ? 10 : r.Minutes;
  p.Status = "ask";
  if (auto st = db_->Insert(ctx, p); !st) {
    return base::Fail(base::Wrap(st.error(), "save passport request"));
  }
  record(ctx, p, "agent", p.AgentID, "passport.ask", "ask", "Asked for: " + join(r.Wants, "; "));
  return p;
}

base::Result<Passport> Store::Approve(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                      const std::string& userID, const std::vector<std::string>& selected) {
  auto got = Get(ctx, orgID, id);
  if (!got) return base::Fail(got.error());
  Passport p = std::move(*got);
  if (p.Status != "ask") return base::Fail(ErrNotAsking);
  auto asked = DecodeList(p.ScopesJSON).value_or(std::vector<std::string>{});
  // An empty selection grants all that was asked. A selection must lie wholly within it, and one
  // foreign scope refuses the approval before anything is written.
  std::vector<std::string> granted = asked;
  if (!selected.empty()) {
    for (const auto& s : selected) {
      if (std::find(asked.begin(), asked.end(), s) == asked.end()) return base::Fail(ErrNotAsked);
    }
    granted = dedupe(selected);
  }
  // One clock reading serves both times, so they lie exactly Minutes apart: issued at 1700000000
  // with 10 minutes gives an expiry of 1700000600.
  base::Time now = orm::StoredTime(now_());
  p.IssuedAt = now;
  p.ExpiresAt = now.Add(std::chrono::minutes(p.Minutes));
  p.AllowedJSON = EncodeStringList(granted);
  p.Status = "active";
  // Signing comes after the times and the grant are set, since SignedBody reads them, and before
  // the update, so a failed signature leaves the stored row at "ask". A missing keyring fails
  // along the same path.
  auto sig = keys_ ? keys_->Sign(ctx, p.OrgID, SignedBody(p)) : base::Result<std::string>(base::Failf("no signing keys"));
  if (!sig) return base::Fail(base::Wrap(sig.error(), "sign passport"));
  p.Sig = *sig;
  auto n = db_->Update(ctx, p);
  if (!n) return base::Fail(base::Wrap(n.error(), "save passport"));
  record(ctx, p, "human", userID, "passport.approve", "allow", "Approved: " + join(granted, ", "));
  // A partial approval writes a second entry, with "deny", for what was left out.
  if (auto left = minus(asked, granted); !left.empty()) {
    record(ctx, p, "human", userID, "passport.approve", "deny", "Not granted: " + join(left, ", "));
  }
  return p;
}

// The shared last step of every ending. Only three columns are written, so step and spend counts
// added by Use in the meantime are kept. Callers test the status beforehand, and p changes only
// after the write has succeeded.
base::Status Store::end(const base::Context& ctx, Passport& p, const std::string& status, const std::string& outcome) {
  base::Time now = orm::StoredTime(now_());
  auto n = db_->UpdateColumns<Passport>(ctx, {{"status", status}, {"outcome", outcome}, {"closed_at", now}},
                                        "WHERE org_id = ? AND id = ?", {p.OrgID, p.ID});
  if (!n) return base::Fail(n.error());
  p.Status = status;
  p.Outcome = outcome;
  p.ClosedAt = now;
  // Hooks run after the row is written and before the caller records the event, and each gets its
  // own copy of p.
  for (const auto& hook : onEnd_) {
    Passport copy = p;
    hook(ctx, copy);
  }
  return base::Ok();
}

base::Result<Passport> Store::Reject(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                     const std::string& userID) {
  auto got = Get(ctx, orgID, id);
  if (!got) return base::Fail(got.error());
  Passport p = std::move(*got);
  if (p.Status != "ask") return base::Fail(ErrNotAsking);
  std::string outcome = p.Flag.empty() ? "Rejected by owner" : "Rejected: came from untrusted content";
  if (auto st = end(ctx, p, "rejected", outcome); !st) return base::Fail(st.error());
  record(ctx, p, "human", userID, "passport.reject", "deny", outcome);
  return p;
}

// Shared by Revoke and Complete. Only the named passport must be active; below it, waiting
// requests are closed as well as active passports. The walk goes level by level: the named
// passport, then its children, then theirs.
base::Result<Passport> Store::finish(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                     const std::string& userID, const std::string& status,
                                     const std::string& outcome, const std::string& childOutcome,
                                     const std::string& tool) {
  auto got = Get(ctx, orgID, id);
  if (!got) return base::Fail(got.error());
  Passport p = std::move(*got);
  if (p.Status != "active") return base::Fail(ErrNotActive);
  if (auto st = end(ctx, p, status, outcome); !st) return base::Fail(st.error());
  record(ctx, p, "human", userID, tool, "allow", outcome);
  std::deque<std::string> queue{p.ID};
  // Bounded by the passports of the organisation: each one ends at most once.
  while (!queue.empty()) {
    std::string parent = queue.front();
    queue.pop_front();
    auto children = db_->Select<Passport>(
        ctx, "WHERE org_id = ? AND parent_id = ? AND status IN ('active', 'ask') ORDER BY created_at", {orgID, parent});
    if (!children) continue;
    for (auto& c : *children) {
      if (!end(ctx, c, status, childOutcome)) continue;
      record(ctx, c, "human", userID, tool, "allow", childOutcome);
      // Queued only after its end is stored, so a passport is met as a parent once it is closed
      // and the child query cannot match it again.
      queue.push_back(c.ID);
    }
  }
  return p;
}

base::Result<Passport> Store::Revoke(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                     const std::string& userID) {
  return finish(ctx, orgID, id, userID, "rejected", "Revoked by owner", "Revoked with its parent", "passport.revoke");
}

base::Result<Passport> Store::Complete(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                       const std::string& userID, const std::string& outcome) {
  return finish(ctx, orgID, id, userID, "completed", outcome.empty() ? "Step finished" : outcome,
                "Closed with its parent", "passport.complete");
}

base::Result<int64_t> Store::ExpireDue(const base::Context& ctx) {
  // There is no organisation filter, so one call covers all of them. The bound includes the exact
  // moment of expiry, in step with the test in Check.
  auto due = db_->Select<Passport>(ctx, "WHERE status = ? AND expires_at <= ?", {"active", orm::StoredTime(now_())});
  if (!due) return base::Fail(due.error());
  for (auto& p : *due) {
    if (!end(ctx, p, "expired", "Expired before the step finished")) continue;
    record(ctx, p, "system", "passport", "passport.expire", "allow", "Passport expired");
  }
  return static_cast<int64_t>(due->size());
}

// Each test returns at once, so the reason names the first one that fails. "deny" means this
// passport cannot be used here, "ask" that it holds but does not reach the scope.
Decision Store::Check(const base::Context& ctx, const std::string& orgID, const std::string& id,
                      const std::string& agentID, const std::string& scope) {
  if (id.empty()) return {"deny", "no passport for a governed tool"};
  auto got = Get(ctx, orgID, id);
  if (!got) return {"deny", "passport not found"};
  const Passport& p = *got;
  if (p.Status != "active") return {"deny", "passport is " + p.Status};
  // The status stays "active" until ExpireDue runs, so the time is tested here too. With an expiry
  // of 1700000600, a call at 1700000599 passes and one at 1700000600 is denied.
  if (!p.ExpiresAt || !now_().Before(*p.ExpiresAt)) return {"deny", "passport expired"};
  if (!agentID.empty() && agentID != p.AgentID) return {"deny", "passport belongs to another agent"};
  // Must come before AllowedJSON decides anything: a grant, cap or expiry edited in the database
  // changes the body, which then no longer matches Sig.
  if (!keys_ || !keys_->Verify(ctx, p.OrgID, SignedBody(p), p.Sig)) return {"deny", "passport signature does not verify"};
  // A cap of 0 means no limit. With a cap of 60, 59 used steps pass and 60 are denied.
  if (p.CapSteps > 0 && p.UsedSteps >= p.CapSteps) return {"deny", "passport step cap reached"};
  auto granted = DecodeList(p.AllowedJSON).value_or(std::vector<std::string>{});
  if (Covers(granted, scope)) return {"allow", "within passport " + p.ID};
  return {"ask", scope + " is outside this passport"};
}

// The time bound leaves out passports that have run out but were not yet closed by ExpireDue. A
// failed query looks the same as having no passports.
std::vector<Passport> Store::ActiveFor(const base::Context& ctx, const std::string& orgID,
                                       const std::string& stepRunID, const std::string& agentID) {
  auto rows = db_->Select<Passport>(
      ctx, "WHERE org_id = ? AND step_run_id = ? AND agent_id = ? AND status = ? AND expires_at > ? ORDER BY created_at",
      {orgID, stepRunID, agentID, "active", orm::StoredTime(now_())});
  if (!rows) return {};
  return std::move(*rows);
}

base::Status Store::LinkAsk(const base::Context& ctx, const std::string& orgID, const std::string& id,
                            const std::string& askID) {
  // The signed body does not hold ask_id, so linking leaves an existing signature valid.
  auto n = db_->UpdateColumns<Passport>(ctx, {{"ask_id", askID}}, "WHERE org_id = ? AND id = ?", {orgID, id});
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Status Store::Use(const base::Context& ctx, const std::string& orgID, const std::string& id, int64_t steps,
                        double spend) {
  // The addition happens inside the statement, so two calls at once both count, where reading and
  // writing back could lose one.
  auto n = db_->Exec(ctx,
                     "UPDATE passports SET used_steps = used_steps + ?, used_spend = used_spend + ?, updated_at = ? "
                     "WHERE org_id = ? AND id = ?",
                     {steps, spend, db_->Now(), orgID, id});
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Result<std::vector<Passport>> Store::List(const base::Context& ctx, const std::string& orgID, int64_t limit) {
  if (limit <= 0) limit = 200;
  return db_->Select<Passport>(ctx, "WHERE org_id = ? ORDER BY created_at DESC LIMIT ?", {orgID, limit});
}

}  // namespace murvo::passport
