#pragma once
// The model router client: how the server itself talks to a model.
//
// One-shot calls (plans, summaries, task copy, epitaphs, skill work, roster
// advice) ask for a JSON answer with CompleteJSON or GeneratePlan*; each runs
// under its own planning key when a KeySource is set, revoked when the call
// returns. Conversations with tools run as a Turn: one manager key for the
// whole turn, any number of chat calls, usage summed, the key revoked at End.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quendel/quendel.hpp"
#include "pkg/base/result.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::router {

// ---- wire types of chat requests and replies ----

struct FunctionCall {
  std::string Name;
  std::string Arguments;  // the arguments as JSON text
};

struct ToolCall {
  std::string ID;
  std::string Type;
  FunctionCall Function;
  // Whatever the router sent with the call, sent back unchanged with the
  // assistant message in later requests; nullopt when it sent none.
  std::optional<nlohmann::json> ExtraContent;
};

struct Message {
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;  // on a "tool" message: the call it answers
  // Images as data URIs ("data:<mime>;base64,<bytes>"); they turn "content"
  // into a list of parts and have no key of their own.
  std::vector<std::string> Images;
};

struct ToolFunction {
  std::string Name;
  std::string Description;
  nlohmann::json Parameters;  // the JSON schema of the arguments
};

struct ToolDef {
  std::string Type = "function";
  ToolFunction Function;
};

void to_json(nlohmann::json& j, const FunctionCall& f);
void to_json(nlohmann::json& j, const ToolCall& c);
void to_json(nlohmann::json& j, const Message& m);
void to_json(nlohmann::json& j, const ToolFunction& f);
void to_json(nlohmann::json& j, const ToolDef& d);
// Reads a reply's message: "role", "content" (text), "tool_calls",
// "tool_call_id"; Images stay empty. Fails on values of the wrong kind.
base::Result<Message> MessageFromJSON(const nlohmann::json& j);

// ---- scoped keys ----

struct PlanKey {
  std::string ID;
  std::string Key;
};

// Where the client gets its scoped keys.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual base::Result<PlanKey> MintForManager(const base::Context& ctx, const std::string& subject_id,
                                               const std::string& user_id, const std::string& org_id) = 0;
  virtual base::Result<PlanKey> MintForPlanning(const base::Context& ctx, const std::string& subject_id,
                                                const std::string& user_id, const std::string& org_id) = 0;
  virtual bool Ready() const = 0;
  virtual base::Status Revoke(const base::Context& ctx, const std::string& key_id) = 0;
};
using KeySourcePtr = std::shared_ptr<KeySource>;

// The key service as a KeySource.
KeySourcePtr NewQuendelKeySource(quendel::ClientPtr client);

// Revokes a minted key when it leaves scope, on every way out, under a context
// that keeps the minting context's values but ignores its cancellation and
// deadline (a call whose request has gone still revokes its key). A failed
// revocation is logged as "scoped key not revoked" and otherwise ignored.
class KeyGuard {
 public:
  KeyGuard() = default;
  KeyGuard(KeySourcePtr keys, std::string key_id, const base::Context& ctx, logger::LoggerPtr log);
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;
  KeyGuard(KeyGuard&& o) noexcept;
  KeyGuard& operator=(KeyGuard&& o) noexcept;
  ~KeyGuard();
  // Revokes now (once).
  void Release();

 private:
  KeySourcePtr keys_;
  std::string key_id_;
  // Made with the key (a guard without a key has none); behind a pointer so
  // that this header needs only a declaration of Context.
  std::unique_ptr<const base::Context> ctx_;
  logger::LoggerPtr log_;
};

// ---- roster recommendation ----

// One agent the organisation already has, as the model sees it.
struct Existing {
  std::string Name;
  std::string Role;
  std::string Description;
  std::vector<std::string> Skills;
  bool Busy = false;  // works on something else now
};

struct AgentProposal {
  std::string Name;
  std::string Role;
  std::string Description;
  std::string Model;
  std::string ComputerClass;
};

struct RosterProposal {
  std::string Name;
  std::string Mission;
  std::vector<AgentProposal> Agents;
  std::string Rationale;
};

// ---- the client ----

