/*
 * Talks to the Quendel service over HTTP to mint, check and revoke API keys and to list cloud
 * models. Requests go out under the service token on the internal routes or under a user's bearer
 * on the public ones, and BearerFor decides which user token counts. Replies take one path: status
 * check, ParseBody, DataOf, then the typed Read helpers, each of which hands on the first error.
 * The With methods change the client in place, while the calls themselves are const and take
 * per-request tokens from the context.
 */
#include "internal/quendel/quendel.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::quendel {

using base::Error;
using base::Fail;
using nlohmann::json;

namespace {

// Private context keys: only this package sets or reads them.
const std::string kRequestTokenKey = "murvo.quendel.requestToken";
// Consulted last by BearerFor, after the request's own token and the token source.
const std::string kFallbackTokenKey = "murvo.quendel.fallbackToken";

// Applied when an error reply is parsed. A longer body is cut there, which normally leaves invalid
// JSON, so only the status is reported.
constexpr size_t kErrorBodyCap = 8192;
// Replies the client decodes are small; a runaway body is cut (and then fails
// to decode) rather than filling memory.
constexpr size_t kReplyCap = 1 << 20;

std::string TrimBase(std::string url) {
  // The order matters: spaces hide trailing slashes, and a trailing slash would hide the suffix.
  // The text " host/api/v1/ " becomes "host/api/v1/", then "host/api/v1", then "host".
  url = std::string(base::TrimSpace(url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Drops the 7 characters of "/api/v1", because the requests add either that prefix or
  // "/internal" themselves. Left in place, it would appear twice.
  if (base::HasSuffix(url, "/api/v1")) url.resize(url.size() - 7);
  return url;
}

// A key id as one path segment: ids come from the service, but nothing is
// pasted into a URL path unescaped.
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the value in 0 to 255, as std::isalnum requires, and keeps both hex
  // indexes within 0 to 15. A slash, 0x2F, becomes "%2F" and so cannot start a new path segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The text of a JSON library error without its "[json.exception...] " tag.
std::string JSONErrorText(const std::exception& e) {
  std::string s = e.what();
  if (!s.empty() && s[0] == '[') {
    // If the closing bracket is not found, the text is kept whole.
    if (auto end = s.find("] "); end != std::string::npos) s = s.substr(end + 2);
  }
  return s;
}

base::Result<json> ParseBody(const httpclient::Response& resp) {
  // Checked before parsing so the error names the read limit instead of a puzzling syntax error at
  // the cut.
  if (resp.Truncated) return Fail(Error("reply body exceeds the read limit"));
  try {
    return json::parse(resp.Body);
  } catch (const std::exception& e) {
    return Fail(Error(JSONErrorText(e)));
  }
}

// Reads a string member if present; a member of another kind is a decode error
// as a typed decoder would report it.
base::Status ReadString(const json& obj, const char* key, std::string& out) {
  // An absent or null member is not an error: out keeps the value it had, so the caller's default
  // stands. The other Read helpers follow the same rule.
  if (!obj.contains(key) || obj[key].is_null()) return base::Ok();
  if (!obj[key].is_string()) return base::Failf("cannot read {} as a string", base::Quote(key));
  out = obj[key].get<std::string>();
  return base::Ok();
}

base::Status ReadInt(const json& obj, const char* key, int64_t& out) {
  if (!obj.contains(key) || obj[key].is_null()) return base::Ok();
  // Looks at how the number was written: 4096 passes, while 4096.0 is parsed as a floating-point
  // value and refused.
  if (!obj[key].is_number_integer()) return base::Failf("cannot read {} as an integer", base::Quote(key));
  out = obj[key].get<int64_t>();
  return base::Ok();
}

base::Status ReadNumber(const json& obj, const char* key, double& out) {
  if (!obj.contains(key) || obj[key].is_null()) return base::Ok();
  // Wider than ReadInt: whole numbers are accepted too, so a price may be written 3 or 3.0.
  if (!obj[key].is_number()) return base::Failf("cannot read {} as a number", base::Quote(key));
  out = obj[key].get<double>();
  return base::Ok();
}

base::Status ReadBool(const json& obj, const char* key, bool& out) {
  if (!obj.contains(key) || obj[key].is_null()) return base::Ok();
  if (!obj[key].is_boolean()) return base::Failf("cannot read {} as a boolean", base::Quote(key));
  out = obj[key].get<bool>();
  return base::Ok();
}

// The "data" member of a reply; an absent or null one reads as empty.
base::Result<json> DataOf(const json& body, json::value_t want) {
  if (!body.is_object()) return Fail(Error("reply is not a JSON object"));
  // The empty value has the kind the caller asked for, so it can loop over it or look up members
  // without a special case.
  if (!body.contains("data") || body["data"].is_null()) return want == json::value_t::array ? json::array() : json::object();
  const json& d = body["data"];
  if (d.type() != want) return Fail(Error(want == json::value_t::array ? "\"data\" is not a list" : "\"data\" is not an object"));
  return d;
}

bool Success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Writes the same member names that ListCloudModels reads, so a model keeps its shape when passed
// on. Provider travels as "provider_name" and Caps as "capabilities".
void to_json(json& j, const CloudModel& m) {
  j = json{{"id", m.ID},
           {"name", m.Name},
           {"model_id", m.ModelID},
           {"provider_name", m.Provider},
           {"category", m.Category},
           {"capabilities", m.Caps},
           {"context_window", m.ContextWindow},
           {"max_output_tokens", m.MaxOutput},
           {"input_price_per_million", m.InputPrice},
           {"output_price_per_million", m.OutputPrice}};
}

Placeholder PlaceholderFromEnv() {
  Placeholder p;
  // A variable that is set but empty counts as unset, and the default in Placeholder stays.
  if (const char* v = std::getenv("QUENDEL_PLACEHOLDER_KEY_ID"); v && *v) p.ID = v;
  if (const char* v = std::getenv("QUENDEL_PLACEHOLDER_KEY"); v && *v) p.Key = v;
  return p;
}

// The environment is read once, here; a later change to it does not reach this client. The 10
// second timeout holds until WithHTTP replaces the HTTP client and its options as a whole.
Client::Client(std::string base_url, std::string service_token)
    : base_url_(TrimBase(std::move(base_url))),
      token_(std::move(service_token)),
      placeholder_(PlaceholderFromEnv()),
      http_(httpclient::Options{.Timeout = std::chrono::seconds(10)}) {}

ClientPtr NewClient(std::string base_url, std::string service_token) {
  return std::make_shared<Client>(std::move(base_url), std::move(service_token));
}

Client& Client::WithUserTokens(std::shared_ptr<const UserTokenSource> source) {
  // A null source is ignored and leaves an earlier one in place.
  if (source) users_ = std::move(source);
  return *this;
}

Client& Client::WithPlaceholder(Placeholder p) {
  placeholder_ = std::move(p);
  return *this;
}

Client& Client::WithHTTP(httpclient::Options opts) {
  http_ = httpclient::Client(std::move(opts));
  return *this;
}

// Judges the client's own settings only: tokens carried by a context are not seen here, as no
// context is passed in.
bool Client::Enabled() const {
  if (base_url_.empty()) return false;
  if (!token_.empty()) return true;
  return users_ && !users_->Token().empty();
}

base::Context WithUserToken(const base::Context& ctx, std::string token) {
  return base::WithValue(ctx, kRequestTokenKey, std::move(token));
}

base::Context WithFallbackUserToken(const base::Context& ctx, std::string token) {
  return base::WithValue(ctx, kFallbackTokenKey, std::move(token));
}

// Returns null when the request carries no token of its own. The fallback token is not considered,
// so a caller can tell the two apart.
const std::string* RequestUserToken(const base::Context& ctx) {
  return ctx.ValueAs<std::string>(kRequestTokenKey);
}

// Tries the request's token, then the token source, then the fallback. An empty string from the
// source moves on to the fallback, and an empty result means no user token was found.
std::string Client::BearerFor(const base::Context& ctx) const {
  if (const auto* t = ctx.ValueAs<std::string>(kRequestTokenKey)) return *t;
  if (users_) {
    if (std::string t = users_->Token(); !t.empty()) return t;
  }
  if (const auto* t = ctx.ValueAs<std::string>(kFallbackTokenKey)) return *t;
  return "";
}

// Validates the options, picks a route, sends the request and decodes the key or the service's
// error. Validation comes first, so a bad request is refused even when only a placeholder would be
// returned.
base::Result<MintedKey> Client::Mint(const base::Context& ctx, const MintOptions& o) const {
  if (o.Purpose.empty() || o.SubjectID.empty()) {
    return base::Failf("mint requires a purpose and subject; an unscoped key defeats D6");
  }
  // Unlimited needs both the manager purpose and a budget of 0, so a budget can't be given and
  // silently ignored.
  if (o.UnlimitedTokens && (o.Purpose != "manager" || o.TokenBudget != 0)) {
    return base::Failf("only Manager turns may explicitly mint without a token budget");
  }
  // Because of the check above, from here on a request either has a budget of at least 1 or is an
  // unlimited manager one.
  if (!o.UnlimitedTokens && o.TokenBudget < 1) {
    return base::Failf("mint requires a positive token budget for {} {}: an unbounded key defeats D6", o.Purpose,
                       o.SubjectID);
  }
  if (o.TTL.count() <= 0) return base::Failf("mint requires a positive TTL for {} {}", o.Purpose, o.SubjectID);
  if (o.UserID.empty() || o.OrgID.empty()) {
    return base::Failf("mint requires a user and org so the key bills to whoever asked for the work");
  }

  std::string bearer = BearerFor(ctx);
  // With no credential of either kind, no request is sent: the caller gets the placeholder key
  // with the budget and lifetime it asked for.
  if (token_.empty() && bearer.empty()) {
    return MintedKey{.ID = placeholder_.ID,
                     .Key = placeholder_.Key,
                     .TokenBudget = o.TokenBudget,
                     .ExpiresAt = base::Time::Now().Add(o.TTL)};
  }

  std::string name = fmt::format("murvo-{}-{}", o.Purpose, o.SubjectID);
  // The cast drops any fraction of a second, so the service is never asked for a longer life than
  // the TTL.
  int64_t ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(o.TTL).count();
  // Without a service token the user's route is the only one left. An unlimited key also prefers
  // it when a bearer is at hand, and falls back to the internal route otherwise.
  bool user_route = token_.empty() || (o.UnlimitedTokens && !bearer.empty());

  httpclient::Request req{.Method = "POST", .MaxResponseBytes = kReplyCap};
  json body;
  try {
    if (user_route) {
      req.URL = base_url_ + "/api/v1/api-keys";
      req.SetBearer(bearer);
      // The two routes spell their fields differently: token_budget and ttl_seconds here,
      // tokenBudget and ttlSeconds on the internal one. No user or org is sent here; the internal
      // route names both in the body.
      body = json{{"name", name}};
      if (!o.UnlimitedTokens) body["token_budget"] = o.TokenBudget;
      body["ttl_seconds"] = ttl_seconds;
    } else {
      req.URL = base_url_ + "/internal/api-keys";
      req.SetBearer(token_);
      body = json{{"userId", o.UserID}, {"orgId", o.OrgID}, {"name", name}};
      if (o.TokenBudget != 0) body["tokenBudget"] = o.TokenBudget;
      if (o.UnlimitedTokens) body["unlimitedTokens"] = true;
      body["ttlSeconds"] = ttl_seconds;
    }
    // Invalid UTF-8 in a name or id is replaced rather than making dump throw.
    req.Body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Failf("failed to marshal request: {}", JSONErrorText(e));
  }
  req.Header.Set("Content-Type", "application/json");

  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(base::Wrap(resp.error(), "failed to send request"));

  if (Success(resp->Status)) {
    auto parsed = ParseBody(*resp);
    // Errors are carried along instead of returned at once: a parse failure passes through data
    // into st, so the three kinds of failure share one "failed to decode response" message. The
    // second read runs only if st is good, which also means data holds a value.
    base::Result<json> data = parsed ? DataOf(*parsed, json::value_t::object) : Fail(parsed.error());
    MintedKey key{.TokenBudget = o.TokenBudget};
    base::Status st = data ? ReadString(*data, "id", key.ID) : Fail(data.error());
    if (st) st = ReadString(*data, "key", key.Key);
    if (!st) return Fail(base::Wrap(st.error(), "failed to decode response"));
    // The expiry counts from the reply, so the key is never thought to live
    // longer than the service lets it.
    key.ExpiresAt = base::Time::Now().Add(o.TTL);
    return key;
  }

  std::string code, message;
  {
    // The lower of the two lengths, so a short body is viewed whole and a long one up to the cap.
    std::string_view cut = std::string_view(resp->Body).substr(0, std::min(resp->Body.size(), kErrorBodyCap));
    try {
      json e = json::parse(cut);
      // Takes the texts only from an "error" object and only if they are strings; anything else
      // leaves them empty and falls through to the bare status.
      if (e.is_object() && e.contains("error") && e["error"].is_object()) {
        const json& err = e["error"];
        if (err.contains("code") && err["code"].is_string()) code = err["code"].get<std::string>();
        if (err.contains("message") && err["message"].is_string()) message = err["message"].get<std::string>();
      }
    } catch (const std::exception&) {
      // Not an error body: the status alone is reported.
    }
  }
  message = std::string(base::TrimSpace(message));
  // Matched on the code, not the wording, and only for unlimited requests. The service's own
  // message is replaced by one that tells the user what to do.
  if (o.UnlimitedTokens && code == "UNSCOPED_KEY") {
    message =
        "Quendel does not support uncapped internal keys yet; sign in again to use your user session, or update "
        "quendel-server";
  }
  // A status of 403 with the message "no access" reads "quendel returned status 403: no access";
  // without a message the part after the number is dropped.
  if (!message.empty()) return base::Failf("quendel returned status {}: {}", resp->Status, message);
  return base::Failf("quendel returned status {}", resp->Status);
}

// Takes the ordinary budgeted path through Mint, so the key is capped in both tokens and time.
base::Result<MintedKey> Client::MintForPlanning(const base::Context& ctx, const std::string& subject_id,
                                                const std::string& user_id, const std::string& org_id) const {
  return Mint(ctx, {.Purpose = "plan",
                    .SubjectID = subject_id,
                    .UserID = user_id,
                    .OrgID = org_id,
                    .TokenBudget = kPlanningTokenBudget,
                    .TTL = kPlanningTTL});
}

base::Result<MintedKey> Client::MintForManager(const base::Context& ctx, const std::string& subject_id,
                                               const std::string& user_id, const std::string& org_id) const {
  return Mint(ctx, {.Purpose = "manager",
                    .SubjectID = subject_id,
                    .UserID = user_id,
                    .OrgID = org_id,
                    .TokenBudget = 0,
                    .UnlimitedTokens = true,
                    .TTL = kManagerTTL});
}

// Asks the internal route under the service token. A failed call is an error, not an unusable key,
// so a caller can tell "could not ask" from "no longer usable".
base::Result<KeyStatus> Client::Status(const base::Context& ctx, const std::string& key_id) const {
  httpclient::Request req{.Method = "GET",
                          .URL = base_url_ + "/internal/api-keys/" + PathEscape(key_id) + "/status",
                          .MaxResponseBytes = kReplyCap};
  req.SetBearer(token_);
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(base::Wrap(resp.error(), "key status"));
  if (!Success(resp->Status)) return base::Failf("key status returned {}", resp->Status);
  auto parsed = ParseBody(*resp);
  base::Result<json> data = parsed ? DataOf(*parsed, json::value_t::object) : Fail(parsed.error());
  KeyStatus out;
  base::Status st = data ? ReadBool(*data, "usable", out.Usable) : Fail(data.error());
  if (st) st = ReadString(*data, "reason", out.Reason);
  if (!st) return Fail(base::Wrap(st.error(), "key status decode"));
  return out;
}

base::Status Client::Revoke(const base::Context& ctx, const std::string& key_id) const {
  // Only the status is looked at, so practically none of the body is read.
  httpclient::Request req{.Method = "DELETE", .MaxResponseBytes = 1};
  if (!token_.empty()) {
    req.URL = base_url_ + "/internal/api-keys/" + PathEscape(key_id);
    req.SetBearer(token_);
  } else {
    // Without a service token the key is deleted on the public route, under the same bearer order
    // that Mint uses.
    req.URL = base_url_ + "/api/v1/api-keys/" + PathEscape(key_id);
    req.SetBearer(BearerFor(ctx));
  }
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(base::Wrap(resp.error(), "failed to send request"));
  if (!Success(resp->Status)) return base::Failf("quendel returned status {}", resp->Status);
  return base::Ok();
}

// Uses the token passed in and does not consult BearerFor, so the list is the one the service
// gives to that user.
base::Result<std::vector<CloudModel>> Client::ListCloudModels(const base::Context& ctx,
                                                              const std::string& user_token) const {
  if (base_url_.empty()) return base::Failf("quendel is not configured");
  httpclient::Request req{.Method = "GET", .URL = base_url_ + "/api/v1/cloud-models", .MaxResponseBytes = kReplyCap};
  req.SetBearer(user_token);
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(base::Wrap(resp.error(), "list cloud models"));
  if (!Success(resp->Status)) return base::Failf("quendel returned {}", resp->Status);
  // Gives decoding errors one common prefix, whether they come from the body, the list or a single
  // model.
  auto fail = [](const Error& e) { return Fail(base::Wrap(e, "decode cloud models")); };
  auto parsed = ParseBody(*resp);
  if (!parsed) return fail(parsed.error());
  auto data = DataOf(*parsed, json::value_t::array);
  if (!data) return fail(data.error());
  std::vector<CloudModel> out;
  for (const json& m : *data) {
    // One malformed model refuses the whole list; a partial list is not returned.
    if (!m.is_object()) return fail(Error("a model is not a JSON object"));
    CloudModel cm;
    // Each read runs only while st is still good, so the error names the first bad member and
    // later reads cannot overwrite it.
    base::Status st = ReadString(m, "id", cm.ID);
    if (st) st = ReadString(m, "name", cm.Name);
    if (st) st = ReadString(m, "model_id", cm.ModelID);
    if (st) st = ReadString(m, "provider_name", cm.Provider);
    if (st) st = ReadString(m, "category", cm.Category);
    if (st) st = ReadInt(m, "context_window", cm.ContextWindow);
    if (st) st = ReadInt(m, "max_output_tokens", cm.MaxOutput);
    if (st) st = ReadNumber(m, "input_price_per_million", cm.InputPrice);
    if (st) st = ReadNumber(m, "output_price_per_million", cm.OutputPrice);
    // An absent or null list leaves Caps empty, in line with the Read helpers.
    if (st && m.contains("capabilities") && !m["capabilities"].is_null()) {
      if (!m["capabilities"].is_array()) {
        st = base::Failf("cannot read \"capabilities\" as a list");
      } else {
        for (const json& c : m["capabilities"]) {
          if (!c.is_string()) {
            st = base::Failf("cannot read \"capabilities\" as a list of strings");
            // Leaves only the inner loop; st carries the error to the check below, which discards
            // the model and the list.
            break;
          }
          cm.Caps.push_back(c.get<std::string>());
        }
      }
    }
    if (!st) return fail(st.error());
    out.push_back(std::move(cm));
  }
  return out;
}

}  // namespace murvo::quendel
