/*
 * Gathers the runner's settings from the process environment and working directory, and cuts
 * addresses down to the path prefix that host calls use.
 */
#include "runner/env.hpp"

#include <cstdlib>
#include <filesystem>

namespace murvo::runner {

namespace {
std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

Env Env::FromProcess() {
  Env e;
  e.step_token = Get("MURVO_STEP_TOKEN");
  if (e.step_token.empty()) e.step_token = Get("MURVO_TOKEN");
  e.gateway_url = Get("MURVO_GATEWAY_URL");
  e.router_url = Get("SMART_ROUTER_URL");
  e.model_key = Get("QUENDEL_API_KEY");
  e.agent_id = Get("MURVO_AGENT_ID");
  e.timezone = Get("MURVO_TIMEZONE");
  // The error_code overload does not throw; on failure the workspace falls back to ".".
  std::error_code ec;
  e.workspace = std::filesystem::current_path(ec).string();
  if (ec || e.workspace.empty()) e.workspace = ".";
  return e;
}

std::string Env::PathOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return "";
  std::string path(url.substr(slash));
  // A query or fragment on the configured address has no place in a prefix.
  size_t q = path.find_first_of("?#");
  if (q != std::string::npos) path.resize(q);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace murvo::runner
