#pragma once
// Step tokens: short-lived HS256 JWTs that name the organisation, run and
// step attempt they were minted for. The run engine mints one per step
// attempt; the gateway routes accept nothing else. They are never stored and
// simply expire.
//
// Refusals are 401 {"error": text}, written so that they reach the step runner
// unchanged (the gateway group is exempt from the error rewrite).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/web/web.hpp"

namespace murvo::middleware {

struct StepClaims {
  std::string OrgID;      // "org_id"
  std::string RunID;      // "run_id"
  std::string StepRunID;  // "step_run_id"
  // Registered claims, each left out of the token when empty; only
  // ExpiresAt and IssuedAt are ever set by GenerateStepToken.
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud"
  base::Time ExpiresAt;               // "exp"
  base::Time NotBefore;               // "nbf"
  base::Time IssuedAt;                // "iat"
  std::string ID;                     // "jti"
};

// The compact token; "exp" is now plus ttl and "iat" now, both cut to whole
// seconds. The only failure is the signer's (an empty secret, for instance).
base::Result<std::string> GenerateStepToken(const std::string& secret, const std::string& orgID,
                                            const std::string& runID, const std::string& stepRunID,
                                            std::chrono::nanoseconds ttl);
// The same with an explicit minting time (tests, and callers with a clock of their own).
base::Result<std::string> GenerateStepTokenAt(const std::string& secret, const std::string& orgID,
                                              const std::string& runID, const std::string& stepRunID,
                                              std::chrono::nanoseconds ttl, base::Time now);

// Guards the gateway group: a valid step token leaves its claims in the local
// "stepClaims". A token must carry "exp". now: the clock (empty: the system clock).
web::Handler StepTokenAuth(std::string secret, std::function<base::Time()> now = {});

// The claims of the request's step token; nullptr when it carried none.
const StepClaims* GetStepClaims(const web::Ctx& c);

}  // namespace murvo::middleware
