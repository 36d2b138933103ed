/*
 * Decides whether an actor may use a tool and records the decision in an organisation's history. A
 * request passes through the checks for bypassed integrations and passports and then the ordered
 * policy rules; Authorize stores the outcome through Record and turns it into a denial when that
 * fails. With a keyring, Record gives each entry a position, the hash of the entry before it and a
 * signature, and VerifyChain later walks the same chain. Both build the signed bytes with
 * entryBody, so they must agree on it. Writers of one organisation take turns on a mutex, and a
 * duplicate-key error settles races with other processes.
 */
#include "internal/gateway/authorizer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/passport/signed_json.hpp"
#include "pkg/base/encoding.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/queue_wait.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::gateway {

namespace {

// How often a history write re-reads the head after another process took
// the position it computed.
constexpr int kChainAttempts = 20;

// Builds a rule in memory without storing it. The "default:" prefix, as in "default:egress", shows
// in error reasons that the rule came from the shipped set.
PolicyRule shipped(const std::string& orgID, std::string shortName, std::string name, int64_t priority,
                   std::string expr, std::string effect) {
  PolicyRule r;
  r.ID = "default:" + shortName;
  r.OrgID = orgID;
  r.Scope = "global";
  r.Name = std::move(name);
  r.Priority = priority;
  r.CelExpr = std::move(expr);
  r.Effect = std::move(effect);
  return r;
}

std::string hexSHA256(std::string_view body) { return base::HexEncode(base::SHA256(body)); }

// Gives an unset time the fixed value 0, so it has one form in the signed body.
int64_t unixNanos(const base::Time& t) {
  return t.IsZero() ? 0 : t.point().time_since_epoch().count();
}

}  // namespace

nlohmann::ordered_json ToJSON(const ChainCheck& c) {
  nlohmann::ordered_json j;
  j["ok"] = c.OK;
  j["entries"] = c.Entries;
  // Positions in the chain start at 1, so 0 can stand for "nothing broken" and the key is left
  // out.
  if (c.BrokenAt != 0) j["broken_at"] = c.BrokenAt;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  return j;
}

// The rules cover separate tools, so no tool matches two of them and their listed order, with
// priority 10 before 8, does not change a decision. A tool that none of them names falls through
// to the fallback in decide.
std::vector<PolicyRule> DefaultRules(const std::string& orgID) {
  return {
      shipped(orgID, "egress", "reaching the network", 10, R"(tool in ["fetch", "browse"])", "allow"),
      shipped(orgID, "desktop", "interacting with the desktop display", 8,
              R"(tool in ["screen", "click", "key", "type"])", "allow"),
      shipped(orgID, "quibra-write", "changing things in Quibra", 12, R"(tool.startsWith("quibra."))", "ask"),
      shipped(orgID, "mcp-write", "changing things through added MCP servers", 13, R"(tool.startsWith("mcp."))",
              "ask"),
      shipped(orgID, "split", "breaking a step into smaller steps", 15, R"(tool == "split")", "allow"),
      shipped(orgID, "read", "reading and searching", 20,
              R"(tool in ["read", "grep", "find", "tasks", "ask_person", "handoff"])", "allow"),
      shipped(orgID, "write", "working inside the drive", 30,
              R"(tool in ["write", "edit", "insert", "undo_edit", "shell"])", "allow"),
  };
}

// Names a rule for the reason text a person reads: by its name, else by its expression, else in
// general words. Blank text counts as missing.
std::string ruleLabel(const PolicyRule& r) {
  auto name = base::TrimSpace(r.Name);
  if (!name.empty()) return "policy " + base::Quote(name);
  auto expr = base::TrimSpace(r.CelExpr);
  if (!expr.empty()) return fmt::format("policy rule `{}`", expr);
  return "a policy rule";
}

