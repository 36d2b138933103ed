#pragma once
// Test access to the auth-service stand-in that scripts/test starts
// (standins/auth-service.mjs, URL in MURVO_TEST_AUTH_URL). Each AuthStandin
// opens a session of its own there, so tests running in parallel do not see
// each other's keys, tokens, scripted failures or recorded requests.
//
//   auto auth = AuthStandin::Open();
//   if (!auth) GTEST_SKIP() << auth.error().What();   // see RequireAuthStandin
//   std::string token = auth->Mint({{"sub", "u1"}});
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace murvo::testsupport {

class AuthStandin {
 public:
  static base::Result<AuthStandin> Open(const nlohmann::json& options = nlohmann::json::object()) {
    const char* root = std::getenv("MURVO_TEST_AUTH_URL");
    if (!root || !*root) return base::Failf("MURVO_TEST_AUTH_URL is not set (scripts/test starts the auth stand-in)");
    AuthStandin a;
    a.root_ = root;
    auto r = a.call("POST", a.root_ + "/_sessions", options);
    if (!r) return base::Fail(r.error());
    a.id_ = (*r)["id"].get<std::string>();
    a.base_ = (*r)["base_url"].get<std::string>();
    return a;
  }

  // The session's service root, JWKS address and default issuer.
  const std::string& BaseURL() const { return base_; }
  std::string JWKSURL() const { return base_ + "/.well-known/jwks.json"; }
  static constexpr const char* kIssuer = "http://auth.standin.test";
  static constexpr const char* kInternalToken = "standin-internal-token";

  // A user access token (see the mint control route for the fields).
  std::string Mint(const nlohmann::json& fields = nlohmann::json::object()) const {
    return control("POST", "/mint", fields)["token"].get<std::string>();
  }
  nlohmann::json MintFull(const nlohmann::json& fields) const { return control("POST", "/mint", fields); }
  // A personal access token known to the service.
  std::string NewPAT(const nlohmann::json& fields = nlohmann::json::object()) const {
    return control("POST", "/pats", fields)["token"].get<std::string>();
  }
  void Revoke(const std::string& token) const { control("POST", "/revoke", {{"token", token}}); }
  nlohmann::json Rotate(bool dropPrevious) const { return control("POST", "/rotate", {{"drop_previous", dropPrevious}}); }
  nlohmann::json Keys() const { return control("GET", "/keys", nullptr); }
  // Scripts the next answers of a route ("jwks", "validate", "mint_pat").
  void Fail(const nlohmann::json& failure) const { control("POST", "/fail", failure); }
  // What the session was asked, oldest first; with a path, only those requests.
  nlohmann::json Requests(const std::string& path = "") const {
    auto all = control("GET", "/requests", nullptr);
    if (path.empty()) return all;
    nlohmann::json out = nlohmann::json::array();
    for (auto& r : all)
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  size_t CountRequests(const std::string& path) const { return Requests(path).size(); }

 private:
  base::Result<nlohmann::json> call(const std::string& method, const std::string& url,
                                    const nlohmann::json& body) const {
    httpclient::Client http({.Timeout = std::chrono::seconds(10)});
    httpclient::Request req{.Method = method, .URL = url};
    if (!body.is_null()) {
      req.Body = body.dump();
      req.Header.Set("Content-Type", "application/json");
    }
    auto resp = http.Do(base::Background(), req);
    if (!resp) return base::Fail(resp.error());
    if (resp->Status / 100 != 2) return base::Failf("auth stand-in {} {}: status {}: {}", method, url, resp->Status, resp->Body);
    return nlohmann::json::parse(resp->Body);
  }
  nlohmann::json control(const std::string& method, const std::string& sub, const nlohmann::json& body) const {
    auto r = call(method, root_ + "/_sessions/" + id_ + sub, body);
    if (!r) throw std::runtime_error(r.error().What());
    return *r;
  }

  std::string root_, id_, base_;
};

// Opens a session or ends the test: skipped locally, failed on CI, where every
// service must be there.
#define MURVO_REQUIRE_AUTH_STANDIN(var)                                    \
  auto var##_opened = ::murvo::testsupport::AuthStandin::Open();          \
  if (!var##_opened) {                                                     \
    const char* ci = std::getenv("CI");                                    \
    if (ci && std::string(ci) == "true") FAIL() << var##_opened.error().What(); \
    GTEST_SKIP() << var##_opened.error().What();                           \
  }                                                                        \
  const ::murvo::testsupport::AuthStandin& var = *var##_opened

}  // namespace murvo::testsupport
