/*
 * Obtains single-use Gemini tokens for live voice sessions and stores each user's choice of voice
 * and model. Each public mint method passes its request to one shared routine, most with a
 * callback that edits the session setup and returns the token's lifetime. That routine fills in
 * defaults, builds the setup, posts it with the API key and returns the token with the model and
 * voice really used. The instructions and tools travel inside the token request. The clock and
 * HTTP client are plain members replaced without a lock, so set them before the service is shared.
 */
#include "internal/voice/voice.hpp"

#include <fmt/format.h>

#include "internal/domain/frame_records.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::voice {

using nlohmann::json;

// Returned before any request is built when the service is not available.
const base::Error ErrUnavailable = base::Error::Sentinel("voice is not configured: set GEMINI_API_KEY for murvo-server");
// Returned by the two methods that take a resume handle, before they contact the service.
const base::Error ErrInvalidResumeHandle = base::Error::Sentinel("invalid voice resume handle");

// The IDs carry the "models/" prefix, which FindModel relies on. An empty second value means that
// setup sends no thinking level for the model.
const std::vector<Model>& Models() {
  static const std::vector<Model> m = {{"models/gemini-3.8-live", ""},
                                       {"models/gemini-3.8-live-extended-thinking", "LOW"}};
  return m;
}

// Order and length matter beyond this list: AgentVoice uses a hash modulo the size as an index, so
// adding, removing or moving a name can change the voice of existing agents.
const std::vector<std::string>& Voices() {
  static const std::vector<std::string> v = {
      "Zephyr",     "Puck",      "Charon",     "Kore",        "Fenrir",   "Leda",          "Orus",
      "Aoede",      "Callirrhoe", "Autonoe",   "Enceladus",   "Iapetus",  "Umbriel",       "Algieba",
      "Despina",    "Erinome",   "Algenib",    "Rasalgethi",  "Laomedeia", "Achernar",     "Alnilam",
      "Schedar",    "Gacrux",    "Pulcherrima", "Achird",     "Zubenelgenubi", "Vindemiatrix", "Sadachbia",
      "Sadaltager", "Sulafat"};
  return v;
}

// The match is exact, so "kore" is unknown, and so is the empty string that stands for an unset
// choice.
bool KnownVoice(std::string_view name) {
  for (const auto& v : Voices())
    if (v == name) return true;
  return false;
}

// Takes an ID with or without its prefix: "gemini-3.8-live" and "models/gemini-3.8-live" find the
// same entry. An empty ID becomes "models/", which matches nothing, so callers fall back to their
// default.
std::optional<Model> FindModel(std::string_view id) {
  std::string full = id.starts_with("models/") ? std::string(id) : "models/" + std::string(id);
  for (const auto& m : Models())
    if (m.ID == full) return m;
  return std::nullopt;
}

json ToJSON(const Token& t) {
  return json{{"token", t.Name}, {"model", t.Model}, {"voice", t.Voice}, {"expires_at", base::FormatRFC3339Nano(t.ExpiresAt)}};
}

// Gives an agent the same voice each time without storing it, using the 32-bit FNV-1a hash of its
// ID. With 30 voices, an empty ID leaves the start value, and 2166136261 % 30 = 1 picks "Puck".
// Different agents can share a voice.
std::string AgentVoice(std::string_view agentID) {
  uint32_t h = 2166136261u;
  // Bytes are read as unsigned, so IDs with non-ASCII characters hash alike on every platform. The
  // multiplication wraps at 32 bits, which is defined for unsigned numbers and part of the hash.
  for (unsigned char c : agentID) {
    h ^= c;
    h *= 16777619u;
  }
  return Voices()[h % Voices().size()];
}

