#pragma once
// Realtime voice: the server mints short-lived, single-use session tokens of
// the realtime voice service with its own API key, with the whole session
// setup (model, voice, instruction, tools, transcription, compression,
// resumption, activity detection) fixed inside the token. The audio never
// passes through the server. Each person's voice and voice model are kept as
// settings of their organisation.
//
// The API key is sent only in the "x-goog-api-key" header: never in a URL, a
// log line, an error or a reply.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::voice {

extern const base::Error ErrUnavailable;          // "voice is not configured: set GEMINI_API_KEY for murvo-server"
extern const base::Error ErrInvalidResumeHandle;  // "invalid voice resume handle"

inline constexpr const char* kDefaultModel = "models/gemini-3.8-live";
inline constexpr const char* kDefaultVoice = "Zephyr";

struct Model {
  std::string ID;
  std::string ThinkingLevel;  // "" for none
};
const std::vector<Model>& Models();
// The 30 voice names in their fixed order.
const std::vector<std::string>& Voices();
bool KnownVoice(std::string_view name);
// The id with "models/" added when missing, when it names a known model.
std::optional<Model> FindModel(std::string_view id);

struct Token {
  std::string Name;  // "token"
  std::string Model;
  std::string Voice;
  base::Time ExpiresAt;
};
nlohmann::json ToJSON(const Token& t);

// Who an agent's voice speaks as.
struct Persona {
  std::string Name, Role, Description;
};

// The voice of an agent: FNV-1a of its id modulo 30.
std::string AgentVoice(std::string_view agentID);

class Service {
 public:
  Service(std::shared_ptr<orm::DB> db, std::string apiKey, std::string model, std::string baseURL);
  // The service's clock (tests set their own).
  Service& WithClock(std::function<base::Time()> now);
  Service& WithHTTP(httpclient::Options opts);

  bool Available() const { return !apiKey_.empty(); }
  const std::string& DefaultModel() const { return model_; }

  std::string VoiceFor(const base::Context& ctx, const std::string& org, const std::string& user) const;
  base::Status SetVoice(const base::Context& ctx, const std::string& org, const std::string& user,
                        const std::string& name) const;
  std::string ModelFor(const base::Context& ctx, const std::string& org, const std::string& user) const;
  base::Status SetModel(const base::Context& ctx, const std::string& org, const std::string& user,
                        const std::string& id) const;

  base::Result<Token> Mint(const base::Context& ctx, const std::string& model, const std::string& voice,
                           const std::string& handle) const;
  base::Result<Token> MintAgent(const base::Context& ctx, const std::string& model, const Persona& persona,
                                const std::string& voice, const std::string& handle) const;
  base::Result<Token> MintPreview(const base::Context& ctx, const std::string& model, const std::string& voice) const;
  base::Result<Token> MintTranscribe(const base::Context& ctx, const std::string& model) const;

  // The setup document of a session (exposed for tests).
  nlohmann::json setup(const std::string& model, const std::string& voice, const std::string& handle) const;

 private:
  // Reshapes the setup document; returns the token's lifetime.
  using Adjust = std::function<std::chrono::seconds(nlohmann::json& setup)>;
  base::Result<Token> mint(const base::Context& ctx, const std::string& model, const std::string& voice,
                           const std::string& handle, const Adjust& adjust) const;
  base::Time now() const { return now_ ? now_() : base::Time::Now(); }
  std::string setting(const base::Context& ctx, const std::string& org, const std::string& key) const;
  base::Status save(const base::Context& ctx, const std::string& org, const std::string& key,
                    const std::string& value) const;

  std::shared_ptr<orm::DB> db_;
  std::string apiKey_, model_, baseURL_;
  std::function<base::Time()> now_;
  httpclient::Client http_;
};
using ServicePtr = std::shared_ptr<Service>;

std::string managerInstructions();
std::string agentInstructions(const Persona& p);

}  // namespace murvo::voice
