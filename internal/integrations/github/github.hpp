#pragma once
// The server's side of GitHub: the GitHub App ("Fenwy Passport") that proves
// its identity with short-lived app tokens and mints installation tokens, the
// broker that gives each passport a token carrying exactly its grants, the
// scopes and tool definitions agents use, and the tool calls themselves.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/gateway_records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/jwt/jwt.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::passport {
class Store;
}
namespace murvo::orm {
class DB;
}
namespace murvo::gateway {
class Authorizer;
}

namespace murvo::github {

using Clock = std::function<base::Time()>;

// ---- App client ----

struct Config {
  std::string ClientID;
  std::string PrivateKeyPath;
  std::string BaseURL;  // empty: GitHub's public REST API
};

struct Token {
  std::string Value;
  base::Time ExpiresAt;
};

// An answer of GitHub with status 300 or above: "github: %d %s".
struct APIError {
  int Status = 0;
  std::string Message;
};
// The error value of such an answer; the call's status travels beside it.
base::Error MakeAPIError(int status, const std::string& message);

extern const base::Error ErrNotInstalled;  // "Fenwy Passport is not installed for this owner"
extern const base::Error ErrNotLinked;     // "Fenwy Passport is installed there, but not connected for you"
extern const base::Error ErrBadArgs;       // "github: bad arguments"

inline constexpr const char* kDefaultAPIURL = "https://api.github.com";
inline constexpr const char* kDefaultWebURL = "https://github.com";
inline constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// The outcome of one REST call: the status GitHub answered (0 when none came)
// and the error, if any.
struct CallResult {
  int Status = 0;
  std::optional<base::Error> Error;
  bool ok() const { return !Error; }
};

// The one REST call routine: JSON body (null: none), answer decoded into
// *answer when given and the body is not empty, answers cut at 8 MiB.
CallResult call(const base::Context& ctx, const httpclient::Client& http, const std::string& baseURL,
                const std::string& method, const std::string& path, const std::string& authorization,
                const nlohmann::json* body, nlohmann::json* answer);

class App {
 public:
  // No App (nullptr) and no error when the client id or the key path is empty.
  static base::Result<std::shared_ptr<App>> New(const Config& cfg);
  App(std::string clientID, jwt::RSAPrivateKey key, std::string baseURL);

  App& WithClock(Clock now);

  base::Result<int64_t> Installation(const base::Context& ctx, const std::string& owner, const std::string& repo);
  base::Result<Token> Mint(const base::Context& ctx, int64_t installationID, const std::vector<std::string>& repos,
                           const std::map<std::string, std::string>& permissions);
  base::Status Revoke(const base::Context& ctx, const std::string& token);
  // One call with an installation token, or (token empty) a fresh app token.
  CallResult Do(const base::Context& ctx, const std::string& method, const std::string& path,
                const std::string& token, const nlohmann::json* body, nlohmann::json* answer);

  // A new app token: "iss" the client id, "iat" now - 60 s, "exp" now + 540 s.
  base::Result<std::string> AppToken() const;

  const std::string& BaseURL() const { return baseURL_; }
  const httpclient::Client& HTTP() const { return http_; }

 private:
  std::string clientID_;
  jwt::RSAPrivateKey key_;
  std::string baseURL_;
  httpclient::Client http_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, int64_t> installations_;
};

// "~/" at the start of a path stands for the home directory.
std::string ExpandHome(const std::string& path);

// A GitHub account name: ASCII letters, digits, "-" and "_", 1 to 39 long.
bool ValidOwner(std::string_view s);
// A repository name: also ".", 1 to 100 long, never "." or "..".
bool ValidRepoName(std::string_view s);
// A URL path segment: letters, digits and -_.~$&+:=@ stay, the rest is %XX.
std::string EscapeSegment(std::string_view s);
// A query component: blank as "+", all but letters, digits and -_.~ as %XX.
std::string EscapeQuery(std::string_view s);

// ---- Scopes and grants ----

struct Scope {
  std::string Action, Owner, Repo;
  int64_t Number = 0;
  std::string Branch;
  std::string String() const;
};

struct Grant {
  std::string Owner;
  std::vector<std::string> Repos;  // empty: every repository of the installation
  std::map<std::string, std::string> Permissions;
};

std::optional<Scope> ParseScope(std::string_view text);
std::vector<Grant> Grants(const std::vector<std::string>& allowed);

// ---- Token broker ----

// Whether a person linked an installation (the links of the connection).
class LinkCheck {
 public:
  virtual ~LinkCheck() = default;
  virtual bool Linked(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                      int64_t installationID) = 0;
};

class Broker {
 public:
  explicit Broker(std::shared_ptr<App> app);
  Broker& WithLinks(std::shared_ptr<LinkCheck> links);
  Broker& WithClock(Clock now);
  // Revokes a passport's tokens whenever the store ends the passport.
  void Watch(passport::Store& store);

  base::Result<std::string> TokenFor(const base::Context& ctx, const domain::Passport& p, const std::string& owner,
                                     const std::string& repo);
  void RevokeFor(const base::Context& ctx, const std::string& passportID);

  const std::shared_ptr<App>& app() const { return app_; }

