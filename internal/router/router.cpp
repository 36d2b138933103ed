/*
 * Sends chat-completion requests to the model router over HTTP and turns the replies into JSON
 * text or messages. One-shot calls all run through Client::complete, which takes a planning key,
 * posts one request and extracts the JSON; BeginTurn instead takes one manager key and gives it to
 * a Turn, whose Chat calls share it and add up the token usage. Both paths use Post and
 * DecodeReply. Post logs a call that fails before a full reply is in, and its caller logs the
 * others, so a request gets one log line. A minted key is held by a KeyGuard from the moment it
 * exists, and that guard revokes it.
 */
#include "internal/router/router.hpp"

#include <cstdlib>

#include "internal/domain/vocabulary.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/payload/payload.hpp"
#include "pkg/promptclock/promptclock.hpp"

namespace murvo::router {

using base::Error;
using base::Fail;
using nlohmann::json;

namespace {

// Holds for the client built by the constructor; WithHTTP replaces that client, and this time-out
// with it.
constexpr auto kHTTPTimeout = std::chrono::seconds(120);
constexpr size_t kCompleteReadCap = 1 << 20;  // 1 MiB
constexpr size_t kChatReadCap = 4 << 20;      // 4 MiB
// Shortens only what goes into the log; the bodies sent and decoded keep their full length.
constexpr size_t kLogBodyCap = 4096;

// Compact output. The replace handler turns invalid UTF-8 into U+FFFD; with the default handler
// dump() would throw on a prompt or tool result that holds such bytes.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string JSONErrorText(const std::exception& e) {
  std::string s = e.what();
  if (!s.empty() && s[0] == '[') {
    if (auto end = s.find("] "); end != std::string::npos) s = s.substr(end + 2);
  }
  return s;
}

// A missing or null key is no error and leaves out untouched, so the caller's initial value serves
// as the default. Any other kind fails and names the place: a number under "content" gives "cannot
// read message.content as a string". The contains() check must stay first, because operator[] on a
// const json needs the key to exist.
base::Status ReadString(const json& obj, const char* key, std::string& out, std::string_view where) {
  if (!obj.contains(key) || obj[key].is_null()) return base::Ok();
  if (!obj[key].is_string()) return base::Failf("cannot read {}.{} as a string", where, key);
  out = obj[key].get<std::string>();
  return base::Ok();
}

// Follows the same rules as ReadString. A number written with a fraction, such as 12.0, is parsed
// as floating point and is refused.
base::Status ReadInt(const json& obj, const char* key, int64_t& out, std::string_view where) {
  if (!obj.contains(key) || obj[key].is_null()) return base::Ok();
  if (!obj[key].is_number_integer()) return base::Failf("cannot read {}.{} as an integer", where, key);
  out = obj[key].get<int64_t>();
  return base::Ok();
}

// The parts of a reply the client reads: the choices' messages, the error
// message and the usage. Other keys are ignored.
struct Reply {
  // A null choice, or one without a message, is held as an empty Message, so the size equals that
  // of the list received.
  std::vector<Message> choices;
  // May hold an empty string, when the error object had no message.
  std::optional<std::string> error_message;  // set when an error object came
  // Prompt tokens first, completion tokens second.
  std::optional<std::pair<int64_t, int64_t>> usage;
};

// Lenient about what is absent, strict about kinds: a missing or null key leaves its part of the
// Reply empty, while a value of the wrong kind fails the whole decode. The HTTP status plays no
// part here; the callers weigh it afterwards.
base::Result<Reply> DecodeReply(const std::string& body) {
  json j;
  try {
    // parse() throws on malformed text, an empty body included; the catch turns that into an
    // ordinary failed Result.
    j = json::parse(body);
  } catch (const std::exception& e) {
    return Fail(Error(JSONErrorText(e)));
  }
  Reply r;
  // A body of just "null" counts as an empty reply, so the caller goes on to report the missing
  // choices or an unknown error.
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Failf("reply is not a JSON object");
  if (j.contains("choices") && !j["choices"].is_null()) {
    if (!j["choices"].is_array()) return base::Failf("cannot read choices as a list");
    for (const json& c : j["choices"]) {
      if (c.is_null()) {
        r.choices.emplace_back();
        continue;
      }
      if (!c.is_object()) return base::Failf("cannot read a choice as an object");
      Message m;
      if (c.contains("message") && !c["message"].is_null()) {
        auto got = MessageFromJSON(c["message"]);
        if (!got) return Fail(got.error());
        m = std::move(*got);
      }
      r.choices.push_back(std::move(m));
    }
  }
  // An error object does not fail the decode. It is only recorded, for ErrorText to use when the
  // status is outside 2xx.
  if (j.contains("error") && !j["error"].is_null()) {
    if (!j["error"].is_object()) return base::Failf("cannot read error as an object");
    std::string msg;
    if (auto st = ReadString(j["error"], "message", msg, "error"); !st) return Fail(st.error());
    r.error_message = msg;
  }
  if (j.contains("usage") && !j["usage"].is_null()) {
    if (!j["usage"].is_object()) return base::Failf("cannot read usage as an object");
    // A count that is absent stays 0, so a usage object with only "prompt_tokens": 12 gives the
    // pair (12, 0).
    int64_t in = 0, out = 0;
    if (auto st = ReadInt(j["usage"], "prompt_tokens", in, "usage"); !st) return Fail(st.error());
    if (auto st = ReadInt(j["usage"], "completion_tokens", out, "usage"); !st) return Fail(st.error());
    r.usage = std::make_pair(in, out);
  }
  return r;
}

// A missing and an empty message are treated alike: status 500 without one gives "smart-router
// returned 500: unknown error".
std::string ErrorText(int status, const Reply& r) {
  std::string msg = r.error_message && !r.error_message->empty() ? *r.error_message : "unknown error";
  return fmt::format("smart-router returned {}: {}", status, msg);
}

// Bodies of up to 4096 bytes pass unchanged. A body of 5000 bytes is cut with TruncateUTF8 and
// gets "… [5000 bytes total]" appended, so the log still shows its real size.
std::string CutForLog(const std::string& body) {
  if (body.size() <= kLogBodyCap) return body;
  return fmt::format("{}… [{} bytes total]", base::TruncateUTF8(body, kLogBodyCap), body.size());
}

// The outcome of one POST to "/chat/completions".
struct Exchange {
  int status = 0;
  std::string body;
};

// Removes every trailing slash, since the callers append "/chat/completions" with its own:
// "host/v1//" becomes "host/v1". A value of only slashes ends up empty, which Enabled() reads as
// not configured.
std::string TrimBaseURL(std::string url) {
  url = std::string(base::TrimSpace(url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// ---- wire types ----

void to_json(json& j, const FunctionCall& f) { j = json{{"name", f.Name}, {"arguments", f.Arguments}}; }

// An ExtraContent that holds a JSON null is still written, as null; only nullopt leaves the key
// out. That mirrors MessageFromJSON, so a tool call can make the round trip unchanged.
void to_json(json& j, const ToolCall& c) {
  j = json{{"id", c.ID}, {"type", c.Type}, {"function", c.Function}};
  if (c.ExtraContent) j["extra_content"] = *c.ExtraContent;
}

// "content" has two forms: a plain string without images, a list of parts with them. The text "hi"
// and one image give a text part followed by an image_url part. The two tool keys are left out
// when empty, while "role" and "content" are always written.
void to_json(json& j, const Message& m) {
  j = json::object();
  j["role"] = m.Role;
  if (m.Images.empty()) {
    j["content"] = m.Content;
  } else {
    json parts = json::array();
    // An image-only message gets no text part, rather than an empty one.
    if (!m.Content.empty()) parts.push_back({{"type", "text"}, {"text", m.Content}});
    for (const auto& img : m.Images) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", img}}}});
    j["content"] = std::move(parts);
  }
  if (!m.ToolCalls.empty()) j["tool_calls"] = m.ToolCalls;
  if (!m.ToolCallID.empty()) j["tool_call_id"] = m.ToolCallID;
}

void to_json(json& j, const ToolFunction& f) {
  j = json{{"name", f.Name}, {"description", f.Description}, {"parameters", f.Parameters}};
}

void to_json(json& j, const ToolDef& d) { j = json{{"type", d.Type}, {"function", d.Function}}; }

// JSON null gives an empty Message, as do absent keys. The first value of a wrong kind ends the
// read with an error, and nothing of the partly filled message is returned.
base::Result<Message> MessageFromJSON(const json& j) {
  Message m;
  if (j.is_null()) return m;
  if (!j.is_object()) return base::Failf("cannot read a message as an object");
  if (auto st = ReadString(j, "role", m.Role, "message"); !st) return Fail(st.error());
  if (auto st = ReadString(j, "content", m.Content, "message"); !st) return Fail(st.error());
  if (auto st = ReadString(j, "tool_call_id", m.ToolCallID, "message"); !st) return Fail(st.error());
  if (j.contains("tool_calls") && !j["tool_calls"].is_null()) {
    if (!j["tool_calls"].is_array()) return base::Failf("cannot read message.tool_calls as a list");
    for (const json& c : j["tool_calls"]) {
      ToolCall tc;
      // A null entry still becomes an empty ToolCall below, so the calls keep their number and
      // order.
      if (!c.is_null()) {
        if (!c.is_object()) return base::Failf("cannot read a tool call as an object");
        if (auto st = ReadString(c, "id", tc.ID, "tool_call"); !st) return Fail(st.error());
        if (auto st = ReadString(c, "type", tc.Type, "tool_call"); !st) return Fail(st.error());
        if (c.contains("function") && !c["function"].is_null()) {
          const json& f = c["function"];
          if (!f.is_object()) return base::Failf("cannot read tool_call.function as an object");
          if (auto st = ReadString(f, "name", tc.Function.Name, "function"); !st) return Fail(st.error());
          // The arguments stay JSON text and are not parsed here; an object in place of a string
          // is an error.
          if (auto st = ReadString(f, "arguments", tc.Function.Arguments, "function"); !st) return Fail(st.error());
        }
        // Kept as it came, null included, so that it goes back the same.
        if (c.contains("extra_content")) tc.ExtraContent = c["extra_content"];
      }
      m.ToolCalls.push_back(std::move(tc));
    }
  }
  return m;
}

// ---- keys ----

namespace {

// Adapts the key service's client to KeySource, passing on only the ID and the key text. A null
// client is allowed: minting and revoking then fail with "quendel is not configured", and Ready()
// is false.
class QuendelKeys : public KeySource {
 public:
  explicit QuendelKeys(quendel::ClientPtr c) : c_(std::move(c)) {}
  base::Result<PlanKey> MintForManager(const base::Context& ctx, const std::string& subject_id,
                                       const std::string& user_id, const std::string& org_id) override {
    if (!c_) return base::Failf("quendel is not configured");
    auto k = c_->MintForManager(ctx, subject_id, user_id, org_id);
    if (!k) return Fail(k.error());
    return PlanKey{k->ID, k->Key};
  }
  base::Result<PlanKey> MintForPlanning(const base::Context& ctx, const std::string& subject_id,
                                        const std::string& user_id, const std::string& org_id) override {
    if (!c_) return base::Failf("quendel is not configured");
    auto k = c_->MintForPlanning(ctx, subject_id, user_id, org_id);
    if (!k) return Fail(k.error());
    return PlanKey{k->ID, k->Key};
  }
  bool Ready() const override { return c_ && c_->Enabled(); }
  base::Status Revoke(const base::Context& ctx, const std::string& key_id) override {
    if (!c_) return base::Failf("quendel is not configured");
    return c_->Revoke(ctx, key_id);
  }

 private:
  quendel::ClientPtr c_;
};

}  // namespace

// The returned source is non-null even for a null client, so code that tests only the pointer will
// try to mint; Ready() tells the two cases apart.
KeySourcePtr NewQuendelKeySource(quendel::ClientPtr client) { return std::make_shared<QuendelKeys>(std::move(client)); }

// A non-null keys_ is what marks a guard as holding a key to revoke. The detached context is made
// here rather than in Release(), when the caller's context may already be cancelled.
KeyGuard::KeyGuard(KeySourcePtr keys, std::string key_id, const base::Context& ctx, logger::LoggerPtr log)
    : keys_(std::move(keys)), key_id_(std::move(key_id)), ctx_(std::make_unique<const base::Context>(base::WithoutCancel(ctx))),
      log_(std::move(log)) {}

KeyGuard::~KeyGuard() { Release(); }

// Leaves the source without a KeySource, so its destructor does nothing and the key has one guard
// responsible for it.
KeyGuard::KeyGuard(KeyGuard&& o) noexcept
    : keys_(std::move(o.keys_)), key_id_(std::move(o.key_id_)), ctx_(std::move(o.ctx_)), log_(std::move(o.log_)) {
  o.keys_.reset();
}

KeyGuard& KeyGuard::operator=(KeyGuard&& o) noexcept {
  if (this != &o) {
    // The key held so far must be revoked before the members are overwritten, or its id would be
    // lost. The self-assignment test above keeps this from revoking a key that the guard is meant
    // to keep.
    Release();
    keys_ = std::move(o.keys_);
    key_id_ = std::move(o.key_id_);
    ctx_ = std::move(o.ctx_);
    log_ = std::move(o.log_);
    o.keys_.reset();
  }
  return *this;
}

// Safe to repeat: an explicit End() followed by the destructor revokes once, because the first
// call empties keys_ and the second returns at the test. It also means that a failed revocation is
// not tried again.
void KeyGuard::Release() {
  if (!keys_) return;
  // Cleared before Revoke runs, so the guard already counts as released during the call; the local
  // pointer keeps the source alive until it returns.
  auto keys = std::move(keys_);
  keys_.reset();
  auto st = keys->Revoke(ctx_ ? *ctx_ : base::Background(), key_id_);
  if (!st && log_) log_->Warn("scoped key not revoked", {{"error", st.error()}, {"key_id", key_id_}});
}

// ---- client ----

Client::Client(std::string base_url, std::string api_key, std::string model, logger::LoggerPtr log)
    : base_url_(TrimBaseURL(std::move(base_url))),
      api_key_(std::move(api_key)),
      model_(model.empty() ? "auto" : std::move(model)),
      log_(std::move(log)),
      http_(httpclient::Options{.Timeout = kHTTPTimeout}) {}

// Shared ownership matters here: it is what lets BeginTurn hand its Turn an owning pointer to the
// client.
ClientPtr NewClient(std::string base_url, std::string api_key, std::string model, logger::LoggerPtr log) {
  return std::make_shared<Client>(std::move(base_url), std::move(api_key), std::move(model), std::move(log));
}

// Once set, the source takes precedence over the fixed key: complete() and BeginTurn() then mint
// for each call or turn and do not send api_key_.
Client& Client::WithKeySource(KeySourcePtr keys) {
  keys_ = std::move(keys);
  return *this;
}

Client& Client::WithHTTP(httpclient::Options opts) {
  http_ = httpclient::Client(std::move(opts));
  return *this;
}

// A fixed key is enough by itself, without asking the source whether it is ready. Without one, the
// source decides.
bool Client::Enabled() const {
  if (base_url_.empty()) return false;
  if (!api_key_.empty()) return true;
  return keys_ && keys_->Ready();
}

// Case and surrounding white space do not matter, so " TRUE " counts as true, while "on" and an
// unset variable do not.
bool logRouterBodies() {
  const char* v = std::getenv("MURVO_LOG_ROUTER");
  if (!v) return false;
  std::string s = base::ToLower(base::TrimSpace(v));
  return s == "1" || s == "true" || s == "yes";
}

// Reports a failure at error level and a success at info level. An err makes the call a failure
// whatever the status: 200 with an unreadable body is logged as failed. Without err, 200 to 299
// succeed and the rest fail, including the 0 used when no reply came. The bearer key is not among
// the fields.
void Client::logCall(const std::string& model, std::chrono::steady_clock::time_point start, int status,
                     const std::string& request_body, const std::string& response_body,
                     const std::optional<base::Error>& err) const {
  if (!log_) return;
  bool bodies = logRouterBodies();
  bool failed = err.has_value() || status == 0 || status < 200 || status > 299;
  logger::Fields f{{"url", base_url_ + "/chat/completions"},
                   {"model", model},
                   {"status", status},
                   {"took", std::chrono::steady_clock::now() - start},
                   {"request_bytes", request_body.size()},
                   {"response_bytes", response_body.size()}};
  if (bodies) f.emplace_back("request", CutForLog(request_body));
  // The response is logged for failures even when body logging is off, since it usually says why
  // the call failed; the request, which holds the prompts, needs the switch.
  if (failed || bodies) f.emplace_back("response", CutForLog(response_body));
  if (err) f.emplace_back("error", *err);
  if (failed) {
    log_->Error("smart-router call failed", f);
  } else {
    log_->Info("smart-router call", f);
  }
}

namespace {

// Posts a chat request and reads its reply, logging the call. The error texts
// are those of both call kinds.
base::Result<Exchange> Post(const Client& c, const httpclient::Client& http, const base::Context& ctx,
                            const std::string& url, const std::string& key, const std::string& model,
                            const std::string& body, size_t cap) {
  httpclient::Request req{.Method = "POST", .URL = url, .Body = body, .MaxResponseBytes = cap};
  req.Header.Set("Content-Type", "application/json");
  req.SetBearer(key);
  httpclient::Response head;
  // Do() fills this even when it then fails. A status above 0 in it tells a reply that broke off
  // midway from a router that never answered, and so picks the error text below.
  req.HeadOut = &head;
  auto start = std::chrono::steady_clock::now();
  auto resp = http.Do(ctx, req);
  if (!resp) {
    if (head.Status > 0) {
      // The reply had begun: the body could not be read.
      c.logCall(model, start, head.Status, body, "", resp.error());
      return Fail(base::Wrap(resp.error(), "read response"));
    }
    c.logCall(model, start, 0, body, "", resp.error());
    return Fail(base::Wrap(resp.error(), "call smart-router"));
  }
  // Any complete reply counts as success here, a 500 included. It is not logged at this point
  // because the callers do that; logging here too would double the line.
  return Exchange{resp->Status, std::move(resp->Body)};
}

}  // namespace

// Does not test Enabled() itself, so callers do that first. The key lives for this call only: it
// is minted, used for one request and revoked as the function returns, on failure as on success.
// The subject, user and org ids go only into minting and are not part of the request.
base::Result<std::string> Client::complete(const base::Context& ctx, const std::string& system_prompt,
                                           const std::string& user_prompt, const std::string& subject_id,
                                           const std::string& user_id, const std::string& org_id) const {
  std::string key = api_key_;
  // Starts empty and stays so with a fixed key, which is then not revoked.
  KeyGuard guard;
  if (keys_) {
    auto minted = keys_->MintForPlanning(ctx, subject_id, user_id, org_id);
    if (!minted) return Fail(base::Wrap(minted.error(), "mint key"));
    key = minted->Key;
    // Armed straight after minting, before the next step that can return early; a return between
    // the two would leave the key unrevoked.
    guard = KeyGuard(keys_, minted->ID, ctx, log_);
  }

  json body{{"model", model_},
            {"messages",
             json::array({{{"role", "system"}, {"content", promptclock::Append(system_prompt)}},
                          {{"role", "user"}, {"content", user_prompt}}})},
            {"temperature", 0.1}};
  std::string req_body = Dump(body);

  auto start = std::chrono::steady_clock::now();
  auto ex = Post(*this, http_, ctx, base_url_ + "/chat/completions", key, model_, req_body, kCompleteReadCap);
  if (!ex) return Fail(ex.error());

  logCall(model_, start, ex->status, req_body, ex->body, std::nullopt);
  // Decoded before the status is judged, because the error text for a status outside 2xx is taken
  // from the decoded reply.
  auto reply = DecodeReply(ex->body);
  if (!reply) return Fail(base::Wrap(reply.error(), "decode response"));
  if (ex->status < 200 || ex->status > 299) return Fail(Error(ErrorText(ex->status, *reply)));
  if (reply->choices.empty()) return base::Failf("smart-router returned no choices");
  // Only the first choice is used, and of it only the text; ExtractJSON's result is the result of
  // the call.
  return payload::ExtractJSON(reply->choices.front().Content);
}

base::Result<std::string> Client::CompleteJSON(const base::Context& ctx, const std::string& system_prompt,
                                               const std::string& user_prompt, const std::string& subject_id,
                                               const std::string& user_id, const std::string& org_id) const {
  if (!Enabled()) return base::Failf("smart-router is not configured");
  return complete(ctx, system_prompt, user_prompt, subject_id, user_id, org_id);
}

base::Result<std::string> Client::GeneratePlan(const base::Context& ctx, const std::string& brief,
                                               const std::string& task_id, const std::string& user_id,
                                               const std::string& org_id) const {
  return GeneratePlanWithHistory(ctx, brief, "", task_id, user_id, org_id);
}

// A history of only white space counts as none. Otherwise it follows the brief after a blank line:
// "Fix login" with " step1 done " gives "Fix login\n\nstep1 done". The planning prompt has a rule
// for such a follow-up record, so the two belong together. The task id serves as the key's
// subject.
base::Result<std::string> Client::GeneratePlanWithHistory(const base::Context& ctx, const std::string& brief,
                                                          const std::string& history, const std::string& task_id,
                                                          const std::string& user_id,
                                                          const std::string& org_id) const {
  if (!Enabled()) return base::Failf("planner: smart-router is not configured; refusing to invent a plan");
  std::string h(base::TrimSpace(history));
  std::string user_prompt = h.empty() ? brief : brief + "\n\n" + h;
  return complete(ctx, planSystemPrompt(), user_prompt, task_id, user_id, org_id);
}

base::Result<std::unique_ptr<Turn>> Client::BeginTurn(const base::Context& ctx, const std::string& subject_id,
                                                      const std::string& user_id, const std::string& org_id) const {
  if (!Enabled()) return base::Failf("smart-router is not configured");
  // An owning pointer when a shared_ptr holds the client, so the Turn keeps it alive.
  std::shared_ptr<const Client> self = weak_from_this().lock();
  // For a client that no shared_ptr owns, such as one on the stack, this aliasing pointer refers
  // to it without owning it; the client must then outlive the Turn.
  if (!self) self = std::shared_ptr<const Client>(std::shared_ptr<const Client>(), this);
  // With the fixed key the guard is empty, so ending the turn revokes nothing. Plain new is needed
  // because Turn's constructor is private and make_unique could not reach it.
  if (!keys_) return std::unique_ptr<Turn>(new Turn(self, api_key_, KeyGuard()));
  auto minted = keys_->MintForManager(ctx, subject_id, user_id, org_id);
  if (!minted) return Fail(base::Wrap(minted.error(), "mint key"));
  return std::unique_ptr<Turn>(new Turn(self, minted->Key, KeyGuard(keys_, minted->ID, ctx, log_)));
}

// ---- turn ----

Turn& Turn::UseModel(std::string_view model) {
  model_ = std::string(base::TrimSpace(model));
  return *this;
}

// The Turn remembers its key, model and usage but not the conversation: the caller passes the
// whole message list every time and adds the answer to it before the next call.
base::Result<Message> Turn::Chat(const base::Context& ctx, const std::vector<Message>& messages,
                                 const std::vector<ToolDef>& tools) {
  const Client& c = *c_;
  std::string model = model_.empty() ? c.model_ : model_;
  json body{{"model", model}, {"messages", messages}};
  if (!tools.empty()) body["tools"] = tools;
  body["temperature"] = 0.3;
  std::string req_body = Dump(body);

  auto start = std::chrono::steady_clock::now();
  auto ex = Post(c, c.http_, ctx, c.base_url_ + "/chat/completions", api_key_, model, req_body, kChatReadCap);
  if (!ex) return Fail(ex.error());

  c.logCall(model, start, ex->status, req_body, ex->body, std::nullopt);
  auto reply = DecodeReply(ex->body);
  if (!reply) return Fail(base::Wrap(reply.error(), "decode response"));
  if (ex->status < 200 || ex->status > 299) return Fail(Error(ErrorText(ex->status, *reply)));
  // Counted before the test for choices, so a 2xx reply without any still adds its tokens; a reply
  // outside 2xx has returned already and adds none. Replies with 100/20 and 150/30 leave Usage()
  // at 250/50.
  if (reply->usage) {
    usage_in_ += reply->usage->first;
    usage_out_ += reply->usage->second;
  }
  if (reply->choices.empty()) return base::Failf("smart-router returned no choices");
  Message m = std::move(reply->choices.front());
  // Set whatever role the reply carried, or none, so that the message can go back into the list as
  // it is.
  m.Role = "assistant";
  return m;
}

// ---- the planning prompt ----

std::string planSystemPrompt() {
  // Sent to the model as written, line breaks included. The text ends in a newline so that the
  // role catalogue starts on its own line.
  std::string head = R"(You decompose a task into an executable plan.
Return only a JSON object: no prose before or after it and no code fences. Its shape:
{
  "estimated_spend": <integer: the tokens the whole plan is expected to consume>,
  "ceiling": <integer: a hard cap on the run's tokens, set above estimated_spend with headroom>,
  "steps": [
    {
      "id": "<a short stable id such as step1>",
      "role": "<a role slug from the catalogue below>",
      "instruction": "<what this step must accomplish, specific and self-contained>",
      "computer_class": "<one of: base, heavy>",
      "token_budget": <integer: the tokens for this step alone>,
      "step_cap": <integer: the most tool iterations this step may take>,
      "depends_on": ["<ids of the steps that must finish before this one>"],
      "agent_name": "<a human first name for the agent in this role>"
    }
  ]
}

Role catalogue (use the slug, pick the most specific match; do not invent slugs):
)";
  // Opens with two newlines to set the rules off from the catalogue. They are instructions to the
  // model only: the planning call returns the extracted JSON without comparing it to them. The
  // budget rules fit together: steps of 200000 and 600000 tokens need a ceiling above 800000.
  std::string rules = R"(

Rules:
- Prefer few steps. One step is right for a small task. Invent no work that the brief does not ask for.
- Every instruction stands on its own. The agent that runs a step sees the task brief and its own instruction and nothing else: not the other steps and not your reasoning. Name in the instruction every file, behaviour and acceptance criterion the step needs.
- "depends_on" names only ids defined in this same plan, and the dependencies form no cycle.
- Steps that do not need each other have no dependency between them, so that they can run in parallel.
- Budgets are proportionate to the work: a one-file edit is not the size of a migration.
- Token budgets cover a whole agent loop, not one model call: a step resends its growing conversation on every iteration, so a small step costs about 200000 tokens and a large one several times that. Budgets are in hundreds of thousands, never thousands, and the ceiling exceeds the sum of all step budgets.
- Use "heavy" only for large builds, long test suites or model work.
- "agent_name" is one human first name, one word, that echoes the role or the work (a designer on a game might be called Pixel). Use the same name on every step of the same role and a different name for each role. Never a number, a title, an emoji or a real public figure.
- A brief may be followed by a record of the work already done on the task (a follow-up). Then plan only what the follow-up asks for: the drive still holds every file the earlier steps produced, so nothing is cloned, read or generated again, and each instruction names the existing file to amend. Redoing finished work is the costliest error a plan can make.)";
  // The catalogue is fetched on every call rather than copied into the text, so the prompt names
  // the roles that the domain code defines.
  return head + domain::RolePromptBlock() + rules;
}

}  // namespace murvo::router
