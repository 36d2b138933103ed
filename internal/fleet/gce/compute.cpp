// Our own client of the Compute Engine v1 REST API, with the default
// credentials it needs. Tokens are cached until a minute before they expire
// and never written anywhere.
#include <fstream>
#include <sstream>

#include "internal/fleet/gce/gce.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/jwt/jwt.hpp"

namespace murvo::fleet::gce {

using base::Fail;
using base::Result;
using base::Status;
using nlohmann::json;

// Compute::call wraps a 404 in this value, so a caller can tell a missing resource from other
// failures without reading the message text.
const base::Error ErrNotFound = base::Error::Sentinel("not found");

namespace {

// Stands in when the Compute constructor gets an empty base URL. The version is part of the base,
// so an override has to carry its own version path.
constexpr const char* kDefaultAPI = "https://compute.googleapis.com/compute/v1";
constexpr const char* kDefaultMetadata = "http://169.254.169.254";

// Percent-encodes each byte outside the unreserved URL characters, so that a slash, space or
// equals sign in a name or filter stays inside its own path segment or query value: "a b/c"
// becomes "a%20b%2Fc".
std::string escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a negative char is undefined input for isalnum and would give a
  // negative index into hex. Byte 0xC3 yields hex[12] and hex[3], so "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The URL must contain "://", which checkBase has established by its prefix test before it calls
// this. Without a scheme, npos + 3 would wrap round to 2 and cut the text at the wrong place.
bool loopbackHost(std::string_view url) {
  auto rest = url.substr(url.find("://") + 3);
  auto end = rest.find_first_of("/?#");
  std::string host(rest.substr(0, end));
  // Bracketed IPv6 hosts are settled before the port is cut off, because the address itself holds
  // colons: "[::1]:8080" would otherwise shrink to "[".
  if (host.starts_with("[")) return host.starts_with("[::1]");
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

// Plain http only to this machine: a token must never cross a network in the clear.
Status checkBase(const std::string& url, const char* what) {
  if (url.starts_with("https://")) return base::Ok();
  if (url.starts_with("http://") && loopbackHost(url)) return base::Ok();
  return base::Failf("{}: {} must be https (plain http only to a loopback address)", what,
                     httpclient::RedactURL(url));
}

// A token and when to stop using it.
struct Cached {
  // The Token methods hold this across the whole check, fetch and keep, so concurrent callers wait
  // for one request instead of each sending their own. fresh and keep do not lock; their caller
  // must.
  std::mutex mu;
  std::string token;
  // Measured on the steady clock, so setting the machine's wall clock neither prolongs nor
  // shortens the use of a token.
  std::chrono::steady_clock::time_point until{};
  std::optional<std::string> fresh() {
    if (!token.empty() && std::chrono::steady_clock::now() < until) return token;
    return std::nullopt;
  }
  void keep(std::string t, int64_t expires_in) {
    token = std::move(t);
    // An expires_in of 3600 gives 3540 seconds of use. One of 45 gives -15, which the next line
    // raises to zero, so the token serves the current call and the next call fetches again.
    auto life = std::chrono::seconds(std::max<int64_t>(expires_in, 0)) - std::chrono::seconds(60);
    until = std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(life, {});
  }
};

// Turns the HTTP answer of either token endpoint into a token and its lifetime in seconds. The
// errors name the source and the status but leave out the body, which may hold credentials.
Result<std::pair<std::string, int64_t>> readTokenAnswer(const base::Result<httpclient::Response>& resp,
                                                         const char* what) {
  if (!resp) return Fail(base::Wrap(resp.error(), "{}", what));
  if (resp->Status != 200) return base::Failf("{}: HTTP {}", what, resp->Status);
  // With exceptions off, a malformed body becomes a discarded value, which is not an object and so
  // fails the check below.
  json body = json::parse(resp->Body, nullptr, false);
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get<std::string>().empty()) {
    return base::Failf("{}: no access token in the answer", what);
  }
  // An answer that gives no lifetime is taken to last an hour.
  int64_t expires = body.value("expires_in", static_cast<int64_t>(3600));
  return std::pair{body["access_token"].get<std::string>(), expires};
}

// Hands out the configured token unchanged, with no expiry and no refresh; once the API stops
// accepting it, calls fail until the configuration changes.
class FixedToken : public TokenSource {
 public:
  explicit FixedToken(std::string t) : t_(std::move(t)) {}
  Result<std::string> Token(const base::Context&) override { return t_; }

