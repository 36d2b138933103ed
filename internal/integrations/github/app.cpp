/*
 * Speaks to GitHub's REST API as a GitHub App. App::Do chooses the credential, and call sends the
 * request and turns each outcome into a status with an optional error. Installation finds the id
 * for an owner and remembers it, Mint trades that id for an installation token, and Revoke gives
 * such a token back. The mutex guards the remembered ids alone and is not held while a request
 * runs. The name checks and escapers at the end keep caller text from changing the shape of a URL.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/integrations/github/github.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::github {

using base::Error;
using nlohmann::json;
using base::Errorf;

const Error ErrNotInstalled = Error::Sentinel("Fenwy Passport is not installed for this owner");
const Error ErrNotLinked = Error::Sentinel("Fenwy Passport is installed there, but not connected for you");
const Error ErrBadArgs = Error::Sentinel("github: bad arguments");

// Status 401 with "Bad credentials" reads "github: 401 Bad credentials"; an empty message leaves
// just the number and a blank.
Error MakeAPIError(int status, const std::string& message) {
  return Error(fmt::format("github: {} {}", status, message));
}

// Dropping only the "~" keeps the slash: with HOME=/home/u, "~/k.pem" becomes "/home/u/k.pem". A
// bare "~" or "~x/k.pem" comes back unchanged.
std::string ExpandHome(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + path.substr(1);
}

CallResult call(const base::Context& ctx, const httpclient::Client& http, const std::string& baseURL,
                const std::string& method, const std::string& path, const std::string& authorization,
                const json* body, json* answer) {
  httpclient::Request req{.Method = method, .URL = baseURL + path};
  if (body) {
    try {
      // dump throws on text that is not valid UTF-8; that ends here as status 0, before anything
      // is sent.
      req.Body = body->dump();
    } catch (const std::exception& e) {
      return {0, Errorf("github: encode {}: {}", path, e.what())};
    }
  }
  req.Header.Set("Authorization", authorization);
  req.Header.Set("Accept", "application/vnd.github+json");
  req.Header.Set("X-GitHub-Api-Version", "2022-11-28");
  if (body) req.Header.Set("Content-Type", "application/json");
  req.MaxResponseBytes = kMaxAnswerBytes;
  auto resp = http.Do(ctx, req);
  if (!resp) return {0, base::Wrapf(resp.error(), "github: {}", resp.error().What())};
  int status = resp->Status;
  // Redirects count as failures too. Callers should test ok() and not the status, because a 200
  // whose body cannot be decoded carries both 200 and an error.
  if (status < 300) {
    if (answer && !resp->Body.empty()) {
      auto parsed = json::parse(resp->Body, nullptr, false);
      if (parsed.is_discarded())
        return {status, Errorf("github: decode {}: {}", path, "answer is not valid JSON")};
      *answer = std::move(parsed);
    }
    return {status, std::nullopt};
  }
  std::string message;
  // An error body need not be JSON. Parsing without exceptions gives a discarded value, which is
  // not an object, so the message just stays empty.
  auto parsed = json::parse(resp->Body, nullptr, false);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
    message = parsed["message"].get<std::string>();
  return {status, MakeAPIError(status, message)};
}

base::Result<std::shared_ptr<App>> App::New(const Config& cfg) {
  // This is a success that holds a null pointer, so a caller has to test the pointer as well as
  // the result.
  if (cfg.ClientID.empty() || cfg.PrivateKeyPath.empty()) return std::shared_ptr<App>{};
  std::ifstream in(ExpandHome(cfg.PrivateKeyPath), std::ios::binary);
  if (!in) return base::Failf("read github app key: open {}: no such file or not readable", cfg.PrivateKeyPath);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Failf("read github app key: read {} failed", cfg.PrivateKeyPath);
  auto key = jwt::ParseRSAPrivateKeyPEM(ss.str());
  if (!key) return base::Fail(base::Wrap(key.error(), "parse github app key"));
  return std::make_shared<App>(cfg.ClientID, *key, cfg.BaseURL);
}

App::App(std::string clientID, jwt::RSAPrivateKey key, std::string baseURL)
    : clientID_(std::move(clientID)),
      key_(std::move(key)),
      baseURL_(baseURL.empty() ? std::string(kDefaultAPIURL) : std::move(baseURL)),
      http_(httpclient::Options{.Timeout = std::chrono::seconds(30)}),
      now_([] { return base::Time::Now(); }) {
  // Request paths begin with "/", so a slash kept here would be doubled in every URL.
  if (baseURL_.ends_with('/')) baseURL_.pop_back();
}

App& App::WithClock(Clock now) {
  now_ = std::move(now);
  return *this;
}

// Both times come from one clock reading: at t = 1000, "iat" is 940 and "exp" is 1540. The 60
// seconds in the past allow for a local clock that runs ahead, and the span of 600 seconds is the
// longest GitHub accepts.
base::Result<std::string> App::AppToken() const {
  int64_t t = now_().Unix();
  nlohmann::ordered_json claims = {{"iss", clientID_}, {"iat", t - 60}, {"exp", t + 540}};
  return jwt::SignRS256(claims, key_);
}

// With an empty token each call signs a new app token; none is kept. A signing failure returns
// status 0 and sends nothing.
CallResult App::Do(const base::Context& ctx, const std::string& method, const std::string& path,
                   const std::string& token, const json* body, json* answer) {
  std::string auth;
  if (!token.empty()) {
    auth = "token " + token;
  } else {
    auto signed_ = AppToken();
    if (!signed_) return {0, base::Wrap(signed_.error(), "sign github app jwt")};
    auth = "Bearer " + *signed_;
  }
  return call(ctx, http_, baseURL_, method, path, auth, body, answer);
}

base::Result<int64_t> App::Installation(const base::Context& ctx, const std::string& owner, const std::string& repo) {
  // Names go into the path, so only GitHub's own name shapes are let through.
  if (!ValidOwner(owner) || !ValidRepoName(repo))
    return base::Fail(base::Wrapf(ErrBadArgs, "{}: repo must be owner/name", ErrBadArgs.What()));
  // The owner alone is the key, since an App has one installation per account. After a lookup for
  // Octo/Alpha, one for OCTO/Beta is answered from the map without a request.
  std::string key = base::ToLower(owner);
  {
    // The lock ends before the request, so a slow lookup does not hold up other owners. Two
    // callers may then ask for the same owner at once, and each stores the answer it got.
    std::lock_guard lock(mu_);
    if (auto it = installations_.find(key); it != installations_.end()) return it->second;
  }
  json answer;
  auto r = Do(ctx, "GET", "/repos/" + EscapeSegment(owner) + "/" + EscapeSegment(repo) + "/installation", "",
              nullptr, &answer);
  if (!r.ok()) {
    // Only 404 means that the App is absent; other failures keep their own message. Neither kind
    // is stored, so the next call asks again.
    if (r.Status == 404) return base::Fail(ErrNotInstalled);
    return base::Fail(*r.Error);
  }
  // An empty success body leaves answer null, and this check turns that into an error.
  if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_integer())
    return base::Failf("github: decode installation: no id");
  int64_t id = answer["id"].get<int64_t>();
  std::lock_guard lock(mu_);
  installations_[key] = id;
  return id;
}

base::Result<Token> App::Mint(const base::Context& ctx, int64_t installationID, const std::vector<std::string>& repos,
                              const std::map<std::string, std::string>& permissions) {
  json body = {{"permissions", json(permissions)}};
  // Leaving the field out asks for every repository of the installation, so an empty list must not
  // be sent in its place.
  if (!repos.empty()) body["repositories"] = repos;
  json answer;
  auto r = Do(ctx, "POST", fmt::format("/app/installations/{}/access_tokens", installationID), "", &body, &answer);
  if (!r.ok()) return base::Fail(*r.Error);
  Token t;
  if (answer.is_object() && answer.contains("token") && answer["token"].is_string())
    t.Value = answer["token"].get<std::string>();
  // A missing or unreadable expiry is no error: ExpiresAt keeps its default, and only a missing
  // token value fails below.
  if (answer.is_object() && answer.contains("expires_at") && answer["expires_at"].is_string())
    if (auto at = base::ParseRFC3339(answer["expires_at"].get<std::string>())) t.ExpiresAt = *at;
  if (t.Value.empty()) return base::Failf("github: decode /app/installations/{}/access_tokens: no token", installationID);
  return t;
}

// GitHub revokes the token that the request signs in with, so the token is its own credential here
// and must not be empty, or Do would use an app token. A 401 means it no longer works, which is
// the state wanted.
base::Status App::Revoke(const base::Context& ctx, const std::string& token) {
  auto r = Do(ctx, "DELETE", "/installation/token", token, nullptr, nullptr);
  if (r.ok() || r.Status == 401) return base::Ok();
  return base::Fail(*r.Error);
}

// ---- names and escaping ----

namespace {
// The ranges are spelled out because std::isalnum depends on the locale and is undefined for
// negative char values.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool ValidOwner(std::string_view s) {
  if (s.empty() || s.size() > 39) return false;
  for (char c : s)
    if (!alnum(c) && c != '-' && c != '_') return false;
  return true;
}

// "." and ".." pass the character test but are steps in a URL path, so they are refused by name.
bool ValidRepoName(std::string_view s) {
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  for (char c : s)
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Going through unsigned char makes a byte above 127 print as two hex digits: "a/b" becomes
// "a%2Fb", and a UTF-8 "é" becomes "%C3%A9".
std::string EscapeSegment(std::string_view s) {
  static constexpr std::string_view keep = "-_.~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    if (alnum(static_cast<char>(c)) || keep.find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Since a blank turns into "+", a real plus must be escaped: "a b+c" becomes "a+b%2Bc".
std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (alnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace murvo::github
