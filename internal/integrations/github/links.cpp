#include <fmt/format.h>

#include "internal/domain/frame_records.hpp"
#include "internal/integrations/github/github.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/encoding.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::github {

using base::Error;
using nlohmann::json;

const Error ErrBadState =
    Error::Sentinel("this GitHub connection link has expired or was already used; start again from Settings");
const Error ErrNotYours = Error::Sentinel("the GitHub account that signed in cannot manage this installation");
const Error ErrNotOwner = Error::Sentinel("this GitHub connection belongs to someone else");
const Error ErrNotStarter = Error::Sentinel(
    "this GitHub connection was started by someone else or in another browser; start again from Settings in Fenwy");

namespace {
constexpr const char* kStatePrefix = "gh_state:";
constexpr const char* kStateEnd = "gh_state;";  // the first key after every "gh_state:" key
constexpr const char* kLinkPrefix = "gh_inst:";

// A start nobody finishes stays for half an hour, so one person (or a script
// with their token) starting again and again would fill the settings table
// meanwhile: each person keeps at most this many open starts, and the oldest
// gives way to a new one.
constexpr int kOpenStartsPerPerson = 20;

// The person's open starts other than the new one (the last parameter),
// all but the newest kOpenStartsPerPerson - 1 of them.
const std::string kTrimStarts = fmt::format(
    "WHERE org_id = ? AND user_id = ? AND key >= ? AND key < ? AND key <> ? AND key NOT IN "
    "(SELECT key FROM settings WHERE org_id = ? AND user_id = ? AND key >= ? AND key < ? AND key <> ? "
    "ORDER BY updated_at DESC, key DESC LIMIT {})",
    kOpenStartsPerPerson - 1);

std::optional<Installation> readInstallation(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    Installation i;
    i.ID = j.at("id").get<int64_t>();
    i.Account = j.value("account", "");
    i.Type = j.value("type", "");
    i.Selection = j.value("selection", "");
    i.Repos = j.value("repos", int64_t{0});
    if (auto t = base::ParseRFC3339(j.value("linked_at", ""))) i.LinkedAt = *t;
    return i;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

json ToJSON(const Installation& i) {
  return {{"id", i.ID},         {"account", i.Account}, {"type", i.Type},
          {"selection", i.Selection}, {"repos", i.Repos},     {"linked_at", base::FormatRFC3339(i.LinkedAt)}};
}

Links::Links(std::shared_ptr<orm::DB> db, std::shared_ptr<App> app, std::string clientID, std::string clientSecret,
             std::string webBase)
    : db_(std::move(db)),
      app_(std::move(app)),
      clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      webBase_(webBase.empty() ? std::string(kDefaultWebURL) : std::move(webBase)),
      http_(httpclient::Options{.Timeout = std::chrono::seconds(30)}),
      now_([] { return base::Time::Now(); }) {
  if (webBase_.ends_with('/')) webBase_.pop_back();
}

Links& Links::WithClock(Clock now) {
  now_ = std::move(now);
  return *this;
}

Links& Links::WithBrowserBinding(bool on) {
  bindBrowser_ = on;
  return *this;
}

bool Links::Ready() const { return db_ && app_ && !clientSecret_.empty(); }

base::Result<Links::Started> Links::Start(const base::Context& ctx, const std::string& orgID,
                                          const std::string& userID) {
  if (userID.empty()) return base::Failf("a signed-in user is required to connect GitHub");
  // Starts that were never finished would stay for good: each start first
  // removes those past their half hour.
  // A database that fails here fails the start as the insert below would.
  if (auto n = db_->Delete<domain::Setting>(ctx, "WHERE key >= ? AND key < ? AND updated_at < ?",
                                            {std::string(kStatePrefix), std::string(kStateEnd),
                                             db_->Now().Add(-std::chrono::minutes(30))});
      !n)
    return base::Fail(n.error());
  std::string state = base::RandomHex(16);
  // The binding is kept only as its digest: the row alone finishes nothing.
  std::string bind = base::RandomHex(16);
  domain::Setting row{.OrgID = orgID,
                      .UserID = userID,
                      .Key = kStatePrefix + state,
                      .Value = json{{"org_id", orgID},
                                    {"user_id", userID},
                                    {"expires", base::FormatRFC3339(now_().Add(std::chrono::minutes(30)))},
                                    {"bind", base::Base64URLEncode(base::SHA256(bind))}}
                                   .dump(),
                      .UpdatedAt = now_()};
  if (auto st = db_->Insert(ctx, row); !st) return base::Fail(st.error());
  // The bound is kept after the start is stored, never in the same
  // transaction: a trim that runs once its own start is visible to everyone
  // sees every start committed before it, so when starts of one person race,
  // the trim that runs last leaves no more than the bound.
  const std::string lo = kStatePrefix, hi = kStateEnd;
  auto trimmed = db_->Delete<domain::Setting>(ctx, kTrimStarts,
                                              {orgID, userID, lo, hi, row.Key, orgID, userID, lo, hi, row.Key});
  if (!trimmed) return base::Fail(trimmed.error());
  return Started{state, webBase_ + "/apps/fenwy-passport/installations/new?state=" + state, bind};
}

Links::Finished Links::Finish(const base::Context& ctx, const std::string& state, const std::string& code,
                              int64_t installationID, const Finisher& by) {
  Finished out;
  auto fail = [&](Error e) {
    out.Error = std::move(e);
    return out;
  };
  if (state.empty()) return fail(ErrBadState);
  std::string key = kStatePrefix + state;
  auto row = db_->SelectOne<domain::Setting>(ctx, "WHERE key = ?", {key});
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrBadState);
  // A session finishes only its own person's install; where browsers come
  // from anywhere, a browser only the install it started. Refused, the state
  // stays for the one who started it, and nothing is linked.
  {
    auto pending = json::parse((*row)->Value, nullptr, false);
    const std::string bound = pending.is_object() ? pending.value("bind", "") : "";
    const bool session = !by.UserID.empty();
    const bool ownSession = session && by.OrgID == (*row)->OrgID && by.UserID == (*row)->UserID;
    const bool ownBrowser = !by.Bind.empty() && !bound.empty() &&
                            base::ConstantTimeEqual(base::Base64URLEncode(base::SHA256(by.Bind)), bound);
    if (session ? !ownSession : (bindBrowser_ && !ownBrowser)) return fail(ErrNotStarter);
  }
  // Only the call whose delete removed the row goes on, so a state links once
  // even when two callbacks arrive together.
  auto removed = db_->Delete<domain::Setting>(ctx, "WHERE org_id = ? AND key = ?", {(*row)->OrgID, key});
  if (!removed) return fail(removed.error());
  if (*removed == 0) return fail(ErrBadState);
  auto pending = json::parse((*row)->Value, nullptr, false);
  if (!pending.is_object()) return fail(ErrBadState);
  auto expires = base::ParseRFC3339(pending.value("expires", ""));
  if (!expires || now_().After(*expires)) return fail(ErrBadState);
  std::string org = pending.value("org_id", ""), user = pending.value("user_id", "");
  out.OrgID = org;
  if (user.empty()) return fail(ErrNotOwner);
  if (code.empty())
    return fail(base::Wrapf(ErrNotYours,
                            "{}: GitHub did not send a sign-in grant; turn on \"Request user authorization (OAuth) "
                            "during installation\" for the app",
                            ErrNotYours.What()));
  auto userToken = exchange(ctx, code);
  if (!userToken) return fail(userToken.error());

  json listing;
  auto r = call(ctx, app_->HTTP(), app_->BaseURL(), "GET", "/user/installations?per_page=100", "token " + *userToken,
                nullptr, &listing);
  if (!r.ok()) return fail(*r.Error);
  std::optional<Installation> found;
  if (listing.is_object() && listing.contains("installations") && listing["installations"].is_array())
    for (const auto& i : listing["installations"]) {
      if (!i.is_object() || !i.contains("id") || !i["id"].is_number_integer() || i["id"].get<int64_t>() != installationID)
        continue;
      Installation inst;
      inst.ID = installationID;
      if (i.contains("account") && i["account"].is_object()) {
        inst.Account = i["account"].value("login", "");
        inst.Type = i["account"].value("type", "");
      }
      inst.Selection = i.value("repository_selection", "");
      found = inst;
      break;
    }
  if (!found) return fail(ErrNotYours);
  found->Repos = repoCount(ctx, installationID);
  found->LinkedAt = base::Time::FromUnix(now_().Unix());
  out.Inst = *found;
  domain::Setting link{.OrgID = org,
                       .UserID = user,
                       .Key = kLinkPrefix + std::to_string(installationID),
                       .Value = ToJSON(*found).dump(),
                       .UpdatedAt = now_()};
  if (auto st = db_->Upsert(ctx, link, domain::SettingUpsert()); !st) out.Error = st.error();
  return out;
}

base::Result<std::string> Links::exchange(const base::Context& ctx, const std::string& code) {
  httpclient::Request req{.Method = "POST", .URL = webBase_ + "/login/oauth/access_token"};
  req.Body = "client_id=" + EscapeQuery(clientID_) + "&client_secret=" + EscapeQuery(clientSecret_) +
             "&code=" + EscapeQuery(code);
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("Accept", "application/json");
  req.MaxResponseBytes = kMaxAnswerBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "github sign-in"));
  auto j = json::parse(resp->Body, nullptr, false);
  std::string token, why;
  if (j.is_object()) {
    if (j.contains("access_token") && j["access_token"].is_string()) token = j["access_token"].get<std::string>();
    if (j.contains("error_description") && j["error_description"].is_string())
      why = j["error_description"].get<std::string>();
  }
  if (token.empty()) return base::Failf("github sign-in failed: {}", why);
  return token;
}