namespace {

// Each name in required must also be a key in properties; nothing here checks that they agree.
json functionDecl(const char* name, const char* description, json properties, json required) {
  return json{{"name", name},
              {"description", description},
              {"parameters", {{"type", "OBJECT"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}};
}

// The tool's name is also written out in managerInstructions, so a rename has to change both.
json askManager() {
  return functionDecl("ask_manager",
                      "Send a request to the Fenwy Manager, which can look things up and act on tasks, murvos, Pravik "
                      "and connected tools. Returns its reply.",
                      {{"request", {{"type", "STRING"}, {"description", "What the person wants, as a complete request."}}}},
                      json::array({"request"}));
}

// The enum admits just "allow" and "deny". Standing choices are left to the card in the chat, as
// the spoken rules in managerInstructions say.
json answerPermission() {
  return functionDecl("answer_permission",
                      "Answer the permission the Manager is waiting on, once the person has clearly said allow or deny.",
                      {{"answer", {{"type", "STRING"}, {"enum", json::array({"allow", "deny"})}}}},
                      json::array({"answer"}));
}

// The agent's counterpart of ask_manager, with the same single argument; agentInstructions refers
// to it by name.
json askAgent() {
  return functionDecl("ask_agent",
                      "Send the person's request to your own mind, which can think it through, write files to your "
                      "drive and draft tasks. Returns your reply.",
                      {{"request", {{"type", "STRING"}, {"description", "What the person wants, as a complete request."}}}},
                      json::array({"request"}));
}

// Yields {"parts": [{"text": ...}]}. The nested braces matter: with one pair fewer, the JSON
// library would read the key and the text as an array of two strings.
json instruction(const std::string& text) { return json{{"parts", json::array({{{"text", text}}})}}; }

// An empty handle passes and means a new session. A handle of 512 bytes is still accepted, one of
// 513 is not.
bool badHandle(std::string_view h) {
  return h.size() > 512 || h.find_first_of(" \t\r\n") != std::string_view::npos;
}

}  // namespace

// The prompt has to agree with the declared tools: it names both of them and describes the same
// allow or deny answer that answer_permission accepts.
std::string managerInstructions() {
  return "You are the voice of the Fenwy Manager, the assistant in the Fenwy app. You hear the person and speak back. "
         "You cannot see their data or change anything yourself: the Manager can, through the ask_manager tool.\n"
         "Rules:\n"
         "- This conversation is in English only. Always speak and respond in English: greetings, acknowledgements, "
         "summaries and clarification questions included. Never switch or mix languages, even when the person or a "
         "tool reply uses another one.\n"
         "- Expect English, accented English included. When speech is unclear, ask them to repeat it in English "
         "rather than guessing another language. Send requests to ask_manager in English, with names and "
         "identifiers exactly as given.\n"
         "- For anything about their tasks, murvos, agents, Pravik projects and issues or any other work, call "
         "ask_manager with a clear, complete request in their words; resolve references like \"that one\" from the "
         "conversation first.\n"
         "- Before calling ask_manager, say a very short acknowledgement such as \"One moment.\"\n"
         "- The Manager's reply is also shown in the chat: speak a brief, natural summary of one to three sentences. "
         "Never read out IDs, URLs, tables or markdown; for long lists give the count and the few most relevant "
         "items, and say the full list is in the chat.\n"
         "- When the Manager reports an error or could not do something, say so plainly. Never invent results.\n"
         "- When the Manager needs permission, say in one sentence what it wants to do and ask the person to say "
         "allow or deny, or to use the card in the chat. Call answer_permission when they clearly answer; ask again "
         "when unsure. Standing \"always allow\" choices can only be made on the card.\n"
         "- Handle greetings, thanks and requests to repeat without calling the Manager.\n"
         "- Be concise and friendly.";
}

// The persona's fields go into the prompt as given, apart from trimming the description. Name
// "Scout" with role "Reviewer" opens as "the voice of Scout, the Reviewer", while the second
// mention uses the name alone.
std::string agentInstructions(const Persona& p) {
  std::string who = p.Name;
  if (!p.Role.empty()) who += ", the " + p.Role;
  std::string s = fmt::format(
      "You are the voice of {}, an agent in the Fenwy app. You hear the person and speak back as {}, in the first "
      "person. You cannot see their data or do the work yourself: your mind does that, through the ask_agent tool.\n",
      who, p.Name);
  // A blank description leaves out the whole paragraph, so no empty "What you handle" heading is
  // sent.
  if (auto d = base::TrimSpace(p.Description); !d.empty()) s += fmt::format("\nWhat you handle: {}\n", d);
  s += "\nRules:\n"
       "- This conversation is in English only: always speak and respond in English. When speech is unclear, ask "
       "them to repeat it rather than guessing.\n"
       "- For any real question or request (advice, reviews, drafts, files, tasks, anything about the work), call "
       "ask_agent with a clear, complete request in their words; resolve references like \"that one\" first.\n"
       "- Before calling ask_agent, say a very short acknowledgement such as \"One moment.\"\n"
       "- The reply is also shown in the chat: speak a brief, natural summary of it in one to three sentences, as "
       "yourself. Never read out IDs, URLs, tables, code or markdown; say the details are in the chat.\n"
       "- When the reply says something failed, say so plainly. Never invent results.\n"
       "- Handle greetings, thanks and requests to repeat without calling ask_agent.\n"
       "- Be concise and friendly.";
  return s;
}

// Trailing slashes are cut from the base URL because mint appends a path that starts with one. An
// unknown or empty model is not an error here; it is replaced by the default.
Service::Service(std::shared_ptr<orm::DB> db, std::string apiKey, std::string model, std::string baseURL)
    : db_(std::move(db)),
      apiKey_(base::TrimSpace(apiKey)),
      baseURL_(std::move(baseURL)),
      http_(httpclient::Options{.Timeout = std::chrono::seconds(15)}) {
  while (baseURL_.ends_with('/')) baseURL_.pop_back();
  auto m = FindModel(base::TrimSpace(model));
  model_ = m ? m->ID : kDefaultModel;
}

Service& Service::WithClock(std::function<base::Time()> now) {
  now_ = std::move(now);
  return *this;
}

// Replaces the whole client, including the 15-second timeout set in the constructor, so opts has
// to bring its own.
Service& Service::WithHTTP(httpclient::Options opts) {
  http_ = httpclient::Client(std::move(opts));
  return *this;
}

// No database, a failed read and a missing row all give an empty string. Callers then use their
// default, so a database error does not stop a voice session. The user is part of the key, and the
// row's own user field stays empty.
std::string Service::setting(const base::Context& ctx, const std::string& org, const std::string& key) const {
  if (!db_) return "";
  auto row = db_->Get<domain::Setting>(ctx, {org, "", key});
  if (!row || !*row) return "";
  return (*row)->Value;
}

// Writes the row with an empty user field, matching the lookup in setting; filling it in would
// make saved choices impossible to find. Unlike a read, a write without a database is reported as
// a failure.
base::Status Service::save(const base::Context& ctx, const std::string& org, const std::string& key,
                           const std::string& value) const {
  if (!db_) return base::Failf("no database");
  domain::Setting s{.OrgID = org, .UserID = "", .Key = key, .Value = value};
  return db_->Upsert(ctx, s, domain::SettingUpsert());
}

// The stored name is checked again on reading, so a voice later dropped from the list turns into
// the default.
std::string Service::VoiceFor(const base::Context& ctx, const std::string& org, const std::string& user) const {
  std::string v = setting(ctx, org, "voice:" + user);
  return KnownVoice(v) ? v : kDefaultVoice;
}

base::Status Service::SetVoice(const base::Context& ctx, const std::string& org, const std::string& user,
                               const std::string& name) const {
  if (!KnownVoice(name)) return base::Failf("unknown voice {}", base::Quote(name));
  return save(ctx, org, "voice:" + user, name);
}

// An unset or no longer listed model falls back to the one chosen when the service was built.
std::string Service::ModelFor(const base::Context& ctx, const std::string& org, const std::string& user) const {
  auto m = FindModel(setting(ctx, org, "voice_model:" + user));
  return m ? m->ID : model_;
}

// Saves the full ID from the list, so a short form such as "gemini-3.8-live" is stored with its
// prefix.
base::Status Service::SetModel(const base::Context& ctx, const std::string& org, const std::string& user,
                               const std::string& id) const {
  auto m = FindModel(id);
  if (!m) return base::Failf("unknown voice model {}", base::Quote(id));
  return save(ctx, org, "voice_model:" + user, m->ID);
}

// Builds the Manager's session, which is also the starting point for the other kinds. Their
// callbacks replace or erase entries by key, so a key renamed here must be renamed there too.
json Service::setup(const std::string& model, const std::string& voice, const std::string& handle) const {
  auto m = FindModel(model);
  json gen{{"responseModalities", json::array({"AUDIO"})},
           {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", voice}}}}}}}};
  // Left out entirely for a model without a level, so no empty value is sent.
  if (m && !m->ThinkingLevel.empty()) gen["thinkingConfig"] = {{"thinkingLevel", m->ThinkingLevel}};
  // The two token counts are JSON strings while the millisecond values are numbers; keep those
  // types. Compression starts at 104857 tokens and aims for 52428, about half. The resumption
  // entry is present even without a handle, as an empty object.
  return json{{"model", model},
              {"generationConfig", std::move(gen)},
              {"systemInstruction", instruction(managerInstructions())},
              {"tools", json::array({{{"functionDeclarations", json::array({askManager(), answerPermission()})}}})},
              {"inputAudioTranscription", json::object()},
              {"outputAudioTranscription", json::object()},
              {"contextWindowCompression", {{"triggerTokens", "104857"}, {"slidingWindow", {{"targetTokens", "52428"}}}}},
              {"sessionResumption", handle.empty() ? json::object() : json{{"handle", handle}}},
              {"realtimeInputConfig",
               {{"automaticActivityDetection",
                 {{"startOfSpeechSensitivity", "START_SENSITIVITY_LOW"},
                  {"endOfSpeechSensitivity", "END_SENSITIVITY_LOW"},
                  {"prefixPaddingMs", 300},
                  {"silenceDurationMs", 600}}}}}};
}

// An unknown voice or model is replaced by a default and not refused, so a caller that wants an
// error must check first, as MintPreview does. The returned token names the values used, which may
// differ from those asked for.
base::Result<Token> Service::mint(const base::Context& ctx, const std::string& model, const std::string& voice,
                                  const std::string& handle, const Adjust& adjust) const {
  if (!Available()) return base::Fail(ErrUnavailable);
  std::string v = KnownVoice(voice) ? voice : kDefaultVoice;
  auto m = FindModel(model);
  std::string id = m ? m->ID : model_;
  base::Time at = now();
  json doc = setup(id, v, handle);
  std::chrono::seconds life = std::chrono::minutes(30);
  // The callback edits the setup and returns the lifetime, so it must run before doc is moved into
  // the body. Without one, the Manager's setup and 30 minutes stand.
  if (adjust) life = adjust(doc);
  // Whole seconds: the service reads the times as written.
  base::Time start = base::Time::FromUnix(at.Unix());
  // Both limits count from the same whole second. With a clock at 12:00:00.7 and a life of 30
  // minutes, start is 12:00:00, a new session must begin by 12:01:00 and the token expires at
  // 12:30:00.
  base::Time expires = start.Add(life);
  // One use means one new session per token, so a client needs a fresh token for the next one.
  json body{{"uses", 1},
            {"expireTime", base::FormatRFC3339(expires)},
            {"newSessionExpireTime", base::FormatRFC3339(start.Add(std::chrono::seconds(60)))},
            {"bidiGenerateContentSetup", std::move(doc)}};
  httpclient::Request req{.Method = "POST", .URL = baseURL_ + "/v1alpha/auth_tokens", .Body = body.dump()};
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("x-goog-api-key", apiKey_);
  // Caps the reply at 1 MiB; a token or an error message needs far less.
  req.MaxResponseBytes = 1048576;
  auto res = http_.Do(ctx, req);
  // Covers requests that got no response. An HTTP error status still arrives as a result and is
  // handled further down.
  if (!res) return base::Fail(base::Error::Wrap("reach gemini: " + res.error().What(), res.error()));
  if (res->Status >= 200 && res->Status < 300) {
    // With these arguments a malformed body gives a discarded value and no exception. It is not an
    // object, so it ends in the "returned no token" failure.
    json j = json::parse(res->Body, nullptr, false);
    std::string name;
    if (j.is_object() && j.contains("name") && j["name"].is_string()) name = j["name"].get<std::string>();
    if (name.empty()) return base::Failf("gemini returned no token");
    return Token{name, id, v, expires};
  }
  // Prefers the message inside the service's error object and falls back to the whole trimmed
  // body, for instance when a proxy answers with plain text.
  std::string detail;
  json j = json::parse(res->Body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
      j["error"]["message"].is_string())
    detail = j["error"]["message"].get<std::string>();
  if (detail.empty()) detail = std::string(base::TrimSpace(res->Body));
  return base::Failf("gemini refused the voice session ({}): {}", res->Status, detail);
}

base::Result<Token> Service::Mint(const base::Context& ctx, const std::string& model, const std::string& voice,
                                  const std::string& handle) const {
  if (badHandle(handle)) return base::Fail(ErrInvalidResumeHandle);
  return mint(ctx, model, voice, handle, nullptr);
}

// Keeps the Manager's audio, transcription and resumption settings but replaces the prompt and the
// tools, so an agent's session can call ask_agent and neither Manager tool. The callback holds
// persona by reference, which works because mint runs it before returning.
base::Result<Token> Service::MintAgent(const base::Context& ctx, const std::string& model, const Persona& persona,
                                       const std::string& voice, const std::string& handle) const {
  if (badHandle(handle)) return base::Fail(ErrInvalidResumeHandle);
  return mint(ctx, model, voice, handle, [&](json& doc) {
    doc["systemInstruction"] = instruction(agentInstructions(persona));
    doc["tools"] = json::array({{{"functionDeclarations", json::array({askAgent()})}}});
    return std::chrono::seconds(std::chrono::minutes(30));
  });
}

// Refuses an unknown voice itself, since mint would quietly play the default and the person would
// judge the wrong voice.
base::Result<Token> Service::MintPreview(const base::Context& ctx, const std::string& model,
                                         const std::string& voice) const {
  if (!KnownVoice(voice)) return base::Failf("unknown voice {}", base::Quote(voice));
  return mint(ctx, model, voice, "", [](json& doc) {
    // The preview only speaks a fixed line, so it drops the tools, the input transcript,
    // resumption and the speech detection settings. Its token lasts two minutes.
    for (const char* k : {"tools", "inputAudioTranscription", "sessionResumption", "realtimeInputConfig"}) doc.erase(k);
    doc["systemInstruction"] = instruction(
        "You are demonstrating a voice. Speak only in English. Say exactly: Hi, I'm your Fenwy Manager. I can help "
        "you plan your day and keep your work moving.");
    return std::chrono::seconds(std::chrono::minutes(2));
  });
}

// Uses a live session for its input transcript alone, so that entry stays while the tools, the
// output transcript and resumption go. The voice is the default because setup needs one.
base::Result<Token> Service::MintTranscribe(const base::Context& ctx, const std::string& model) const {
  return mint(ctx, model, kDefaultVoice, "", [](json& doc) {
    for (const char* k : {"tools", "outputAudioTranscription", "sessionResumption"}) doc.erase(k);
    doc["systemInstruction"] = instruction(
        "You are a silent transcription service. Never answer, comment or speak. Produce no response at all.");
    // A reference into doc, so the edits below change the setup in place. The limit of one output
    // token backs up the instruction to stay silent, and erasing the thinking entry does nothing
    // for a model that has none.
    auto& gen = doc["generationConfig"];
    gen["maxOutputTokens"] = 1;
    gen.erase("thinkingConfig");
    gen["speechConfig"]["languageCode"] = "en-US";
    return std::chrono::seconds(std::chrono::minutes(10));
  });
}

}  // namespace murvo::voice
