#pragma once
// Passports: short-lived, signed grants of scopes on one connected service to
// one agent, usually for one step of a run. A passport is asked for ("ask"),
// approved ("active") or rejected by its owner, and ends "completed",
// "rejected" or "expired"; ending it ends its handed-down descendants too.
// Every change is recorded in the organisation's signed decision history
// through the Recorder, and every ended passport is handed to the end hooks.
//
// The Keyring holds one Ed25519 signing key per organisation; it signs
// passports and the decision history. Each seed is kept in the settings,
// always sealed: without a sealer, or when the stored seed cannot be opened,
// there is no key and nothing is signed.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/creds/sealer.hpp"
#include "internal/domain/records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::passport {

using domain::AuditEntry;
using domain::Passport;

extern const base::Error ErrNotFound;    // "no such passport"
extern const base::Error ErrNotAsking;   // "passport is not waiting for a decision"
extern const base::Error ErrNotActive;   // "passport is not active"
extern const base::Error ErrNotAsked;    // "a granted scope was not asked for"
extern const base::Error ErrWiderChild;  // "a handed-down passport may only narrow its parent"

// The setting that holds an organisation's sealed signing seed.
inline constexpr const char* kSigningKeySetting = "passport_signing_key";

class Keyring {
 public:
  Keyring(std::shared_ptr<orm::DB> db, creds::SealerPtr sealer);
  ~Keyring();

  // The organisation's private key (32-byte seed and 32-byte public key),
  // made and stored on first use. Errors: "make signing key: %w",
  // "store signing key: %w", "read signing key: %w", "passport signing key is
  // unreadable on this machine", and without a sealer "passport signing keys
  // need a sealer on this server".
  base::Result<std::string> Key(const base::Context& ctx, const std::string& orgID);
  // The Ed25519 signature of data, in standard padded base64.
  base::Result<std::string> Sign(const base::Context& ctx, const std::string& orgID, std::string_view data);
  // True only for valid base64 of a signature that verifies under the organisation's key.
  bool Verify(const base::Context& ctx, const std::string& orgID, std::string_view data, std::string_view sig);

 private:
  struct Loaded;
  base::Result<std::shared_ptr<Loaded>> load(const base::Context& ctx, const std::string& orgID);

  std::shared_ptr<orm::DB> db_;
  creds::SealerPtr sealer_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Loaded>> keys_;
};

using KeyringPtr = std::shared_ptr<Keyring>;

// Where passport events go: the policy decision point appends them to the
// signed history, filling in id, time and chain fields.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual base::Result<AuditEntry> Record(const base::Context& ctx, AuditEntry e) = 0;
};

// What an asker gives Ask.
struct Request {
  std::string OrgID, OwnerID, AgentID, AgentName, TaskID, RunID, StepRunID, TaskTitle, Step, ParentID, Kind;
  std::vector<std::string> Wants, Scopes;
  std::string Flag;
  int64_t CapSteps = 0, CapTokens = 0;
  double CapSpend = 0;
  int64_t Minutes = 0;
};

// The answer of Check.
struct Decision {
  std::string Effect;  // "allow", "deny", "ask"
  std::string Reason;
};

using EndHook = std::function<void(const base::Context&, const Passport&)>;

class Store {
 public:
  Store(std::shared_ptr<orm::DB> db, KeyringPtr keys, std::function<base::Time()> now);

  Store& WithRecorder(Recorder* rec);
  Store& OnEnd(EndHook hook);

  base::Result<Passport> Ask(const base::Context& ctx, const Request& r);
  base::Result<Passport> Approve(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                 const std::string& userID, const std::vector<std::string>& selected);
  base::Result<Passport> Reject(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                const std::string& userID);
  base::Result<Passport> Revoke(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                const std::string& userID);
  base::Result<Passport> Complete(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                  const std::string& userID, const std::string& outcome);
  // Ends the active passports past their expiry; answers how many it found.
  base::Result<int64_t> ExpireDue(const base::Context& ctx);
  Decision Check(const base::Context& ctx, const std::string& orgID, const std::string& id,
                 const std::string& agentID, const std::string& scope);
  std::vector<Passport> ActiveFor(const base::Context& ctx, const std::string& orgID, const std::string& stepRunID,
                                  const std::string& agentID);
  base::Status LinkAsk(const base::Context& ctx, const std::string& orgID, const std::string& id,
                       const std::string& askID);
  base::Status Use(const base::Context& ctx, const std::string& orgID, const std::string& id, int64_t steps,
                   double spend);
  base::Result<Passport> Get(const base::Context& ctx, const std::string& orgID, const std::string& id);
  // Newest first; 200 when limit is 0 or less.
  base::Result<std::vector<Passport>> List(const base::Context& ctx, const std::string& orgID, int64_t limit);

 private:
  base::Result<Passport> finish(const base::Context& ctx, const std::string& orgID, const std::string& id,
                                const std::string& userID, const std::string& status, const std::string& outcome,
                                const std::string& childOutcome, const std::string& tool);
  base::Status end(const base::Context& ctx, Passport& p, const std::string& status, const std::string& outcome);
  void record(const base::Context& ctx, const Passport& p, const std::string& actorKind, const std::string& actorID,
              const std::string& tool, const std::string& decision, const std::string& reason);

  std::shared_ptr<orm::DB> db_;
  KeyringPtr keys_;
  Recorder* rec_ = nullptr;
  std::function<base::Time()> now_;
  std::vector<EndHook> onEnd_;
};

using StorePtr = std::shared_ptr<Store>;

// The bytes signed for a passport.
std::string SignedBody(const Passport& p);
// A stored JSON list of texts; nullopt when it does not parse.
std::optional<std::vector<std::string>> DecodeList(const std::string& text);

}  // namespace murvo::passport