 private:
  std::string t_;
};

// The signed grant of a service-account key file.
class KeyFileToken : public TokenSource {
 public:
  KeyFileToken(std::string email, jwt::RSAPrivateKey key, std::string kid, std::string token_uri, std::string scope)
      : email_(std::move(email)), key_(std::move(key)), kid_(std::move(kid)), uri_(std::move(token_uri)),
        scope_(std::move(scope)), http_({.Timeout = std::chrono::seconds(30)}) {}

  Result<std::string> Token(const base::Context& ctx) override {
    std::lock_guard g(cache_.mu);
    if (auto t = cache_.fresh()) return *t;
    int64_t now = base::Time::Now().Unix();
    // The audience is the same URI the grant is posted to. The hour between iat and exp bounds the
    // signed assertion; how long the resulting token is cached comes from the endpoint's answer
    // instead.
    nlohmann::ordered_json claims{{"iss", email_}, {"scope", scope_}, {"aud", uri_}, {"iat", now}, {"exp", now + 3600}};
    auto assertion = jwt::SignRS256(claims, key_, kid_);
    if (!assertion) return Fail(base::Wrap(assertion.error(), "sign the token grant"));
    httpclient::Request req{.Method = "POST", .URL = uri_};
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    // The colons in the grant type need escaping. The assertion does not, since a compact JWT
    // consists of base64url text and dots.
    req.Body = "grant_type=" + escape("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + *assertion;
    req.MaxResponseBytes = 1 << 20;
    auto got = readTokenAnswer(http_.Do(ctx, req), "token grant");
    if (!got) return Fail(got.error());
    // Reached after a good answer only, so a failed grant is not cached and the next call tries
    // again.
    cache_.keep(got->first, got->second);
    return got->first;
  }

 private:
  std::string email_;
  jwt::RSAPrivateKey key_;
  std::string kid_, uri_, scope_;
  httpclient::Client http_;
  Cached cache_;
};

// The metadata server of the VM the worker runs on.
class MetadataToken : public TokenSource {
 public:
  // The proxy is bypassed because the metadata address is meaningful only from this VM; a proxy
  // would ask on behalf of another machine.
  explicit MetadataToken(std::string base) : base_(std::move(base)), http_({.Timeout = std::chrono::seconds(10), .NoProxy = true}) {}
  Result<std::string> Token(const base::Context& ctx) override {
    std::lock_guard g(cache_.mu);
    if (auto t = cache_.fresh()) return *t;
    httpclient::Request req{.URL = base_ + "/computeMetadata/v1/instance/service-accounts/default/token"};
    // The metadata server refuses requests that lack this header.
    req.Header.Set("Metadata-Flavor", "Google");
    req.MaxResponseBytes = 1 << 20;
    auto got = readTokenAnswer(http_.Do(ctx, req), "metadata server token");
    if (!got) return Fail(got.error());
    cache_.keep(got->first, got->second);
    return got->first;
  }