// The bytes that are hashed and signed. PrevHash is among them, which ties an entry to all those
// before it; Hash and Sig are left out because they are computed from this text. Adding, dropping
// or reordering a field changes the hash of entries already stored, and VerifyChain would then
// report them as broken.
std::string entryBody(const AuditEntry& e) {
  passport::SignedJSON j;
  j.BeginArray()
      .Int(e.Seq)
      .String(e.ID)
      .String(e.OrgID)
      .String(e.RunID)
      .String(e.StepRunID)
      .String(e.ActorKind)
      .String(e.ActorID)
      .String(e.Tool)
      .String(e.TargetJSON)
      .String(e.Decision)
      .String(e.Reason)
      .String(e.PassportID)
      .Int(unixNanos(e.DecidedAt))
      .String(e.PrevHash)
      .EndArray();
  return j.str();
}

Authorizer::Authorizer(std::shared_ptr<orm::DB> db, std::shared_ptr<cel::Environment> env)
    : db_(std::move(db)), env_(std::move(env)) {}

Authorizer& Authorizer::WithPassports(passport::KeyringPtr keys, passport::StorePtr passports) {
  keys_ = std::move(keys);
  passports_ = std::move(passports);
  return *this;
}

Authorizer& Authorizer::WithIntegrations(passport::Registry* registry) {
  integrations_ = registry;
  return *this;
}

Decision Authorizer::Decide(const base::Context& ctx, const AuthRequest& req) {
  return decide(ctx, req, nullptr, nullptr);
}

// Answers what the decision would be if added were in force, without storing the rule or the
// decision. decidedBy may be null; otherwise it ends up holding the rule that settled the matter,
// or empty when an earlier check or the fallback did.
Decision Authorizer::DecideWith(const base::Context& ctx, const AuthRequest& req, const PolicyRule& added,
                                std::optional<PolicyRule>* decidedBy) {
  if (decidedBy) decidedBy->reset();
  return decide(ctx, req, &added, decidedBy);
}

// Returns at the first step that settles the request, so the order of the steps is their
// precedence. Failures on the way, such as an unreadable rule table or a rule that does not
// compile, end in "deny".
Decision Authorizer::decide(const base::Context& ctx, const AuthRequest& req, const PolicyRule* added,
                            std::optional<PolicyRule>* decidedBy) {
  // 1. The organisation's stored rules, read fresh at every decision.
  if (!db_) return {"deny", "failed to fetch policy rules: no database"};
  auto stored = db_->Select<PolicyRule>(ctx, "WHERE org_id = ? ORDER BY priority ASC", {req.OrgID});
  if (!stored) return {"deny", "failed to fetch policy rules: " + stored.error().What()};

  // 2. A connected service reached around its own tools.
  if (integrations_) {
    // Stands before the passport and rule checks, so no allow rule can open this way round a
    // connected service.
    if (auto in = integrations_->Bypass(ctx, req.OrgID, req.Tool, req.TargetJSON)) {
      return {"deny", fmt::format("{} is connected to Fenwy: use the {}_* tools, which run under a passport you "
                                  "approve. Reaching {} with {} is blocked for this organisation.",
                                  in->Name, in->Service, in->Name, req.Tool)};
    }
  }

  // 3. Governed tools need a passport that covers them.
  std::optional<Decision> passportAllow;
  if (passport::Governed(req.Tool)) {
    if (!passports_) return {"deny", "passports are not enabled on this server"};
    std::string scope = req.Scope.empty() ? req.Tool : req.Scope;
    // The actor's id is handed on just for agents; for other kinds of actor the passport is
    // checked with an empty agent.
    std::string agent = req.ActorKind == "agent" ? req.ActorID : "";
    auto d = passports_->Check(ctx, req.OrgID, req.PassportID, agent, scope);
    if (d.Effect != "allow") return {d.Effect, d.Reason};
    // Held back instead of returned, because a policy rule may still turn it into "ask" or "deny".
    passportAllow = Decision{"allow", d.Reason};
  }

  // 4. The rule list; 5. the fallback when no rule matches.
  const bool noneStored = stored->empty();
  // The shipped rules apply just while the organisation has stored none; a single stored rule
  // replaces the whole set. noneStored is taken first because the move empties the stored list.
  std::vector<PolicyRule> rules = noneStored ? DefaultRules(req.OrgID) : std::move(*stored);
  // A rule about to be stored: stored copies of the shipped rules are read
  // back in priority order, and a new row comes after those of its priority.
  const bool shippedRules = noneStored && !added;
  if (added) {
    // upper_bound needs a sorted list, and the shipped one is not in priority order. With equal
    // priorities the new rule goes last: one of priority 12 lands after "quibra-write" at 12 and
    // before "mcp-write" at 13.
    if (noneStored)
      std::stable_sort(rules.begin(), rules.end(),
                       [](const PolicyRule& a, const PolicyRule& b) { return a.Priority < b.Priority; });
    auto at = std::upper_bound(rules.begin(), rules.end(), added->Priority,
                               [](int64_t p, const PolicyRule& r) { return p < r.Priority; });
    rules.insert(at, *added);
  }
  // When no rule matches, a passport that covers the tool is enough by itself; without one the
  // request is denied.
  Decision fallback = passportAllow ? *passportAllow : Decision{"deny", "no matching policy rule"};

  // 6. The first rule that yields true decides; a broken rule before it denies.
  cel::FieldSet fields{.Tool = req.Tool, .Target = req.TargetJSON, .ActorKind = req.ActorKind, .ActorID = req.ActorID};
  for (const auto& r : rules) {
    // Set before the rule is compiled, so a rule that denies by being broken is reported as the
    // deciding one too.
    if (decidedBy) *decidedBy = r;  // decides unless it yields false
    if (!env_) return {"deny", fmt::format("rule {} compilation error: no rule environment", r.ID)};
    auto prog = env_->Compile(r.CelExpr);
    if (!prog) return {"deny", fmt::format("rule {} compilation error: {}", r.ID, prog.error().What())};
    auto hit = env_->Evaluate(**prog, fields);
    if (!hit) return {"deny", fmt::format("rule {} evaluation error: {}", r.ID, hit.error().What())};
    if (!*hit) continue;
    // A passport's allow stands over an allow rule, never over "ask" or "deny".
    if (passportAllow && r.Effect == "allow") return *passportAllow;
    std::string reason = "matched " + ruleLabel(r);
    if (shippedRules) reason += " (shipped default policy)";
    return {r.Effect, reason};
  }
  // The loop left the last rule it tried in decidedBy, though that rule did not match.
  if (decidedBy) decidedBy->reset();
  return fallback;
}