 private:
  std::shared_ptr<App> app_;
  std::shared_ptr<LinkCheck> links_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, Token> tokens_;
};

// ---- Connection (links of people to installations) ----

// One linked installation, as stored and as the API shows it.
struct Installation {
  int64_t ID = 0;           // "id"
  std::string Account;      // "account"
  std::string Type;         // "type"
  std::string Selection;    // "selection"
  int64_t Repos = 0;        // "repos"
  base::Time LinkedAt;      // "linked_at"
};
nlohmann::json ToJSON(const Installation& i);

extern const base::Error ErrBadState;  // "this GitHub connection link has expired or was already used; ..."
extern const base::Error ErrNotYours;  // "the GitHub account that signed in cannot manage this installation"
extern const base::Error ErrNotOwner;  // "this GitHub connection belongs to someone else"
// An install finished by another person or browser than the one that started it.
extern const base::Error ErrNotStarter;

class Links : public LinkCheck {
 public:
  Links(std::shared_ptr<orm::DB> db, std::shared_ptr<App> app, std::string clientID, std::string clientSecret,
        std::string webBase);
  Links& WithClock(Clock now);
  // On a server that browsers reach from anywhere (api, worker), an install
  // is finished only by the browser that started it (the binding of the
  // start, kept in a cookie) or by the starting person's own session. A
  // local server, whose callback only its own machine's browser reaches,
  // lets its callback finish any state it started.
  Links& WithBrowserBinding(bool on);

  // A database, an App and a client secret are present.
  bool Ready() const;
  struct Started {
    std::string State, InstallURL;
    std::string Bind;  // the secret the starting browser presents at the callback
  };
  // Who finishes an install: a signed-in session (organisation and user) or
  // a browser presenting the binding of the start. Empty: nobody in
  // particular, which a server with browser binding refuses.
  struct Finisher {
    std::string OrgID, UserID, Bind;
  };
  base::Result<Started> Start(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  struct Finished {
    Installation Inst;
    std::string OrgID;  // whenever the pending install could be read
    std::optional<base::Error> Error;
  };
  Finished Finish(const base::Context& ctx, const std::string& state, const std::string& code, int64_t installationID,
                  const Finisher& by = {});
  std::vector<Installation> List(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  std::vector<Installation> ListAll(const base::Context& ctx, const std::string& orgID);
  bool Linked(const base::Context& ctx, const std::string& orgID, const std::string& userID,
              int64_t installationID) override;
  base::Status Unlink(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                      int64_t installationID);

 private:
  base::Result<std::string> exchange(const base::Context& ctx, const std::string& code);
  int64_t repoCount(const base::Context& ctx, int64_t installationID);

  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<App> app_;
  std::string clientID_, clientSecret_, webBase_;
  httpclient::Client http_;
  Clock now_;
  bool bindBrowser_ = false;
};

// ---- Tool definitions and call scopes ----

struct Def {
  std::string Name, Description;
  nlohmann::ordered_json InputSchema;
  bool ReadOnly = false;
};

inline constexpr const char* kAgentBranchPrefix = "fenwy/";

std::vector<Def> Defs();
base::Result<Scope> ScopeFor(const std::string& tool, const nlohmann::json& args);
std::string Describe(const Scope& s);
std::vector<std::string> Grantable(const Scope& s);

// A text argument: a string, trimmed; anything else reads as empty.
std::string TextArg(const nlohmann::json& args, const std::string& name);
// "number": a JSON number with its fraction dropped; anything else reads as 0.
int64_t NumberArg(const nlohmann::json& args, const std::string& name);

// ---- Tool calls ----

// The policy decision and the signed history the calls go through.
class Gate {
 public:
  virtual ~Gate() = default;
  // The recorded decision entry, and the error when it could not be made.
  virtual std::pair<domain::AuditEntry, std::optional<base::Error>> Authorize(
      const base::Context& ctx, const domain::AuditEntry& request, const std::string& scope) = 0;
  // A failed record is the caller's to log.
  virtual base::Status Record(const base::Context& ctx, domain::AuditEntry e) = 0;
};

// The gateway's policy decision point as the tools' gate.
std::shared_ptr<Gate> GateOf(std::shared_ptr<gateway::Authorizer> authorizer);

struct Call {
  std::string OrgID, AgentID, PassportID, RunID, StepRunID, Tool;
  nlohmann::json Args;
};

struct Result {
  std::string Decision, Reason, Scope;
  nlohmann::json Data;
  bool Untrusted = false;
};

class Tools {
 public:
  Tools(std::shared_ptr<Gate> gate, std::shared_ptr<passport::Store> store, std::shared_ptr<Broker> broker);
  // Where the history entries and passport uses that could not be written are
  // logged (none: discarded).
  Tools& WithLogger(logger::LoggerPtr log);

  // The result, and the error beside it: a refusal of the policy is a result
  // without an error; failures carry both.
  std::pair<Result, std::optional<base::Error>> Run(const base::Context& ctx, const Call& call);

 private:
  CallResult api(const base::Context& ctx, const std::string& token, const std::string& method, const std::string& path,
                 const nlohmann::json* body, nlohmann::json* answer);
  base::Result<std::pair<nlohmann::json, bool>> perform(const base::Context& ctx, const std::string& token,
                                                        const std::string& tool, const Scope& scope,
                                                        const nlohmann::json& args);
  std::pair<Result, std::optional<base::Error>> failed(const base::Context& ctx, const Call& call, Result r,
                                                       const base::Error& err);
  // The call's history entry and its use of the passport: the call has been
  // answered by then, so a failure is logged and the answer stands.
  void record(const base::Context& ctx, const domain::AuditEntry& rec);
  void countUse(const base::Context& ctx, const Call& call);

  std::shared_ptr<Gate> gate_;
  std::shared_ptr<passport::Store> store_;
  std::shared_ptr<Broker> broker_;
  std::string baseURL_;
  httpclient::Client http_;
  logger::LoggerPtr log_ = logger::Discard();
};

}  // namespace murvo::github
