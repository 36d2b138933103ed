/*
 * Hands a running step its model key and gateway token, renewing each one when its remaining life
 * falls to kRenewWindow. One mutex guards both, and renewal stops once the step reaches its
 * maximum runtime. A replaced key is revoked on a background thread that the destructor joins. The
 * free functions at the end recognise authentication errors and reword them for the reader.
 */
#include "internal/dispatch/credentials.hpp"

#include <fmt/format.h>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/step_token.hpp"

namespace murvo::dispatch {

using base::Fail;

namespace {

// Rounds to the nearest second before formatting, so 61.6 s is shown as 62 s.
std::string Seconds(std::chrono::nanoseconds d) {
  return base::FormatDuration(std::chrono::duration_cast<base::Duration>(std::chrono::round<std::chrono::seconds>(d)));
}

}  // namespace

// The deadline counts from the step's start, not from the creation of this object.
stepCredentials::stepCredentials(Options o) : o_(std::move(o)) {
  if (!o_.logger) o_.logger = logger::Discard();
  deadline_ = o_.startedAt.Add(o_.maxRuntime);
}

// The threads are moved out under the lock and joined after it is released; destruction waits for
// every pending revocation.
stepCredentials::~stepCredentials() {
  std::vector<std::jthread> pending;
  {
    std::lock_guard g(mu_);
    pending.swap(revocations_);
  }
  // jthreads join as they go.
}

// Reaching the deadline exactly counts as past it, and a maxRuntime of zero or less means no
// limit. Callers hold mu_.
base::Status stepCredentials::checkDeadline() {
  if (o_.maxRuntime.count() > 0 && !now().Before(deadline_)) {
    return base::Failf(
        "this step has been running for {}, which is the maximum allowed; it was stopped rather than failing to "
        "authenticate",
        base::FormatDuration(o_.maxRuntime));
  }
  return base::Ok();
}

base::Result<std::string> stepCredentials::ModelKey(const base::Context& ctx) {
  // Held for the whole renewal, so concurrent calls near expiry wait for one
  // new key instead of minting several.
  std::lock_guard g(mu_);
  // Without a key service the configured key is returned whatever its expiry.
  if (!o_.keys) return o_.key;
  if (o_.keyExpiry.Sub(now()) > kRenewWindow) return o_.key;
  if (auto st = checkDeadline(); !st) return Fail(st.error());
  if (o_.checkCloud) {
    if (auto st = o_.checkCloud(ctx); !st) {
      o_.logger->Warn("refusing to renew the step key", {{"error", st.error()}, {"step_run_id", o_.stepRun.ID}});
      return Fail(st.error());
    }
  }
  auto minted = o_.keys->MintForStep(ctx, o_.stepRun, o_.step, o_.userID, o_.orgID, o_.ttl);
  if (!minted) {
    o_.logger->Warn("step key not renewed", {{"error", minted.error()}, {"step_run_id", o_.stepRun.ID}});
    // The old key serves until it expires.
    if (!o_.key.empty() && now().Before(o_.keyExpiry)) return o_.key;
    return Fail(base::Wrap(minted.error(), "renew step key"));
  }
  // Saved before the fields are overwritten, since the revocation below needs the old id.
  std::string old = o_.keyID;
  o_.key = minted->Key;
  o_.keyID = minted->ID;
  o_.keyExpiry = minted->ExpiresAt;
  if (o_.db) {
    // The new key already exists, so it is recorded even if ctx has ended; a failed write is
    // logged and the key is still used.
    if (auto n = o_.db->UpdateColumns<domain::StepRun>(
            base::WithoutCancel(ctx), {{"key_id", o_.keyID}, {"key_expires_at", o_.keyExpiry}}, "WHERE id = ?",
            {o_.stepRun.ID});
        !n) {
      o_.logger->Warn("renewed step key not recorded", {{"error", n.error()}, {"step_run_id", o_.stepRun.ID}});
    }
  }
  o_.logger->Info("renewed step key",
                  {{"step_run_id", o_.stepRun.ID}, {"expires_at", base::FormatRFC3339(o_.keyExpiry)}});
  if (!old.empty()) {
    // Captures copies and an uncancelled context, so the caller does not wait for the revocation
    // and the end of its context does not stop it.
    revocations_.emplace_back([keys = o_.keys, log = o_.logger, old, ctx = base::WithoutCancel(ctx)] {
      if (auto st = keys->Revoke(ctx, old); !st) {
        log->Warn("previous step key not revoked", {{"error", st.error()}, {"key_id", old}});
      }
    });
  }
  return o_.key;
}

base::Result<std::string> stepCredentials::GatewayToken() {
  std::lock_guard g(mu_);
  if (o_.tokenExp.Sub(now()) > kRenewWindow) return o_.token;
  if (auto st = checkDeadline(); !st) return Fail(st.error());
  auto t = middleware::GenerateStepTokenAt(o_.secret, o_.orgID, o_.runID, o_.stepRun.ID, o_.ttl, now());
  if (!t) return Fail(base::Wrap(t.error(), "renew step token"));
  o_.token = *t;
  o_.tokenExp = now().Add(o_.ttl);
  return o_.token;
}

std::string stepCredentials::currentKeyID() {
  std::lock_guard g(mu_);
  return o_.keyID;
}

// Matches on lower-cased message text, so "Unauthorized" counts; a success status is never a
// failure.
bool credentialFailure(const base::Status& err) {
  if (err) return false;
  auto text = base::ToLower(err.error().What());
  for (std::string_view phrase : {"invalid or expired api key", "invalid api key", "unauthorized"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Other errors pass through unchanged. With a 30 minute limit, a rejection after 10 minutes is
// reported as a fault, and one after 30 or more as the step having been stopped.
base::Error explainCredentialFailure(const base::Error& err, base::Time startedAt, std::chrono::nanoseconds maxRuntime,
                                     base::Time now) {
  if (!credentialFailure(base::Fail(err))) return err;
  auto ran = now.Sub(startedAt);
  if (maxRuntime.count() <= 0 || ran < maxRuntime) {
    return base::Wrapf(err,
                       "the model service rejected this step's credential after {}; the credential is renewed "
                       "automatically, so this is a fault rather than an expiry: {}",
                       Seconds(ran), err.What());
  }
  return base::Errorf(
      "this step ran for {}, past the {} limit, and was stopped (reported by the model service as an expired "
      "credential)",
      Seconds(ran), base::FormatDuration(maxRuntime));
}

}  // namespace murvo::dispatch
