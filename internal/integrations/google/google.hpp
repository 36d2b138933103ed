#pragma once
// The server's side of Google Workspace: the OAuth connection of a person's
// Google accounts (installed-app client with PKCE), short-lived access tokens
// from the sealed refresh tokens, the Drive file picker that lets the person
// choose what the drive.file scope may open, and the seven tools agents call
// under passports.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/gateway_records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::orm {
class DB;
}
namespace murvo::passport {
class Store;
}
namespace murvo::gateway {
class Authorizer;
struct AuthRequest;
}  // namespace murvo::gateway
namespace murvo::creds {
class Sealer;
}

namespace murvo::google {

using Clock = std::function<base::Time()>;

// Google's own addresses; each can be replaced by a setting (tests point them
// at a stand-in).
inline constexpr const char* kDefaultAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kDefaultAPIBase = "https://www.googleapis.com";
inline constexpr const char* kDefaultUserinfoURL = "https://openidconnect.googleapis.com/v1/userinfo";
inline constexpr const char* kDefaultRevokeURL = "https://oauth2.googleapis.com/revoke";
inline constexpr const char* kDefaultScriptURL = "https://apis.google.com";
inline constexpr const char* kDefaultRedirectURL = "http://127.0.0.1:8110/integrations/google/callback";

// The scopes asked for, in order; the last three are Google's identifiers
// whatever API base is in use.
inline constexpr const char* kScopeDriveFile = "https://www.googleapis.com/auth/drive.file";
inline constexpr const char* kScopeCalendarEvents = "https://www.googleapis.com/auth/calendar.events";
inline constexpr const char* kScopeGmailCompose = "https://www.googleapis.com/auth/gmail.compose";
const std::vector<std::string>& Scopes();

inline constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;

struct Config {
  std::string ClientID, ClientSecret, AuthURL, TokenURL, RedirectURL, APIBase, UserinfoURL, RevokeURL;
};

// Replacements of Google's addresses; empty fields keep Google's.
struct Endpoints {
  std::string AuthURL, APIBase, UserinfoURL, RevokeURL;
};

// No configuration and no error for an empty path. Errors: "read google
// credentials: %w" and the Desktop-app text for a file of another shape.
base::Result<std::optional<Config>> LoadConfig(const std::string& path, const std::string& redirectURL,
                                               const Endpoints& endpoints = {});

// What seals refresh tokens at rest. Seal fails when it cannot seal (no key):
// the caller then stores nothing.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual std::string Open(std::string_view stored) = 0;
  virtual base::Result<std::string> Seal(std::string_view plain) = 0;
};
using SealerPtr = std::shared_ptr<Sealer>;
// The credential sealer of the server as the connector's.
SealerPtr SealerOf(std::shared_ptr<creds::Sealer> sealer);

struct Account {
  std::string Email;
  base::Time LinkedAt;
};
nlohmann::json ToJSON(const Account& a);

struct PickedFile {
  std::string ID, Name, MimeType;
  base::Time PickedAt;
};
nlohmann::json ToJSON(const PickedFile& f);

struct PickerConfig {
  std::string APIKey, AppID, PublicURL;
  // Where the page loads Google's API loader from ("/js/api.js" under it).
  std::string ScriptURL = kDefaultScriptURL;
};

// An identifier from outside: 1 to 200 of A-Z a-z 0-9 _ @ . -
bool MatchesID(std::string_view s);

extern const base::Error ErrBadState;
extern const base::Error ErrNotConnected;
extern const base::Error ErrNotOwner;
extern const base::Error ErrBadPickSession;
extern const base::Error ErrBadArgs;
// The text of a failure to seal a refresh token.
inline constexpr const char* kNotStoredSafely = "the Google connection could not be stored safely on this server";

// "google: %d %s"; the status travels beside the error.
struct APIError {
  int Status = 0;
  std::string Message;
};
base::Error MakeAPIError(int status, const std::string& message);

// The key file of the picker: trimmed text; "" and no error for an empty path.
base::Result<std::string> LoadPickerKey(const std::string& path);

// Parses the picker page's template; the server does not start when it fails.
base::Status CheckPickerPage();

// Escaping for Google's URLs: one path segment; a query component.
std::string EscapeSegment(std::string_view s);
std::string EscapeQuery(std::string_view s);

class Connector {
 public:
  Connector(std::shared_ptr<orm::DB> db, SealerPtr sealer, Config cfg);
  Connector& WithClock(Clock now);
  // An empty AppID becomes the project number in the client id.
  Connector& WithPicker(PickerConfig picker);

