#pragma once
// The two short-lived credentials of one step attempt: the scoped model key
// its model calls present to the router, and the step token its tool calls
// present to the gateway. Either is renewed on demand when less than five
// minutes of it remain, and no longer once the step has run for its maximum
// runtime, so a long step keeps working while a runaway step is stopped by
// its own credentials running out.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/records.hpp"
#include "internal/quendel/quendel.hpp"
#include "internal/runnerctl/runnerctl.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::dispatch {

// Renewal starts when this much or less of a credential is left.
inline constexpr std::chrono::minutes kRenewWindow{5};

class stepCredentials : public runnerctl::Credentials {
 public:
  struct Options {
    std::shared_ptr<orm::DB> db;
    quendel::ClientPtr keys;  // null: no key service
    logger::LoggerPtr logger;
    domain::StepRun stepRun;  // the attempt as prepared; its id is the key's subject
    domain::Step step;        // its token budget is each key's budget
    std::string userID, orgID, runID;
    std::function<base::Status(const base::Context&)> checkCloud;  // before each key renewal; may be empty
    std::string secret;                                            // the step-token secret
    std::chrono::nanoseconds ttl{0};
    std::chrono::nanoseconds maxRuntime{0};  // 0 or less: no deadline
    base::Time startedAt;
    // The key and token made at the start of the attempt.
    std::string key, keyID;
    base::Time keyExpiry;
    std::string token;
    base::Time tokenExp;
    std::function<base::Time()> now;  // tests; the system clock when empty
  };
  explicit stepCredentials(Options o);
  // Waits for revocations of replaced keys still under way.
  ~stepCredentials() override;

  base::Result<std::string> GatewayToken() override;
  base::Result<std::string> ModelKey(const base::Context& ctx) override;
  // The id of the key in use; revoked when the attempt ends.
  std::string currentKeyID();
  base::Status checkDeadline();

 private:
  base::Time now() const { return o_.now ? o_.now() : base::Time::Now(); }

  Options o_;
  base::Time deadline_;
  std::mutex mu_;
  std::vector<std::jthread> revocations_;
};

// Whether a failure reads as the model service refusing a credential.
bool credentialFailure(const base::Status& err);
// The failure in words that say whether the step simply ran too long or
// something is wrong; other failures unchanged.
base::Error explainCredentialFailure(const base::Error& err, base::Time startedAt, std::chrono::nanoseconds maxRuntime,
                                     base::Time now = base::Time::Now());

}  // namespace murvo::dispatch
