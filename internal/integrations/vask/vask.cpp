/*
 * Turns agent upserts, posts and channel creations into JSON requests to the chat service and its
 * replies into results. An operation first checks that the client is enabled, then its ids or
 * token, builds the body, picks the URL together with the bearer token, and sends it through the
 * shared HTTP client. A status outside 200 to 299 becomes an error, with some of the reply's text
 * in the error or the log. The state that changes while requests run is the set of agents already
 * registered, guarded by a mutex.
 */
#include "internal/integrations/vask/vask.hpp"

#include <nlohmann/json.hpp>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::vask {

namespace {

using nlohmann::ordered_json;

// How much of a refusal's body goes into an error or a log line.
constexpr size_t kRefusalBodyBytes = 512;
// A reply to a post or a channel creation is small; more is not one.
constexpr size_t kMaxReplyBytes = 1 << 20;

// Shared by post and PostAs, so both refuse a blank agent id with the same words.
constexpr const char* kNoAuthor = "vask: agent id is required; posting without an author leaves the message nameless";

// Texts from agents may hold invalid UTF-8; the body still goes out.
std::string encode(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// A 3xx status that gets this far counts as a refusal too.
bool success(int status) { return status >= 200 && status <= 299; }

// One path segment: ids never change the route they are put into.
std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a negative char, a byte above 127 would index kHex out of
  // range. Text outside ASCII is escaped byte by byte, so C3 A9 becomes "%C3%A9".
  for (unsigned char c : s) {
    // "%" is not in this set, so an id that is already escaped is escaped once more and reaches
    // the service as it was given.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: "/" is 0x2F, giving 2 and 15, hence "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Cuts before it trims, so leading blanks use up part of the 512 bytes.
std::string refusalBody(const httpclient::Response& r) {
  return std::string(base::TrimSpace(base::TruncateUTF8(r.Body, kRefusalBodyBytes)));
}

// The first non-empty text among the given paths of a reply ({"data", "id"}
// is reply.data.id); members of another type count as absent.
std::string firstID(const nlohmann::json& reply, std::initializer_list<std::initializer_list<const char*>> paths) {
  // The order of the paths is their priority; a path that fails just gives way to the next.
  for (const auto& path : paths) {
    const nlohmann::json* v = &reply;
    for (const char* key : path) {
      if (!v->is_object()) {
        // Marks the path as missing. Without this, {"data": "x"} looked up by data.id would stop
        // at the text "x" and return it as the id.
        v = nullptr;
        break;
      }
      auto it = v->find(key);
      if (it == v->end()) {
        v = nullptr;
        break;
      }
      v = &*it;
    }
    // An empty text or a number does not end the search; the next path may still hold an id.
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  }
  return "";
}

}  // namespace

std::string NormalizeBaseURL(std::string_view configured) {
  std::string s(base::TrimSpace(configured));
  while (!s.empty() && s.back() == '/') s.pop_back();
  // The longer ending, 12 characters, is tried before the 7 of "/api/v1", so both can be cut in
  // turn: "/api/v1/api/v1/tumo" is emptied completely. An empty result leaves the client disabled.
  if (s.size() >= 12 && s.ends_with("/api/v1/tumo")) s.resize(s.size() - 12);
  if (s.size() >= 7 && s.ends_with("/api/v1")) s.resize(s.size() - 7);
  return s;
}

Client::Client(std::string baseURL, std::string internalToken, logger::LoggerPtr log, httpclient::Options http)
    : baseURL_(NormalizeBaseURL(baseURL)),
      token_(std::move(internalToken)),
      logger_(std::move(log)),
      http_(std::move(http)) {
  // Trimmed only for this check; token_ itself is sent with its blanks.
  const std::string_view trimmed = base::TrimSpace(token_);
  if (logger_ && trimmed.size() >= 4 && trimmed.starts_with("TODO")) {
    logger_->Warn(
        "VASK_INTERNAL_TOKEN looks like a placeholder; channels can still be created with the user's JWT, but agent "
        "posts to Tumo will be rejected");
  }
}

ClientPtr NewClient(std::string baseURL, std::string internalToken, logger::LoggerPtr log) {
  return std::make_shared<Client>(std::move(baseURL), std::move(internalToken), std::move(log));
}

// Replaces the source and returns the client for chaining. No lock guards users_, so set it before
// other threads use the client.
Client& Client::WithUserTokens(std::shared_ptr<const UserTokenSource> source) {
  users_ = std::move(source);
  return *this;
}

// Has no context to look at, so it can answer false where the overload below answers true for a
// caller with a token of their own.
bool Client::Enabled() const {
  if (baseURL_.empty()) return false;
  if (!token_.empty()) return true;
  return users_ && !users_->Token().empty();
}

bool Client::Enabled(const base::Context& ctx) const {
  if (baseURL_.empty()) return false;
  return !token_.empty() || !userToken(ctx).empty();
}

// The caller's token in the context wins over the session's, so a request acts for the person who
// made it. An empty one counts as absent; with no source either, the result is empty.
std::string Client::userToken(const base::Context& ctx) const {
  if (const std::string* t = quendel::RequestUserToken(ctx); t && !t->empty()) return *t;
  return users_ ? users_->Token() : std::string();
}

Client::Route Client::agentRoute(const base::Context& ctx, const std::string& agentID) const {
  // Path and token are chosen as a pair: the internal token goes with the internal path, a
  // person's token with the user path.
  if (!token_.empty()) return {baseURL_ + "/api/v1/tumo/internal/agent-principals/" + escapeSegment(agentID), token_};
  return {baseURL_ + "/api/v1/tumo/agent-principals/" + escapeSegment(agentID), userToken(ctx)};
}

Client::Route Client::route(const base::Context& ctx, const std::string& channelID) const {
  // The two routes differ at the end as well: "messages" on the internal one, "agent-messages" on
  // the user one.
  if (!token_.empty()) return {baseURL_ + "/api/v1/tumo/internal/channels/" + escapeSegment(channelID) + "/messages", token_};
  return {baseURL_ + "/api/v1/tumo/channels/" + escapeSegment(channelID) + "/agent-messages", userToken(ctx)};
}

namespace {

httpclient::Request jsonRequest(std::string method, std::string url, const std::string& bearer, std::string body) {
  httpclient::Request req{.Method = std::move(method), .URL = std::move(url)};
  req.Header.Set("Content-Type", "application/json");
  req.SetBearer(bearer);  // sent even when empty: the service answers that itself
  req.Body = std::move(body);
  req.MaxResponseBytes = kMaxReplyBytes;
  return req;
}

}  // namespace

base::Status Client::UpsertAgent(const base::Context& ctx, const std::string& agentID, UpsertAgentRequest in) const {
  // Ok here means only that nothing failed; a disabled client has sent nothing.
  if (!Enabled(ctx)) return base::Ok();
  // Overwrites whatever the caller put there; the request was taken by value, so the caller's copy
  // stays as it was.
  in.OwnerSystem = "murvo";
  const ordered_json body = {{"orgId", in.OrgID},
                             {"name", in.Name},
                             {"username", in.Username},
                             {"avatarUrl", in.AvatarURL},
                             {"description", in.Description},
                             {"ownerSystem", in.OwnerSystem}};
  const Route r = agentRoute(ctx, agentID);
  auto resp = http_.Do(ctx, jsonRequest("PUT", r.url, r.bearer, encode(body)));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "vask: upsert agent"));
  if (success(resp->Status)) return base::Ok();
  auto err = base::Errorf("vask: upsert agent returned {}: {}", resp->Status, refusalBody(*resp));
  if (logger_) logger_->Warn("vask upsert agent failed", {{"error", err}, {"agent_id", agentID}});
  return base::Fail(err);
}