class Turn;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::string base_url, std::string api_key, std::string model, logger::LoggerPtr log);

  // Sets the key source (at start, before any call); returns the client.
  Client& WithKeySource(KeySourcePtr keys);

  // A base URL and either a fixed key or a key source that is ready.
  bool Enabled() const;
  const std::string& Model() const { return model_; }
  const std::string& BaseURL() const { return base_url_; }

  base::Result<std::string> GeneratePlan(const base::Context& ctx, const std::string& brief, const std::string& task_id,
                                         const std::string& user_id, const std::string& org_id) const;
  base::Result<std::string> GeneratePlanWithHistory(const base::Context& ctx, const std::string& brief,
                                                    const std::string& history, const std::string& task_id,
                                                    const std::string& user_id, const std::string& org_id) const;
  base::Result<std::string> CompleteJSON(const base::Context& ctx, const std::string& system_prompt,
                                         const std::string& user_prompt, const std::string& subject_id,
                                         const std::string& user_id, const std::string& org_id) const;
  // The one-shot call behind the above (and the roster advice): one key, one
  // request at temperature 0.1, the JSON found in the first choice.
  base::Result<std::string> complete(const base::Context& ctx, const std::string& system_prompt,
                                     const std::string& user_prompt, const std::string& subject_id,
                                     const std::string& user_id, const std::string& org_id) const;

  // Proposes a small team for the brief in one one-shot call (its key's
  // subject the subject id, "roster-recommend" when empty), read strictly and
  // with each agent's role, class, model and name normalised.
  base::Result<RosterProposal> RecommendRoster(const base::Context& ctx, const std::string& brief,
                                               const std::string& subject_id, const std::string& user_id,
                                               const std::string& org_id, const std::vector<Existing>& existing) const;

  // Begins a conversation turn under one manager key (or the fixed key).
  base::Result<std::unique_ptr<Turn>> BeginTurn(const base::Context& ctx, const std::string& subject_id,
                                                const std::string& user_id, const std::string& org_id) const;

  // The call log line of one request (status 0 when no reply arrived).
  void logCall(const std::string& model, std::chrono::steady_clock::time_point start, int status,
               const std::string& request_body, const std::string& response_body,
               const std::optional<base::Error>& err) const;

  // Test seam: the HTTP client (its time-out included).
  Client& WithHTTP(httpclient::Options opts);

 private:
  friend class Turn;
  std::string base_url_;
  std::string api_key_;
  KeySourcePtr keys_;
  std::string model_;
  logger::LoggerPtr log_;
  httpclient::Client http_;
};
using ClientPtr = std::shared_ptr<Client>;

// baseURL loses surrounding white space and trailing "/"; an empty model is "auto".
ClientPtr NewClient(std::string base_url, std::string api_key, std::string model, logger::LoggerPtr log);

// One conversation's turn. Used by one thread at a time. End (or the
// destructor) revokes the turn's key.
class Turn {
 public:
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { End(); }

  // The model of the next calls (trimmed; empty returns to the client's default).
  Turn& UseModel(std::string_view model);
  // One chat-completions call at temperature 0.3 with the messages and tools.
  base::Result<Message> Chat(const base::Context& ctx, const std::vector<Message>& messages,
                             const std::vector<ToolDef>& tools);
  // Prompt and completion tokens of the turn's answered calls.
  std::pair<int64_t, int64_t> Usage() const { return {usage_in_, usage_out_}; }
  void End() { release_.Release(); }

 private:
  friend class Client;
  Turn(std::shared_ptr<const Client> c, std::string api_key, KeyGuard release)
      : c_(std::move(c)), api_key_(std::move(api_key)), release_(std::move(release)) {}

  std::shared_ptr<const Client> c_;
  std::string api_key_;
  KeyGuard release_;
  std::string model_;
  int64_t usage_in_ = 0;
  int64_t usage_out_ = 0;
};

// The system prompt of planning calls: the plan's shape, the role catalogue
// and the planning rules.
std::string planSystemPrompt();
// The system prompt of roster calls: the reply's shape, the role catalogue,
// the rules and the organisation's agents.
std::string rosterSystemPrompt(const std::vector<Existing>& existing);
// The block listing the existing agents; "" when there are none.
std::string albumBlock(const std::vector<Existing>& existing);

// True when MURVO_LOG_ROUTER (read at every call) is "1", "true" or "yes".
bool logRouterBodies();

}  // namespace murvo::router
