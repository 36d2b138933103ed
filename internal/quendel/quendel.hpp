#pragma once
// Client of the key service, which mints short-lived model keys scoped to one
// purpose and subject and billed to the person and organisation behind the
// work. Every model call of the server runs under such a key when the service
// is configured: a planning key per one-shot call, a manager key per chat
// turn, a step key per step run.
//
// The client speaks to the service's internal routes with the service token,
// or to its user routes with the bearer token of the person the work is for
// (from the request context, the signed-in session, or a fallback carried by
// background work).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::quendel {

// The current bearer token of the signed-in person ("" when none).
class UserTokenSource {
 public:
  virtual ~UserTokenSource() = default;
  virtual std::string Token() const = 0;
};

// A UserTokenSource over a function, for wiring a session that is not itself
// a UserTokenSource.
class TokenFunc : public UserTokenSource {
 public:
  explicit TokenFunc(std::function<std::string()> fn) : fn_(std::move(fn)) {}
  std::string Token() const override { return fn_ ? fn_() : ""; }

 private:
  std::function<std::string()> fn_;
};

struct MintOptions {
  std::string Purpose;
  std::string SubjectID;
  std::string UserID;
  std::string OrgID;
  int64_t TokenBudget = 0;
  bool UnlimitedTokens = false;
  std::chrono::nanoseconds TTL{0};
};

struct MintedKey {
  std::string ID;
  std::string Key;  // the bearer key for the model router; never log it
  int64_t TokenBudget = 0;
  base::Time ExpiresAt;
};

struct KeyStatus {
  bool Usable = false;
  std::string Reason;
};

struct CloudModel {
  std::string ID;
  std::string Name;
  std::string ModelID;
  std::string Provider;
  std::string Category;
  std::vector<std::string> Caps;
  int64_t ContextWindow = 0;
  int64_t MaxOutput = 0;
  double InputPrice = 0;
  double OutputPrice = 0;
};
// {"id", "name", "model_id", "provider_name", "category", "capabilities",
//  "context_window", "max_output_tokens", "input_price_per_million",
//  "output_price_per_million"}
void to_json(nlohmann::json& j, const CloudModel& m);

// Budgets and lifetimes of the preset keys.
inline constexpr int64_t kPlanningTokenBudget = 50000;
inline constexpr std::chrono::minutes kPlanningTTL{5};
inline constexpr std::chrono::minutes kManagerTTL{30};

// The placeholder key handed out when neither a service token nor a person's
// token is at hand (a development set-up without the key service's
// credentials). Settings: MURVO_PLACEHOLDER_KEY_ID, MURVO_PLACEHOLDER_KEY.
struct Placeholder {
  std::string ID = "irvy-owq-uu";
  std::string Key = "stub-tok-val";
};
Placeholder PlaceholderFromEnv();

class Client {
 public:
  // baseURL loses its trailing "/" characters and then one trailing "/api/v1".
  Client(std::string base_url, std::string service_token);

  // Sets the source of the signed-in person's token (ignored when null).
  Client& WithUserTokens(std::shared_ptr<const UserTokenSource> source);
  Client& WithPlaceholder(Placeholder p);
  // Test seam: the HTTP client (its time-out included).
  Client& WithHTTP(httpclient::Options opts);

  bool Configured() const { return !base_url_.empty(); }
  // A base URL and either a service token or a person's token from the source.
  bool Enabled() const;

  base::Result<MintedKey> Mint(const base::Context& ctx, const MintOptions& opts) const;

  // A key for one step run: its budget is the step's, its lifetime the hard cap.
  template <typename StepRun, typename Step>
  base::Result<MintedKey> MintForStep(const base::Context& ctx, const StepRun& run, const Step& step,
                                      const std::string& user_id, const std::string& org_id,
                                      std::chrono::nanoseconds hard_cap) const {
    return Mint(ctx, {.Purpose = "step",
                      .SubjectID = run.ID,
                      .UserID = user_id,
                      .OrgID = org_id,
                      .TokenBudget = static_cast<int64_t>(step.TokenBudget),
                      .TTL = hard_cap});
  }
  base::Result<MintedKey> MintForPlanning(const base::Context& ctx, const std::string& subject_id,
                                          const std::string& user_id, const std::string& org_id) const;
  base::Result<MintedKey> MintForManager(const base::Context& ctx, const std::string& subject_id,
                                         const std::string& user_id, const std::string& org_id) const;

  base::Result<KeyStatus> Status(const base::Context& ctx, const std::string& key_id) const;
  base::Status Revoke(const base::Context& ctx, const std::string& key_id) const;
  base::Result<std::vector<CloudModel>> ListCloudModels(const base::Context& ctx, const std::string& user_token) const;

  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string BearerFor(const base::Context& ctx) const;

  std::string base_url_;
  std::string token_;
  std::shared_ptr<const UserTokenSource> users_;
  Placeholder placeholder_;
  httpclient::Client http_;
};

using ClientPtr = std::shared_ptr<Client>;
ClientPtr NewClient(std::string base_url, std::string service_token);

// The caller's bearer token for the key service, put into a request context by
// handlers that act for the caller. It wins over the session's token, even
// when empty.
base::Context WithUserToken(const base::Context& ctx, std::string token);
// A token used only when neither the context nor the session has one: set by
// background work that outlives the request of the person it acts for.
base::Context WithFallbackUserToken(const base::Context& ctx, std::string token);
// The token put there by WithUserToken, or null when the context carries none.
// Other clients of the maker's services read it too, so that a request of the
// user API acts in its own caller's name towards all of them.
const std::string* RequestUserToken(const base::Context& ctx);

}  // namespace murvo::quendel