base::Status Client::EnsureAgent(const base::Context& ctx, const std::string& agentID, const UpsertAgentRequest& req) {
  // Returns without recording the id, so a later call made when the client is enabled still
  // upserts.
  if (!Enabled(ctx) || base::TrimSpace(agentID).empty()) return base::Ok();
  {
    // The lock is let go before the request, so a slow upsert does not hold up calls for other
    // agents.
    std::lock_guard lock(mu_);
    if (registered_.contains(agentID)) return base::Ok();
  }
  // Two first calls for one agent may both upsert; the service takes the
  // same principal twice.
  if (auto st = UpsertAgent(ctx, agentID, req); !st) return st;
  std::lock_guard lock(mu_);
  registered_.insert(agentID);
  return base::Ok();
}

base::Status Client::post(const base::Context& ctx, const std::string& channelID, const std::string& agentID,
                          const std::string& content) const {
  // Comes before the id checks, so a disabled client answers Ok even for blank ids.
  if (!Enabled(ctx)) {
    if (logger_) logger_->Debug("vask disabled; message not sent", {{"channel_id", channelID}});
    return base::Ok();
  }
  if (base::TrimSpace(channelID).empty()) return base::Failf("vask: channel id is required");
  if (base::TrimSpace(agentID).empty()) return base::Fail(base::Error(kNoAuthor));
  const ordered_json body = {{"agentId", agentID}, {"content", content}, {"type", "text"}};
  const Route r = route(ctx, channelID);
  auto resp = http_.Do(ctx, jsonRequest("POST", r.url, r.bearer, encode(body)));
  if (!resp) {
    if (logger_) logger_->Warn("vask post failed", {{"error", resp.error()}, {"channel_id", channelID}});
    return base::Fail(base::Wrap(resp.error(), "vask: post"));
  }
  if (!success(resp->Status)) {
    if (logger_) {
      logger_->Warn("vask rejected message",
                    {{"status", resp->Status}, {"channel_id", channelID}, {"body", refusalBody(*resp)}});
    }
    // The service's text goes to the log only; the error carries just the status, unlike the one
    // from PostAs.
    return base::Failf("vask: status {}", resp->Status);
  }
  return base::Ok();
}

