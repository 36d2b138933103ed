#pragma once
// The policy decision point of the tool gateway and the organisation's signed
// decision history.
//
// Decide answers "allow", "ask" or "deny" with a reason, in a fixed order: a
// call that reaches a connected service around that service's own tools is
// denied; a governed tool needs a passport that covers it; then the
// organisation's rules (or, while it has stored none, the seven shipped rules)
// are tried from the lowest priority up, and the first that yields true
// decides. Every failure inside a decision is a "deny" that names it.
//
// Authorize decides and appends the decision to the history: with signing
// keys, each organisation's entries form a hash chain, every entry signed with
// the organisation's passport key. A decision that cannot be recorded is a
// denial. Two server processes may share one database: the (org_id, seq)
// unique index turns a race for the next position into a retry.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "internal/gateway/cel/environment.hpp"
#include "internal/passport/scopes.hpp"
#include "internal/passport/store.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::gateway {

using domain::AuditEntry;
using domain::PolicyRule;

// What every decision is asked about.
struct AuthRequest {
  std::string OrgID;
  std::string RunID;      // empty for the manager agent
  std::string StepRunID;  // empty for the manager agent
  std::string ActorKind;  // "agent" or "manager"
  std::string ActorID;
  std::string Tool;
  std::string TargetJSON;  // raw JSON text; may be empty
  std::string PassportID;  // for governed tools
  std::string Scope;       // for governed tools; empty: the tool name stands in
};

struct Decision {
  std::string Effect;  // "allow", "ask", "deny" (a stored effect is passed on as stored)
  std::string Reason;
};

// The outcome of Authorize: the recorded entry (or, when recording failed,
// a "deny" entry with "failed to write audit log") and the write's error.
struct Authorized {
  AuditEntry Entry;
  std::optional<base::Error> Error;
  bool ok() const { return !Error; }
};

// The result of a verification of one organisation's chain.
struct ChainCheck {
  bool OK = true;
  int64_t Entries = 0;
  int64_t BrokenAt = 0;  // omitted from JSON when 0
  std::string Reason;    // omitted from JSON when empty
};
nlohmann::ordered_json ToJSON(const ChainCheck& c);

// The 64 zeros that an organisation's first entry links to.
inline constexpr const char* kGenesis = "0000000000000000000000000000000000000000000000000000000000000000";

class Authorizer : public passport::Recorder {
 public:
  Authorizer(std::shared_ptr<orm::DB> db, std::shared_ptr<cel::Environment> env);

  // Turns on the signed history over the keyring and the passport checks.
  Authorizer& WithPassports(passport::KeyringPtr keys, passport::StorePtr passports);
  Authorizer& WithIntegrations(passport::Registry* registry);

  Decision Decide(const base::Context& ctx, const AuthRequest& req);
  // What Decide would answer once `added` is stored: among the stored rules
  // after those of its priority, or, while the organisation has none, among
  // copies of the shipped rules (storing a first rule stores them too).
  // decidedBy is set to the rule that decides, when a rule does.
  Decision DecideWith(const base::Context& ctx, const AuthRequest& req, const PolicyRule& added,
                      std::optional<PolicyRule>* decidedBy = nullptr);
  Authorized Authorize(const base::Context& ctx, const AuthRequest& req);
  // Appends an entry to the organisation's history: id and time filled in
  // when empty, the time truncated to microseconds, and with keys the chain
  // fields. Errors: "read chain head: %w", "sign history entry: %w", or the
  // database's.
  base::Result<AuditEntry> Record(const base::Context& ctx, AuditEntry e) override;
  base::Result<ChainCheck> VerifyChain(const base::Context& ctx, const std::string& orgID);

  // Whether decisions are chained and signed (the server has a database).
  bool Signed() const { return keys_ != nullptr; }
  const std::shared_ptr<orm::DB>& db() const { return db_; }
  const passport::StorePtr& passports() const { return passports_; }

 private:
  Decision decide(const base::Context& ctx, const AuthRequest& req, const PolicyRule* added,
                  std::optional<PolicyRule>* decidedBy);
  std::function<void()> lock(const std::string& orgID);

  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<cel::Environment> env_;
  passport::KeyringPtr keys_;
  passport::StorePtr passports_;
  passport::Registry* integrations_ = nullptr;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

using AuthorizerPtr = std::shared_ptr<Authorizer>;

// The seven rules that judge an organisation without stored rules, in their
// fixed order (not sorted by priority), with ids "default:" + short name.
std::vector<PolicyRule> DefaultRules(const std::string& orgID);
// The text that names a rule in a reason.
std::string ruleLabel(const PolicyRule& r);
// The bytes hashed and signed for a history entry.
std::string entryBody(const AuditEntry& e);

}  // namespace murvo::gateway
