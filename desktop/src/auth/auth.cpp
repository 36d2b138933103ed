/*
 * Signs a user in and out, renews the session and switches organization by calling the auth
 * service, and keeps the refresh token in the platform's credential store. The four calls all go
 * through post, which checks the address, adds the stored token when asked, and saves a new token
 * from the reply before the caller sees the status. Nothing is cached here: the store is opened
 * afresh for each read, write or delete through the function held in Config. The callers turn the
 * reply into an Outcome with either the data or a message.
 */
#include "desktop/src/auth/auth.hpp"

#include <chrono>

#include "desktop/src/lib/applog.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/text.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace fenwy::auth {

namespace base = murvo::base;
namespace http = murvo::httpclient;

namespace {

constexpr const char* kRefusedAddress = "refusing to send the session to an unknown sign-in address";

// data is the parsed body, or an object with the text under "raw" when the body is empty or not
// JSON. The cookies are kept so that sign-in can check for a token itself.
struct Reply {
  std::vector<std::string> set_cookies;
  int status = 0;
  json data;
};

// Lets addresses compare equal with or without trailing slashes, and keeps a path that begins with
// a slash from doubling it.
std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// A store that won't open and a store without a token both give nullopt; only the log tells them
// apart.
std::optional<std::string> read_refresh(const Config& c) {
  auto store = c.open_store();
  if (!store) {
    applog::error("auth: credential store unavailable: " + store.error().What());
    return std::nullopt;
  }
  auto v = store->Read();
  if (!v) {
    applog::info("auth: no stored refresh token (" + v.error().What() + ")");
    return std::nullopt;
  }
  return *v;
}

base::Status store_refresh(const Config& c, const std::string& token) {
  // Logs just the length, since the token itself must stay out of the log.
  applog::info("auth: storing refresh token (" + std::to_string(token.size()) + " chars)");
  auto store = c.open_store();
  if (!store) return base::Fail(base::Error("credential store unavailable: " + store.error().What()));
  if (auto w = store->Write(token); !w) {
    applog::error("auth: credential store rejected the write: " + w.error().What());
    return base::Fail(base::Error("could not save the session: " + w.error().What()));
  }
  return base::Ok();
}

void clear_refresh(const Config& c) {
  applog::info("auth: clearing the stored refresh token");
  // A failed delete is ignored, and so is a store that won't open.
  if (auto store = c.open_store()) (void)store->Delete();
}

// One request to the auth service. Only the pinned address is ever called:
// the refresh token and the password go nowhere else.
base::Result<Reply> post(const Config& c, const std::string& base_url, const std::string& path, json body,
                         const std::optional<std::string>& access_token, bool send_refresh) {
  // Checked before the token is read or a client is made. Apart from trailing slashes the match is
  // exact, so a different letter case is refused too.
  if (strip_slashes(base_url) != strip_slashes(c.pinned_base_url)) return base::Fail(base::Error(kRefusedAddress));
  // A followed redirect could carry the password or token to another host. With redirects off, a
  // 3xx comes back as a plain status, which success() counts as a failure.
  http::Client client({.Timeout = std::chrono::seconds(30), .FollowRedirects = false, .UserAgent = kUserAgent});
  http::Request req{.Method = "POST", .URL = strip_slashes(base_url) + path};
  req.Header.Set("Content-Type", "application/json");
  if (access_token) req.SetBearer(*access_token);
  // The token is added by key below, which needs an object.
  if (!body.is_object()) body = json::object();
  if (send_refresh) {
    auto token = read_refresh(c);
    if (!token) return base::Fail(base::Error("no saved session"));
    req.Header.Set("Cookie", std::string(kAccount) + "=" + *token);
    body["refreshToken"] = *token;
  }
  // With the replace handler, invalid UTF-8 in the input becomes a replacement character; the
  // default would throw.
  req.Body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto resp = client.Do(base::Background(), req);
  if (!resp) {
    applog::error("auth: " + path + " failed before a response: " + resp.error().What());
    return base::Fail(resp.error());
  }
  applog::info("auth: " + path + " -> " + status_text(resp->Status));
  Reply r;
  r.status = resp->Status;
  r.set_cookies = resp->Header.Values("Set-Cookie");
  std::string text = base::ToValidUTF8(resp->Body);
  // The false turns off exceptions, so bad JSON yields a discarded value for the next line to
  // catch.
  r.data = json::parse(text, nullptr, false);
  if (r.data.is_discarded() || text.empty()) r.data = json{{"raw", text}};
  // Runs whatever the status was. If the new token can't be saved, the whole call fails even after
  // a 200.
  if (auto t = refresh_from_headers(r.set_cookies)) {
    if (auto s = store_refresh(c, *t); !s) return base::Fail(s.error());
  }
  return r;
}

bool success(int s) { return s >= 200 && s <= 299; }

}  // namespace

Config make_config(std::string pinned, const std::string& dir) {
  Config c{std::move(pinned), {}};
  // dir is captured by value because the function outlives this call. An empty dir selects the
  // default store.
  c.open_store = [dir] {
    return dir.empty() ? platform::CredentialStore::Open(platform::kIdentifier, kAccount)
                       : platform::CredentialStore::OpenIn(dir, platform::kIdentifier, kAccount);
  };
  return c;
}