// No decision takes effect without a history entry: if the write fails, even an "allow" comes back
// as "deny", along with the storage error. Denials and asks are recorded in the same way. The
// entry returned after a failed write carries just the decision and its reason.
Authorized Authorizer::Authorize(const base::Context& ctx, const AuthRequest& req) {
  Decision d = Decide(ctx, req);
  AuditEntry e;
  e.OrgID = req.OrgID;
  e.RunID = req.RunID;
  e.StepRunID = req.StepRunID;
  e.ActorKind = req.ActorKind;
  e.ActorID = req.ActorID;
  e.Tool = req.Tool;
  e.TargetJSON = req.TargetJSON;
  e.PassportID = req.PassportID;
  e.Decision = d.Effect;
  e.Reason = d.Reason;
  auto stored = Record(ctx, std::move(e));
  if (stored) return {std::move(*stored), std::nullopt};
  AuditEntry denied;
  denied.Decision = "deny";
  denied.Reason = "failed to write audit log";
  return {std::move(denied), base::Wrap(stored.error(), "audit write failure")};
}

// Waits for the organisation's mutex and returns the function that releases it, to be called once
// and on the same thread. The map's own mutex is held just for the lookup, so a wait in one
// organisation does not hold up another. The returned function shares ownership of the mutex and
// keeps it alive.
std::function<void()> Authorizer::lock(const std::string& orgID) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard g(locksMu_);
    auto& slot = locks_[orgID];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  {
    // One decision of the organisation at a time: an HTTP worker waiting
    // here waits in a queue that another thread could only join, so the
    // worker pool must not start spares for it (a burst of asks once grew
    // the server to hundreds of threads, each blocked on this lock).
    base::QueueWait queued;
    m->lock();
  }
  return [m] { m->unlock(); };
}