 private:
  std::string base_;
  httpclient::Client http_;
  Cached cache_;
};

// Reads and checks the whole file up front, so a bad key or token_uri fails when the credentials
// are set up and not at the first API call. No request is sent here.
Result<std::shared_ptr<TokenSource>> keyFileSource(const std::string& path, const std::string& scope) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("read credentials file {}: cannot open it", path);
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return base::Failf("credentials file {}: not a JSON object", path);
  // An absent field and one that is not a string both read as "", so a single emptiness test
  // covers every way a field can be unusable.
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  if (text("private_key").empty() || text("client_email").empty()) {
    return base::Failf("credentials file {}: no service-account key in it", path);
  }
  auto key = jwt::ParseRSAPrivateKeyPEM(text("private_key"));
  if (!key) return Fail(base::Wrap(key.error(), "credentials file {}", path));
  std::string uri = text("token_uri");
  if (uri.empty()) return base::Failf("credentials file {}: no token_uri", path);
  if (auto st = checkBase(uri, "token_uri"); !st) return Fail(st.error());
  return std::shared_ptr<TokenSource>(
      std::make_shared<KeyFileToken>(text("client_email"), std::move(*key), text("private_key_id"), uri, scope));
}

}  // namespace

// The first configured source wins: fixed token, then key file, then metadata server. Only the key
// file can fail here; the metadata server is first contacted when a token is asked for. The scope
// matters to the key file alone.
Result<std::shared_ptr<TokenSource>> DefaultCredentials(const Config& cfg, const std::string& scope) {
  if (!cfg.AccessToken.empty()) return std::shared_ptr<TokenSource>(std::make_shared<FixedToken>(cfg.AccessToken));
  if (!cfg.CredentialsFile.empty()) return keyFileSource(cfg.CredentialsFile, scope);
  // Trailing slashes come off because the token path appended later begins with one.
  std::string md = cfg.MetadataURL.empty() ? kDefaultMetadata : cfg.MetadataURL;
  while (md.ends_with('/')) md.pop_back();
  return std::shared_ptr<TokenSource>(std::make_shared<MetadataToken>(md));
}

// A constructor has no Result to return, so an unacceptable base URL is accepted here and reported
// by call on each request.
Compute::Compute(std::string base_url, std::string project, std::string zone, std::shared_ptr<TokenSource> tokens)
    : base_(base_url.empty() ? kDefaultAPI : std::move(base_url)), project_(std::move(project)),
      zone_(std::move(zone)), tokens_(std::move(tokens)), http_({.Timeout = std::chrono::seconds(60)}) {
  while (base_.ends_with('/')) base_.pop_back();
}

std::string Compute::zoneURL() const { return base_ + "/projects/" + escape(project_) + "/zones/" + escape(zone_); }

// The one route to the API for the methods below: it checks the base, gets a token, sends, and
// returns the parsed body of a 2xx answer.
Result<json> Compute::call(const base::Context& ctx, const std::string& method, const std::string& url,
                           const std::string& body) {
  // This comes before the token is fetched, so a refused base causes no token grant and receives
  // no bearer header. It tests base_ and not url, so callers must build url from base_.
  if (auto st = checkBase(base_, "compute API"); !st) return Fail(st.error());
  auto token = tokens_->Token(ctx);
  if (!token) return Fail(token.error());
  httpclient::Request req{.Method = method, .URL = url, .Body = body};
  req.SetBearer(*token);
  if (!body.empty()) req.Header.Set("Content-Type", "application/json");
  req.MaxResponseBytes = 32 << 20;
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Parsed before the status is looked at, because error answers can carry a JSON message too. If
  // they do not, msg stays empty and the status is reported alone.
  json j = json::parse(resp->Body, nullptr, false);
  if (resp->Status < 200 || resp->Status > 299) {
    std::string msg;
    if (j.is_object() && j.contains("error") && j["error"].is_object()) msg = j["error"].value("message", "");
    auto err = base::Errorf("compute API: HTTP {}{}{}", resp->Status, msg.empty() ? "" : ": ", msg);
    if (resp->Status == 404) return Fail(base::Error::Wrap(err.What(), ErrNotFound));
    return Fail(err);
  }
  // A 2xx answer with an empty or malformed body is a failure as well.
  if (j.is_discarded()) return base::Failf("compute API: {} {}: answer is not JSON", method, httpclient::RedactURL(url));
  return j;
}

namespace {
// An operation can fail inside a 2xx answer, so a successful call is not yet a successful
// operation: callers must also look at Errors.
Operation readOperation(const json& j) {
  Operation op{j.value("name", ""), j.value("status", ""), {}};
  if (j.contains("error") && j["error"].is_object() && j["error"].contains("errors") && j["error"]["errors"].is_array()) {
    // An entry of an unexpected shape still adds an empty string, so that Errors is not empty when
    // the API reported a failure.
    for (const auto& e : j["error"]["errors"]) op.Errors.push_back(e.is_object() ? e.value("message", "") : "");
  }
  return op;
}
Instance readInstance(const json& j) {
  Instance in{j.value("name", ""), j.value("status", ""), j.value("creationTimestamp", ""), "", {}};
  // Only the first interface is read. Without one NetworkIP stays empty, and the caller has to
  // handle that.
  if (j.contains("networkInterfaces") && j["networkInterfaces"].is_array() && !j["networkInterfaces"].empty() &&
      j["networkInterfaces"][0].is_object()) {
    in.NetworkIP = j["networkInterfaces"][0].value("networkIP", "");
  }
  if (j.contains("labels") && j["labels"].is_object()) {
    for (const auto& [k, v] : j["labels"].items()) {
      if (v.is_string()) in.Labels[k] = v.get<std::string>();
    }
  }
  return in;
}
}  // namespace

// Takes its own project argument because images may live in a different project from the VMs.
Result<json> Compute::ImageFromFamily(const base::Context& ctx, const std::string& project, const std::string& family) {
  return call(ctx, "GET", base_ + "/projects/" + escape(project) + "/global/images/family/" + escape(family), "");
}

Result<Operation> Compute::Insert(const base::Context& ctx, const json& body) {
  // Invalid UTF-8 in the body is replaced, where the default handler would make dump throw.
  auto j = call(ctx, "POST", zoneURL() + "/instances", body.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!j) return Fail(j.error());
  return readOperation(*j);
}

Result<Instance> Compute::Get(const base::Context& ctx, const std::string& name) {
  auto j = call(ctx, "GET", zoneURL() + "/instances/" + escape(name), "");
  if (!j) return Fail(j.error());
  return readInstance(*j);
}

// Hands over instances page by page. When f returns false the walk stops and counts as success;
// when a later page fails, f has already seen the earlier instances.
Status Compute::List(const base::Context& ctx, const std::string& filter, const std::function<bool(const Instance&)>& f) {
  std::string page;
  // The bound keeps a server that goes on sending page tokens from holding the caller forever.
  // Reaching it is an error, so a partial list does not pass for a complete one.
  for (int pages = 0; pages < 10000; pages++) {
    std::string url = zoneURL() + "/instances?filter=" + escape(filter);
    if (!page.empty()) url += "&pageToken=" + escape(page);
    auto j = call(ctx, "GET", url, "");
    if (!j) return Fail(j.error());
    if (j->contains("items") && (*j)["items"].is_array()) {
      for (const auto& it : (*j)["items"]) {
        if (!f(readInstance(it))) return base::Ok();
      }
    }
    // The missing token ends the walk, not a missing items array: a page may be empty and still
    // have a successor.
    page = j->value("nextPageToken", "");
    if (page.empty()) return base::Ok();
  }
  return base::Failf("compute API: too many pages");
}

Result<Operation> Compute::Suspend(const base::Context& ctx, const std::string& name) {
  auto j = call(ctx, "POST", zoneURL() + "/instances/" + escape(name) + "/suspend", "");
  if (!j) return Fail(j.error());
  return readOperation(*j);
}
Result<Operation> Compute::Resume(const base::Context& ctx, const std::string& name) {
  auto j = call(ctx, "POST", zoneURL() + "/instances/" + escape(name) + "/resume", "");
  if (!j) return Fail(j.error());
  return readOperation(*j);
}
Result<Operation> Compute::Delete(const base::Context& ctx, const std::string& name) {
  auto j = call(ctx, "DELETE", zoneURL() + "/instances/" + escape(name), "");
  if (!j) return Fail(j.error());
  return readOperation(*j);
}
// Looks in the zone's operations, which is where inserting, suspending, resuming and deleting an
// instance leave theirs.
Result<Operation> Compute::GetOperation(const base::Context& ctx, const std::string& name) {
  auto j = call(ctx, "GET", zoneURL() + "/operations/" + escape(name), "");
  if (!j) return Fail(j.error());
  return readOperation(*j);
}

}  // namespace murvo::fleet::gce