std::string status_text(int code) {
  static const std::pair<int, const char*> phrases[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {409, "Conflict"}, {410, "Gone"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [c, p] : phrases)
    if (c == code) return std::to_string(code) + " " + p;
  // A code not in the table still gives readable text, such as "418 <unknown status code>".
  return std::to_string(code) + " <unknown status code>";
}

// Splits each header at semicolons and returns the value of the first piece that begins with the
// kAccount name and "=". With "a=1; Path=/" in one header and the wanted cookie in the next, the
// search moves on to the second.
std::optional<std::string> refresh_from_headers(const std::vector<std::string>& set_cookies) {
  const std::string prefix = std::string(kAccount) + "=";
  for (const auto& v : set_cookies) {
    // A header with other bytes ends the whole search, not just its own turn.
    if (!visible_ascii(v)) return std::nullopt;
    size_t start = 0;
    while (start <= v.size()) {
      size_t end = v.find(';', start);
      std::string piece(base::TrimSpace(std::string_view(v).substr(start, end == std::string::npos ? std::string::npos : end - start)));
      if (piece.starts_with(prefix)) {
        std::string t = piece.substr(prefix.size());
        // An empty value counts as no token, so it never overwrites the stored one.
        if (t.empty()) return std::nullopt;
        return t;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return std::nullopt;
}

// Lists only what stands before the first "=", because the result goes into an error message:
// "a=1; Path=/" and "b=2" give "a, b". The flag, not the text, decides on the comma, since a name
// may be empty.
std::string cookie_names(const std::vector<std::string>& set_cookies) {
  std::string out;
  bool any = false;
  for (const auto& v : set_cookies) {
    if (!visible_ascii(v)) continue;
    if (any) out += ", ";
    out += std::string(base::TrimSpace(std::string_view(v).substr(0, v.find('='))));
    any = true;
  }
  return any ? out : "none";
}

// error.message wins over a top-level message, and values that aren't strings are passed over:
// {"error":"x","message":"y"} gives y.
std::string error_message(const json& d, const std::string& fallback) {
  if (d.is_object()) {
    if (auto e = d.find("error"); e != d.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
    if (auto m = d.find("message"); m != d.end() && m->is_string()) return m->get<std::string>();
  }
  return fallback;
}

Outcome auth_login(const Config& c, const std::string& base_url, const std::string& identifier,
                   const std::string& password) {
  auto r = post(c, base_url, "/api/v1/auth/login", json{{"identifier", identifier}, {"password", password}},
                std::nullopt, false);
  if (!r) return Outcome::Err(r.error().What());
  // The status comes first, so a refusal shows the service's own message and not the one about the
  // missing cookie.
  if (!success(r->status)) return Outcome::Err(error_message(r->data, "sign-in failed"));
  // The session is kept only when this reply carried a token: an older token
  // in the store (perhaps another account's) does not count.
  if (!refresh_from_headers(r->set_cookies))
    return Outcome::Err(
        "signed in, but the service returned no refresh cookie, so the session could not be kept (cookies received: " +
        cookie_names(r->set_cookies) + ")");
  return Outcome::Ok(r->data);
}

Outcome auth_refresh(const Config& c, const std::string& base_url) {
  auto r = post(c, base_url, "/api/v1/auth/refresh", json::object(), std::nullopt, true);
  if (!r) return Outcome::Err(r.error().What());
  if (success(r->status)) {
    applog::info("auth: refresh succeeded");
    return Outcome::Ok(r->data);
  }
  applog::warn("auth: refresh failed with " + status_text(r->status) + ": " + error_message(r->data, "no message"));
  // Only these two codes mean the service rejected the token, so only they delete it. After a 500,
  // a 429 or a network failure it stays for another try.
  if (r->status == 401 || r->status == 403) {
    clear_refresh(c);
    return Outcome::Err(error_message(r->data, "session expired"));
  }
  return Outcome::Err("could not renew the session (" + status_text(r->status) +
                      "); the saved session was kept, so this may recover");
}

Outcome auth_logout(const Config& c, const std::string& base_url) {
  (void)post(c, base_url, "/api/v1/auth/logout", json::object(), std::nullopt, true);
  // Must follow the request, which reads the stored token, and it also removes any token the reply
  // brought. The request's result is ignored, so signing out works offline.
  clear_refresh(c);
  return Outcome::Ok(nullptr);
}

Outcome auth_switch_org(const Config& c, const std::string& base_url, const std::string& access_token,
                        const std::string& org_id) {
  // Authorised by the access token alone; the stored refresh token isn't sent, though post still
  // saves a new one from the reply.
  auto r = post(c, base_url, "/api/v1/auth/switch-org", json{{"orgId", org_id}}, access_token, false);
  if (!r) return Outcome::Err(r.error().What());
  if (!success(r->status)) return Outcome::Err(error_message(r->data, "could not switch organization"));
  return Outcome::Ok(r->data);
}

// Looks only in the store, so true doesn't mean the service would still accept the token.
bool auth_has_session(const Config& c) { return read_refresh(c).has_value(); }

}  // namespace fenwy::auth