int64_t Links::repoCount(const base::Context& ctx, int64_t installationID) {
  auto t = app_->Mint(ctx, installationID, {}, {{"metadata", "read"}});
  if (!t) return 0;
  json answer;
  auto r = app_->Do(ctx, "GET", "/installation/repositories?per_page=1", t->Value, nullptr, &answer);
  int64_t n = 0;
  if (r.ok() && answer.is_object() && answer.contains("total_count") && answer["total_count"].is_number_integer())
    n = answer["total_count"].get<int64_t>();
  // The count is known; a token that GitHub does not take back lapses on its
  // own within the hour, as every installation token does.
  (void)app_->Revoke(base::WithoutCancel(ctx), t->Value);
  return n;
}

std::vector<Installation> Links::List(const base::Context& ctx, const std::string& orgID, const std::string& userID) {
  std::vector<Installation> out;
  if (userID.empty() || !db_) return out;
  auto rows = db_->Select<domain::Setting>(ctx, "WHERE org_id = ? AND user_id = ? AND key LIKE 'gh_inst:%'",
                                           {orgID, userID});
  if (!rows) return out;
  for (const auto& r : *rows)
    if (r.UserID == userID)
      if (auto i = readInstallation(r.Value)) out.push_back(*i);
  return out;
}

std::vector<Installation> Links::ListAll(const base::Context& ctx, const std::string& orgID) {
  std::vector<Installation> out;
  if (!db_) return out;
  auto rows =
      db_->Select<domain::Setting>(ctx, "WHERE org_id = ? AND user_id <> '' AND key LIKE 'gh_inst:%'", {orgID});
  if (!rows) return out;
  for (const auto& r : *rows)
    if (auto i = readInstallation(r.Value)) out.push_back(*i);
  return out;
}

bool Links::Linked(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                   int64_t installationID) {
  if (userID.empty() || !db_) return false;
  auto n = db_->Count<domain::Setting>(ctx, "WHERE org_id = ? AND user_id = ? AND key = ?",
                                       {orgID, userID, kLinkPrefix + std::to_string(installationID)});
  return n && *n > 0;
}

base::Status Links::Unlink(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                           int64_t installationID) {
  if (userID.empty()) return base::Fail(ErrNotOwner);
  std::string key = kLinkPrefix + std::to_string(installationID);
  auto n = db_->Delete<domain::Setting>(ctx, "WHERE org_id = ? AND user_id = ? AND key = ?", {orgID, userID, key});
  if (!n) return base::Fail(n.error());
  if (*n > 0) return base::Ok();
  auto others = db_->Count<domain::Setting>(ctx, "WHERE org_id = ? AND key = ? AND user_id <> '' AND user_id <> ?",
                                            {orgID, key, userID});
  if (!others) return base::Fail(others.error());
  if (*others > 0) return base::Fail(ErrNotOwner);
  return base::Ok();
}

}  // namespace murvo::github
