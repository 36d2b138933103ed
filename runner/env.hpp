#pragma once
// What the runner learns from its environment, and how requests to the
// router and gateway addresses become host calls.
#include <string>
#include <string_view>

namespace murvo::runner {

struct Env {
  std::string step_token;   // MURVO_STEP_TOKEN, else MURVO_TOKEN
  std::string gateway_url;  // MURVO_GATEWAY_URL
  std::string router_url;   // SMART_ROUTER_URL
  std::string model_key;    // QUENDEL_API_KEY
  std::string agent_id;     // MURVO_AGENT_ID
  std::string timezone;     // MURVO_TIMEZONE
  std::string workspace;    // the working directory: the step's drive

  static Env FromProcess();
  // The path part of an address ("http://h/v1" gives "/v1"), without a trailing "/".
  static std::string PathOf(std::string_view url);
};

// Names of environment variables that hold secrets; they are not handed to
// commands the agent runs.
inline constexpr std::string_view kSecretEnv[] = {"MURVO_TOKEN", "MURVO_STEP_TOKEN", "QUENDEL_API_KEY"};

}  // namespace murvo::runner