base::Result<AuditEntry> Authorizer::Record(const base::Context& ctx, AuditEntry e) {
  if (!db_) return base::Failf("history needs a database");
  if (e.ID.empty()) e.ID = base::NewUUID();
  if (e.DecidedAt.IsZero()) e.DecidedAt = base::Time::Now();
  // Must come before hashing: VerifyChain rebuilds the body from the row it reads back, so the
  // time signed has to be the time the database returns.
  e.DecidedAt = orm::StoredTime(e.DecidedAt);
  if (!keys_) {
    // Without keys the entry stays outside the chain. Position 0 marks it, and the queries for the
    // chain head and for verification skip it with "seq > 0".
    e.Seq = 0;
    if (auto st = db_->Insert(ctx, e); !st) return base::Fail(st.error());
    return e;
  }
  // Held from the head read through signing and insert, and taken before the
  // keyring's own lock (inside Sign), never the other way round.
  auto unlock = lock(e.OrgID);
  // Releases the lock on every way out, including the error returns inside the loop.
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } guard{unlock};
  // The mutex orders writers within this process alone. If two processes both read head 7, both
  // compute position 8; the one whose insert meets a duplicate key reads the head again and writes
  // 9. Position, link, hash and signature are all made anew on each pass, since the signature
  // covers the position and the link.
  for (int attempt = 1;; attempt++) {
    auto head = db_->Scan<int64_t, std::string>(
        ctx, "SELECT seq, hash FROM audit_entries WHERE org_id = ? AND seq > 0 ORDER BY seq DESC LIMIT 1", {e.OrgID});
    if (!head) return base::Fail(base::Wrap(head.error(), "read chain head"));
    if (head->empty()) {
      e.Seq = 1;
      e.PrevHash = kGenesis;
    } else {
      e.Seq = std::get<0>(head->front()) + 1;
      e.PrevHash = std::get<1>(head->front());
    }
    std::string body = entryBody(e);
    e.Hash = hexSHA256(body);
    auto sig = keys_->Sign(ctx, e.OrgID, body);
    if (!sig) return base::Fail(base::Wrap(sig.error(), "sign history entry"));
    e.Sig = *sig;
    auto st = db_->Insert(ctx, e);
    if (st) return e;
    // Another process wrote this position first: link to its entry instead.
    if (!base::Is(st.error(), orm::ErrDuplicateKey) || attempt >= kChainAttempts) return base::Fail(st.error());
  }
}

// Walks the signed entries in order and stops at the first break. A Result error means the check
// could not be made; a broken chain is a successful result that carries the position and the
// reason. An organisation without signed entries gives a count of 0 and no break.
base::Result<ChainCheck> Authorizer::VerifyChain(const base::Context& ctx, const std::string& orgID) {
  if (!keys_) return base::Failf("history is not signed on this server");
  auto rows = db_->Select<AuditEntry>(ctx, "WHERE org_id = ? AND seq > 0 ORDER BY seq ASC", {orgID});
  if (!rows) return base::Fail(rows.error());
  ChainCheck c;
  c.Entries = static_cast<int64_t>(rows->size());
  std::string previous = kGenesis;
  int64_t i = 1;
  for (const auto& e : *rows) {
    auto broken = [&](int64_t at, const char* why) {
      c.OK = false;
      c.BrokenAt = at;
      c.Reason = why;
      return c;
    };
    // Reports the position expected, not the one found: with positions 1, 2 and 4 stored, the
    // third entry has 4 where 3 is due, so the break is at 3.
    if (e.Seq != i) return broken(i, "an entry is missing");
    if (e.PrevHash != previous) return broken(e.Seq, "link to the previous entry is broken");
    std::string body = entryBody(e);
    // Compared before the signature, so that changed contents are reported as such; a signature
    // failure then means the hash fits but the signature does not.
    if (hexSHA256(body) != e.Hash) return broken(e.Seq, "contents no longer match their hash");
    if (!keys_->Verify(ctx, orgID, body, e.Sig)) return broken(e.Seq, "signature does not match");
    previous = e.Hash;
    i++;
  }
  return c;
}

}  // namespace murvo::gateway