base::Status Client::NotifyAsk(const base::Context& ctx, const std::string& channelID, const std::string& agentID,
                               const std::string& askID, const std::string& question,
                               const std::string& contextText) const {
  std::string text = "**An agent needs a decision**\n\n" + question;
  // A blank context drops the whole part; otherwise the text is added untrimmed.
  if (!base::TrimSpace(contextText).empty()) text += "\n\n_Context:_ " + contextText;
  text += "\n\nAnswer in the app, or reply here referencing ask `" + askID + "`.";
  return post(ctx, channelID, agentID, text);
}

base::Result<std::string> Client::CreateChannel(const base::Context& ctx, const std::string& callerToken,
                                                const std::string& name, const std::string& topic) const {
  // An error and not a quiet Ok, because the caller expects a channel id. callerToken alone does
  // not enable the client: the internal token, the context or the session must supply one.
  if (!Enabled(ctx)) return base::Failf("vask: not configured");
  if (base::TrimSpace(callerToken).empty()) return base::Failf("vask: a caller token is required to create a channel");
  const ordered_json body = {{"name", name}, {"topic", topic}, {"type", "public"}, {"ownerSystem", "murvo"}};
  auto resp = http_.Do(ctx, jsonRequest("POST", baseURL_ + "/api/v1/tumo/channels", callerToken,
                                        encode(body)));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "vask: create channel"));
  if (!success(resp->Status)) return base::Failf("vask: create channel returned {}", resp->Status);
  // With exceptions turned off, bad JSON yields a discarded value instead of a throw.
  auto reply = nlohmann::json::parse(resp->Body, nullptr, false);
  if (reply.is_discarded()) return base::Failf("vask: decode channel: invalid JSON");
  std::string id = firstID(reply, {{"data", "id"}, {"id"}});
  // The service has already answered with success, so this error does not mean that no channel was
  // made.
  if (id.empty()) return base::Failf("vask: channel created but no id returned");
  return id;
}

base::Result<std::string> Client::PostAs(const base::Context& ctx, const std::string& channelID,
                                         const std::string& agentID, const std::string& content,
                                         const std::string& replyToID,
                                         const std::vector<Attachment>& attachments) const {
  // The same empty text as for a post whose reply names no id, so callers cannot tell the two
  // apart.
  if (!Enabled(ctx)) return std::string();
  if (base::TrimSpace(agentID).empty()) return base::Fail(base::Error(kNoAuthor));
  // Keys in byte order, as a map gives them.
  ordered_json body = {{"agentId", agentID}};
  // ordered_json writes keys in the order they are added, so this must come between agentId and
  // content.
  if (!attachments.empty()) {
    auto list = ordered_json::array();
    for (const auto& a : attachments) {
      list.push_back({{"type", a.Type}, {"url", a.URL}, {"name", a.Name}, {"size", a.Size}, {"mimeType", a.MimeType}});
    }
    body["attachments"] = std::move(list);
  }
  body["content"] = content;
  if (!replyToID.empty()) body["replyToId"] = replyToID;
  body["type"] = "text";
  const Route r = route(ctx, channelID);
  auto resp = http_.Do(ctx, jsonRequest("POST", r.url, r.bearer, encode(body)));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "vask: post"));
  if (!success(resp->Status)) {
    const std::string text = refusalBody(*resp);
    if (logger_) {
      logger_->Warn("vask rejected agent message",
                    {{"status", resp->Status}, {"channel_id", channelID}, {"agent_id", agentID}, {"body", text}});
    }
    return base::Failf("vask: status {}: {}", resp->Status, text);
  }
  auto reply = nlohmann::json::parse(resp->Body, nullptr, false);
  if (reply.is_discarded()) return std::string();  // posted; the service named no id
  // message.id wins over data.id, and that over a top-level id.
  return firstID(reply, {{"message", "id"}, {"data", "id"}, {"id"}});
}

}  // namespace murvo::vask
