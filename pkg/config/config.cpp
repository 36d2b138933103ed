/*
 * Builds the settings record from named variables, filling in defaults as it goes. Load passes a
 * lookup over the process environment to LoadFrom, which does the work through small lambdas for
 * text, integers and durations. A malformed number or duration is not reported but replaced by its
 * default, so a typing error shows only in the resulting behaviour. Some settings are derived from
 * others, which makes the order of those assignments matter.
 */
#include "pkg/config/config.hpp"

#include <cstdlib>

#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::config {

using namespace std::chrono_literals;

// Pieces are trimmed and empty ones dropped, so "a, ,b," gives a and b, and an empty text gives an
// empty list.
std::vector<std::string> ParseList(const std::string& v) {
  std::vector<std::string> out;
  // The bound is inclusive because start may equal the size after a trailing comma; substr allows
  // that position and yields an empty piece.
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    auto piece = base::TrimSpace(std::string_view(v).substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Anything but these three words means off, "on" included.
bool ParseSwitch(const std::string& v) {
  auto t = base::TrimSpace(v);
  return t == "1" || base::EqualFold(t, "true") || base::EqualFold(t, "yes");
}

// Accepts an optional sign followed by digits only, so "+5" is 5 while " 5" and "5s" are refused.
std::optional<long long> ParsePositiveInt(const std::string& v) {
  if (v.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    i = 1;
  }
  if (i == v.size()) return std::nullopt;
  long long n = 0;
  for (; i < v.size(); i++) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    if (n > (1LL << 62)) return std::nullopt;
    n = n * 10 + (v[i] - '0');
  }
  // The upper bound is the largest 32-bit int, which lets LoadFrom cast the result to int without
  // loss.
  if (neg || n <= 0 || n > 2147483647) return std::nullopt;
  return n;
}

std::optional<std::chrono::nanoseconds> ParsePositiveDuration(const std::string& v) {
  auto d = base::ParseDuration(v);
  // The value is already whole nanoseconds here, so "0.5ns" has become 0 and is refused like "0s".
  if (!d || d->count() <= 0) return std::nullopt;
  return d;
}

Config LoadFrom(const Getenv& getenv) {
  // An absent variable and an empty one look the same from here on, so setting a variable to ""
  // selects its default.
  auto raw = [&](const char* name) -> std::string { return getenv(name).value_or(""); };
  auto text = [&](const char* name, const std::string& def) {
    std::string v = raw(name);
    return v.empty() ? def : v;
  };
  // Zero cannot be configured this way: MURVO_CLOUD_MAX_CONCURRENCY=0 is refused by
  // ParsePositiveInt and yields the default 4.
  auto integer = [&](const char* name, int def) {
    auto n = ParsePositiveInt(raw(name));
    return n ? static_cast<int>(*n) : def;
  };
  auto duration = [&](const char* name, std::chrono::nanoseconds def) {
    auto d = ParsePositiveDuration(raw(name));
    return d ? *d : def;
  };

  Config c;
  c.ServerMode = text("MURVO_SERVER_MODE", "local");
  c.DataDir = text("MURVO_DATA_DIR", "./data");
  c.AuthJWKSURL = raw("AUTH_JWKS_URL");
  c.AuthIssuer = raw("AUTH_ISSUER");
  // Needs DataDir to be set already: with MURVO_DATA_DIR=/srv/m and no path of its own, the
  // database is /srv/m/murvo.db.
  c.DBPath = text("MURVO_DB_PATH", c.DataDir + "/murvo.db");
  c.DBDSN = raw("DATABASE_URL");
  c.StepTokenSecret = raw("MURVO_STEP_TOKEN_SECRET");
  // Without a configured secret, one is generated at each load and is not stored here. Whatever
  // must recognise the same secret after a restart, or in another process, needs the variable set.
  if (c.StepTokenSecret.empty()) c.StepTokenSecret = base::RandomHex(32);
  c.VaskBaseURL = raw("VASK_BASE_URL");
  c.VaskInternalToken = raw("VASK_INTERNAL_TOKEN");
  c.NotificationsBaseURL = raw("NOTIFICATIONS_BASE_URL");
  // The second variable name is consulted only when the first is unset or empty.
  if (c.NotificationsBaseURL.empty()) c.NotificationsBaseURL = raw("NOTIFICATIONS_API_URL");
  c.NotificationsInternalToken = raw("QUIBRA_NOTIFICATIONS_INTERNAL_TOKEN");
  c.SmartRouterURL = text("SMART_ROUTER_URL", "http://localhost:8083/v1");
  c.SmartRouterKey = raw("SMART_ROUTER_KEY");
  c.PlannerModel = text("PLANNER_MODEL", "auto");
  std::string port = raw("PORT");
  // This local port serves only the default gateway address, which needs a concrete number, so
  // both "" and "0" turn into 8110.
  if (port.empty() || port == "0") port = "8110";
  c.GatewayURL = text("MURVO_GATEWAY_URL", "http://127.0.0.1:" + port);
  c.StepMaxRuntime = duration("MURVO_STEP_MAX_RUNTIME", 2h);
  c.StepTTL = duration("MURVO_STEP_TTL", 30min);
  c.AskTimeout = duration("MURVO_ASK_TIMEOUT", 180s);
  c.ChannelRoundDeadline = duration("MURVO_CHANNEL_ROUND_DEADLINE", 10min);
  c.CloudDrivePullEvery = duration("MURVO_CLOUD_DRIVE_PULL_EVERY", 60s);
  c.ComputerNetwork = text("MURVO_COMPUTER_NETWORK", "bridge");
  c.WorkerCompute = text("MURVO_WORKER_COMPUTE", "gce");
  c.CloudMaxConcurrency = integer("MURVO_CLOUD_MAX_CONCURRENCY", 4);
  c.QuendelBaseURL = text("QUENDEL_BASE_URL", "http://localhost:8081");
  c.QuendelInternalToken = raw("QUENDEL_INTERNAL_TOKEN");

  // The workspace switch counts only "1" or "true" in any case, untrimmed.
  std::string mcpOff = raw("QUIBRA_MCP_DISABLED");
  bool workspaceOff = mcpOff == "1" || base::EqualFold(mcpOff, "true");
  // The workspace switch blanks this address and the one below, telling users of the record that
  // the workspace is off.
  c.QuibraAuthURL = workspaceOff ? "" : text("QUIBRA_AUTH_API_URL", kDefaultAuthAPIURL);
  c.QuibraMCPURL = workspaceOff ? "" : text("QUIBRA_MCP_URL", kDefaultQuibraMCPURL);
  // Reads the same variable as QuibraAuthURL but ignores the switch, so this address stays filled
  // in when the workspace is off.
  c.AuthAPIURL = text("QUIBRA_AUTH_API_URL", kDefaultAuthAPIURL);
  c.QuibraAuthInternalToken = raw("QUIBRA_AUTH_INTERNAL_TOKEN");
  c.CORSOrigins = ParseList(raw("MURVO_CORS_ORIGINS"));
  c.WorkerURL = raw("MURVO_WORKER_URL");
  while (!c.WorkerURL.empty() && c.WorkerURL.back() == '/') c.WorkerURL.pop_back();
  c.CloudAccept = ParseSwitch(raw("MURVO_CLOUD_ACCEPT"));
  c.CloudOrgIDs = ParseList(raw("MURVO_CLOUD_ORG_IDS"));
  c.MaxVMsOrg = integer("MURVO_CLOUD_MAX_VMS_ORG", 3);
  c.MaxVMsProject = integer("MURVO_CLOUD_MAX_VMS_PROJECT", 8);
  c.BodySpoolMiB = integer("MURVO_BODY_SPOOL_MIB", 512);
  c.BodySpoolPersonMiB = integer("MURVO_BODY_SPOOL_PERSON_MIB", 128);
  c.GeminiAPIKey = raw("GEMINI_API_KEY");
  c.GitHubAppClientID = raw("GITHUB_APP_CLIENT_ID");
  c.GitHubAppPrivateKeyPath = raw("GITHUB_APP_PRIVATE_KEY_PATH");
  c.GitHubAppClientSecret = raw("GITHUB_APP_CLIENT_SECRET");
  c.GoogleOAuthCredentialsPath = raw("GOOGLE_OAUTH_CREDENTIALS_PATH");
  c.GoogleOAuthRedirectURL = text("GOOGLE_OAUTH_REDIRECT_URL", "http://127.0.0.1:8110/integrations/google/callback");
  c.GooglePickerKeyPath = raw("GOOGLE_PICKER_KEY_PATH");
  c.GeminiLiveModel = text("GEMINI_LIVE_MODEL", "models/gemini-3.8-live");
  c.GeminiBaseURL = text("GEMINI_BASE_URL", kDefaultGeminiBaseURL);
  c.SkillScannerImage = text("SKILL_SCANNER_IMAGE", kDefaultSkillScannerImage);
  c.GitHubToken = raw("GITHUB_TOKEN");
  c.GitHubAPIURL = raw("MURVO_GITHUB_API_URL");
  c.GitHubRawURL = raw("MURVO_GITHUB_RAW_URL");
  c.GitHubWebURL = raw("MURVO_GITHUB_WEB_URL");
  c.GoogleAuthURL = raw("MURVO_GOOGLE_AUTH_URL");
  c.GoogleAPIBase = raw("MURVO_GOOGLE_API_BASE");
  c.GoogleUserinfoURL = raw("MURVO_GOOGLE_USERINFO_URL");
  c.GoogleRevokeURL = raw("MURVO_GOOGLE_REVOKE_URL");
  c.GoogleScriptURL = raw("MURVO_GOOGLE_SCRIPT_URL");
  // Keeps the raw text, unlike the local port above: "" and "0" reach the listener's settings
  // unchanged.
  c.Port = raw("PORT");
  c.ListenHost = text("MURVO_LISTEN_HOST", "127.0.0.1");
  c.GoogleCloudProject = raw("GOOGLE_CLOUD_PROJECT");
  c.GoogleCloudZone = raw("GOOGLE_CLOUD_ZONE");
  return c;
}

Config Load() {
  return LoadFrom([](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Must be tested before the string is built, since constructing one from a null pointer is
    // undefined. The text is copied at once, so the record does not depend on the environment's
    // own storage.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace murvo::config
