/*
 * Keeps one installation token per passport and owner. TokenFor answers from the cache or goes
 * through grants, installation, link check and mint, in that order, and stores the result.
 * RevokeFor, which Watch ties to the end of a passport, removes the passport's entries and gives
 * the tokens back to GitHub. The mutex guards the token map and is not held during requests.
 */
#include "internal/integrations/github/github.hpp"
#include "internal/passport/scopes.hpp"
#include "internal/passport/store.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::github {

namespace {
constexpr auto kReuseMargin = std::chrono::seconds(120);

// One element that is not a string voids the whole list, so a damaged record grants nothing
// instead of a part.
std::vector<std::string> allowedOf(const domain::Passport& p) {
  auto parsed = nlohmann::json::parse(p.AllowedJSON, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed)
    if (v.is_string()) out.push_back(v.get<std::string>());
    else return {};
  return out;
}
}  // namespace

Broker::Broker(std::shared_ptr<App> app) : app_(std::move(app)), now_([] { return base::Time::Now(); }) {}

Broker& Broker::WithLinks(std::shared_ptr<LinkCheck> links) {
  links_ = std::move(links);
  return *this;
}

Broker& Broker::WithClock(Clock now) {
  now_ = std::move(now);
  return *this;
}

void Broker::Watch(passport::Store& store) {
  // The callback keeps a bare pointer to this broker, which must therefore live as long as the
  // store can call it.
  store.OnEnd([this](const base::Context& ctx, const domain::Passport& p) { RevokeFor(ctx, p.ID); });
}

base::Result<std::string> Broker::TokenFor(const base::Context& ctx, const domain::Passport& p,
                                           const std::string& owner, const std::string& repo) {
  std::string key = p.ID + "|" + base::ToLower(owner);
  {
    std::lock_guard lock(mu_);
    if (auto it = tokens_.find(key); it != tokens_.end() && it->second.ExpiresAt.Sub(now_()) > kReuseMargin)
      return it->second.Value;
  }
  const Grant* grant = nullptr;
  // grant points into this vector, so the vector has to stay alive until the mint is done.
  auto grants = Grants(allowedOf(p));
  std::string lowOwner = base::ToLower(owner);
  for (const auto& g : grants)
    if (base::ToLower(g.Owner) == lowOwner) {
      grant = &g;
      break;
    }
  if (!grant) return base::Failf("passport {} grants nothing on {}", p.ID, owner);
  auto inst = app_->Installation(ctx, owner, repo);
  if (!inst) return base::Fail(inst.error());
  if (links_ && !links_->Linked(ctx, p.OrgID, p.OwnerID, *inst)) return base::Fail(ErrNotLinked);
  auto minted = app_->Mint(ctx, *inst, grant->Repos, grant->Permissions);
  if (!minted) return base::Fail(base::Wrap(minted.error(), "mint github token"));
  Token t = *minted;
  // Only the cached copy is shortened, so reuse stops 120 seconds before the passport ends;
  // GitHub's own expiry is unchanged.
  if (p.ExpiresAt && !p.ExpiresAt->IsZero() && t.ExpiresAt.After(*p.ExpiresAt)) t.ExpiresAt = *p.ExpiresAt;
  std::lock_guard lock(mu_);
  tokens_[key] = t;
  return t.Value;
}

void Broker::RevokeFor(const base::Context& ctx, const std::string& passportID) {
  std::vector<std::string> values;
  {
    std::lock_guard lock(mu_);
    // The separator keeps "pp1" from also matching the keys of "pp10".
    std::string prefix = passportID + "|";
    for (auto it = tokens_.lower_bound(prefix); it != tokens_.end() && it->first.starts_with(prefix);) {
      values.push_back(it->second.Value);
      it = tokens_.erase(it);
    }
  }
  // The request that ended the passport may be gone; the revocations still
  // run. A token that GitHub does not take back is already forgotten here and
  // lapses on its own within the hour, as every installation token does.
  auto bg = base::WithoutCancel(ctx);
  for (const auto& v : values) (void)app_->Revoke(bg, v);
}

}  // namespace murvo::github
