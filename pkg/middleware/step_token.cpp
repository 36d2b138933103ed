/*
 * Mints step tokens and guards routes with them. Minting puts the ids and two whole-second times
 * into ordered claims and signs them. The guard takes a request through the header, the scheme,
 * jwt::Parse, the presence of "exp" and the types of the claims; the first check that fails
 * answers 401 and the handler returns without calling Next. Claims that pass are stored in the
 * request's local, where GetStepClaims finds them.
 */
#include "pkg/middleware/step_token.hpp"

#include <cmath>

#include "pkg/base/result.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/middleware/bearer.hpp"

namespace murvo::middleware {
namespace {

using nlohmann::json;

void refuseStep(web::Ctx& c, const char* text) { c.Status(401).JSON(nlohmann::ordered_json{{"error", text}}); }

// Floor rounds towards the earlier second even before 1970: half a second before the epoch gives
// -1, where a duration_cast would give 0.
int64_t wholeSeconds(const base::Time& t) {
  return std::chrono::floor<std::chrono::seconds>(t.point().time_since_epoch()).count();
}

// Reads the claims as a typed record would: a member of the wrong type makes
// the token invalid.
std::optional<StepClaims> decodeClaims(const json& j) {
  StepClaims sc;
  // An absent or null member passes and leaves the field at its default; only a present value of
  // another type fails.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto date = [&](const char* key, base::Time& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    double v = it->get<double>();
    if (!std::isfinite(v)) return false;
    // A fraction is dropped: 1800000000.9 is read as 1800000000.
    out = base::Time::FromUnix(int64_t(std::trunc(v)));
    return true;
  };
  if (!text("org_id", sc.OrgID) || !text("run_id", sc.RunID) || !text("step_run_id", sc.StepRunID) ||
      !text("iss", sc.Issuer) || !text("sub", sc.Subject) || !text("jti", sc.ID) ||
      !date("exp", sc.ExpiresAt) || !date("nbf", sc.NotBefore) || !date("iat", sc.IssuedAt)) {
    return std::nullopt;
  }
  // One string and a list of strings both end up in the vector; a single member that is not a
  // string refuses the whole token.
  if (auto aud = j.find("aud"); aud != j.end() && !aud->is_null()) {
    if (aud->is_string()) {
      sc.Audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (!a.is_string()) return std::nullopt;
        sc.Audience.push_back(a.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
  }
  return sc;
}

}  // namespace

base::Result<std::string> GenerateStepTokenAt(const std::string& secret, const std::string& orgID,
                                              const std::string& runID, const std::string& stepRunID,
                                              std::chrono::nanoseconds ttl, base::Time now) {
  // The ttl is added before the cut: minted at 10.7 s with a ttl of 1.5 s, "exp" is 12 and "iat"
  // 10. The ordered object keeps the members in this order in the signed text.
  nlohmann::ordered_json claims = {
      {"org_id", orgID},
      {"run_id", runID},
      {"step_run_id", stepRunID},
      {"exp", wholeSeconds(now.Add(ttl))},
      {"iat", wholeSeconds(now)},
  };
  return jwt::SignHMAC("HS256", claims, secret);
}

base::Result<std::string> GenerateStepToken(const std::string& secret, const std::string& orgID,
                                            const std::string& runID, const std::string& stepRunID,
                                            std::chrono::nanoseconds ttl) {
  return GenerateStepTokenAt(secret, orgID, runID, stepRunID, ttl, base::Time::Now());
}

web::Handler StepTokenAuth(std::string secret, std::function<base::Time()> now) {
  // Calling an empty std::function throws, so the default is settled once, before any request.
  if (!now) now = base::Time::Now;
  return [secret = std::move(secret), now = std::move(now)](web::Ctx& c) {
    const std::string auth = c.Get("Authorization");
    if (auth.empty()) return refuseStep(c, "missing authorization header");
    auto credentials = BearerCredentials(auth);
    if (!credentials) return refuseStep(c, "invalid authorization format");
    // The token's own header names its method, so the key is handed out for these three HMAC
    // methods only. Tokens are minted with HS256, but HS384 and HS512 made with the same secret
    // pass too.
    auto keyfunc = [&secret](const jwt::Token& t) -> base::Result<jwt::Key> {
      const std::string alg = t.Alg();
      if (alg != "HS256" && alg != "HS384" && alg != "HS512") return base::Fail(base::Error("unexpected signing method"));
      return jwt::Key(jwt::HMACKey{secret});
    };
    jwt::ParseOptions opts;
    opts.Now = now();
    auto parsed = jwt::Parse(*credentials, keyfunc, opts);
    if (!parsed) return refuseStep(c, "invalid step token");
    // Every token this server mints expires; one without "exp" would work for ever.
    if (auto exp = parsed->Claims.find("exp"); exp == parsed->Claims.end() || !exp->is_number()) {
      return refuseStep(c, "invalid step token");
    }
    auto claims = decodeClaims(parsed->Claims);
    if (!claims) return refuseStep(c, "invalid step token");
    // Stored before Next, because the handlers behind this one read it during that call. The name
    // and the type must stay those that GetStepClaims asks for.
    c.Locals("stepClaims", std::move(*claims));
    c.Next();
  };
}

const StepClaims* GetStepClaims(const web::Ctx& c) { return c.LocalAs<StepClaims>("stepClaims"); }

}  // namespace murvo::middleware