  bool Ready() const;
  bool PickerReady() const;
  const Config& config() const { return cfg_; }
  const PickerConfig& picker() const { return picker_; }

  base::Result<std::string> Start(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  base::Result<Account> Finish(const base::Context& ctx, const std::string& state, const std::string& code);
  std::vector<Account> List(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  std::vector<Account> ListAll(const base::Context& ctx, const std::string& orgID);
  base::Status Disconnect(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                          const std::string& email);
  base::Result<std::string> AccessToken(const base::Context& ctx, const std::string& orgID,
                                        const std::string& userID);

  // The picker.
  base::Result<std::string> StartPicker(const base::Context& ctx, const std::string& orgID,
                                        const std::string& userID);
  // The page's HTML in *out.
  base::Status PickerPage(const base::Context& ctx, std::string* out, const std::string& sessionID);
  base::Result<int> FinishPicker(const base::Context& ctx, const std::string& sessionID,
                                 const std::vector<PickedFile>& files);
  std::vector<PickedFile> Picked(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  base::Status Unpick(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                      const std::string& fileID);

  // The authorised REST call. out: JSON decoded into *json, or the whole body
  // into *text; neither: the body is discarded.
  base::Status api(const base::Context& ctx, const std::string& token, const std::string& method,
                   const std::string& url, const std::string& contentType, const std::string& body,
                   nlohmann::json* json, std::string* text = nullptr);

  struct Stored {
    std::string Email, Refresh;
    base::Time LinkedAt;
  };

 private:
  struct TokenResponse {
    std::string Access, Refresh, Scope, Error;
    int64_t ExpiresIn = 0;
  };
  struct Cached {
    std::string value;
    base::Time exp;
  };
  std::vector<Stored> stored(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  base::Result<TokenResponse> token(const base::Context& ctx, std::map<std::string, std::string> form);
  base::Result<std::string> userEmail(const base::Context& ctx, const std::string& access);
  base::Result<std::pair<std::string, std::string>> pickSession(const base::Context& ctx, const std::string& id);
  base::Result<std::string> scopedToken(const base::Context& ctx, const std::string& orgID,
                                        const std::string& userID, const std::string& scope);
  void revoke(const base::Context& ctx, const std::string& token);
  std::string open(const std::string& stored);

  std::shared_ptr<orm::DB> db_;
  SealerPtr sealer_;
  Config cfg_;
  httpclient::Client http_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, Cached> access_;
  PickerConfig picker_;
};

// ---- Tools ----

struct Def {
  std::string Name, Description;
  nlohmann::ordered_json InputSchema;
};

struct Scope {
  std::string Service, Action, Resource;
  std::string String() const;
};

std::vector<Def> Defs();
base::Result<Scope> ScopeFor(const std::string& tool, const nlohmann::json& args);
std::string Describe(const Scope& s);
std::vector<std::string> Grantable(const Scope& s);
// A header value for a mail: line ends become spaces; text beyond ASCII one
// encoded word.
std::string mimeHeader(std::string_view s);

class Gate {
 public:
  virtual ~Gate() = default;
  virtual std::pair<domain::AuditEntry, std::optional<base::Error>> Authorize(const base::Context& ctx,
                                                                              const gateway::AuthRequest& req) = 0;
  // A failed record is the caller's to log.
  virtual base::Status Record(const base::Context& ctx, domain::AuditEntry e) = 0;
};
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
  Tools(std::shared_ptr<Gate> gate, std::shared_ptr<passport::Store> store, std::shared_ptr<Connector> conn);
  // Where the history entries and passport uses that could not be written are
  // logged (none: discarded).
  Tools& WithLogger(logger::LoggerPtr log);

  Scope EffectiveScope(const std::string& passportID, const Scope& s);
  std::pair<Result, std::optional<base::Error>> Run(const base::Context& ctx, const Call& call);

  // The multipart body of a Drive upload, and its boundary.
  static std::string multipart(const std::string& boundary, const nlohmann::json& metadata,
                               const std::string& uploadType, const std::string& content);

 private:
  base::Result<std::pair<nlohmann::json, bool>> perform(const base::Context& ctx, const std::string& token,
                                                        const Call& call, const Scope& scope);
  // The call's history entry and its use of the passport: the call has been
  // answered by then, so a failure is logged and the answer stands.
  void record(const base::Context& ctx, const domain::AuditEntry& rec);
  void countUse(const base::Context& ctx, const Call& call);

  std::shared_ptr<Gate> gate_;
  std::shared_ptr<passport::Store> store_;
  std::shared_ptr<Connector> conn_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> created_;
  logger::LoggerPtr log_ = logger::Discard();
};

}  // namespace murvo::google
