#pragma once
// The server's settings, read once from the environment at start and never
// changed afterwards.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murvo::config {

// The maker's outside services have no address that is reachable from here, so
// their defaults are loopback addresses where the local stand-ins listen.
inline constexpr const char* kDefaultAuthAPIURL = "http://127.0.0.1:8090";
inline constexpr const char* kDefaultQuibraMCPURL = "http://127.0.0.1:8092/mcp";
inline constexpr const char* kDefaultGeminiBaseURL = "https://generativelanguage.googleapis.com";
inline constexpr const char* kDefaultSkillScannerImage = "skillspector";

struct Config {
  std::string ServerMode;
  std::string DataDir;
  std::string AuthJWKSURL;
  std::string AuthIssuer;
  std::string DBPath;
  std::string DBDSN;
  std::string StepTokenSecret;
  std::string VaskBaseURL;
  std::string VaskInternalToken;
  std::string NotificationsBaseURL;
  std::string NotificationsInternalToken;
  std::string SmartRouterURL;
  std::string SmartRouterKey;
  std::string PlannerModel;
  std::string GatewayURL;
  std::chrono::nanoseconds StepMaxRuntime{};
  std::chrono::nanoseconds StepTTL{};
  // How long a gateway call waits for the person to answer its ask (MURVO_ASK_TIMEOUT, 180s).
  std::chrono::nanoseconds AskTimeout{};
  // How long a channel round may run after the person's post (MURVO_CHANNEL_ROUND_DEADLINE, 10m).
  std::chrono::nanoseconds ChannelRoundDeadline{};
  // How often the local server pulls the drive of a running cloud run back
  // at most (MURVO_CLOUD_DRIVE_PULL_EVERY, 60s); tests shorten it.
  std::chrono::nanoseconds CloudDrivePullEvery{};
  std::string ComputerNetwork;
  std::string WorkerCompute;
  int CloudMaxConcurrency = 0;
  std::string QuendelBaseURL;
  std::string QuendelInternalToken;
  std::string QuibraAuthURL;
  std::string QuibraMCPURL;
  std::string AuthAPIURL;
  std::string QuibraAuthInternalToken;
  std::vector<std::string> CORSOrigins;
  std::string WorkerURL;
  bool CloudAccept = false;
  std::vector<std::string> CloudOrgIDs;
  int MaxVMsOrg = 0;
  int MaxVMsProject = 0;
  // Disk that request bodies waiting to arrive whole may take in the data
  // folder, in all and per signed-in person, in MiB (MURVO_BODY_SPOOL_MIB,
  // MURVO_BODY_SPOOL_PERSON_MIB).
  int BodySpoolMiB = 512;
  int BodySpoolPersonMiB = 128;
  std::string GeminiAPIKey;
  std::string GitHubAppClientID;
  std::string GitHubAppPrivateKeyPath;
  std::string GitHubAppClientSecret;
  std::string GoogleOAuthCredentialsPath;
  std::string GoogleOAuthRedirectURL;
  std::string GooglePickerKeyPath;
  std::string GeminiLiveModel;
  std::string GeminiBaseURL;
  std::string SkillScannerImage;
  std::string GitHubToken;
  // The code host's REST root, raw-file root and web root (test hooks; empty:
  // GitHub's own).
  std::string GitHubAPIURL;
  std::string GitHubRawURL;
  std::string GitHubWebURL;
  // Google's authorization, REST API, userinfo and revocation addresses and
  // the host of its API loader script (test hooks; empty: Google's own).
  std::string GoogleAuthURL;
  std::string GoogleAPIBase;
  std::string GoogleUserinfoURL;
  std::string GoogleRevokeURL;
  std::string GoogleScriptURL;
  // The listener: PORT, "" for the mode's default, and the local server's
  // MURVO_LISTEN_HOST (loopback unless set).
  std::string Port;
  std::string ListenHost;
  // Where Compute Engine computers are placed.
  std::string GoogleCloudProject;
  std::string GoogleCloudZone;
};

// Reads an environment variable; nullopt when absent.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// Builds the configuration from the process environment.
Config Load();
// Builds it from the given lookup (tests pass a map).
Config LoadFrom(const Getenv& getenv);

// The parsing rules, shared with settings read outside the record.
std::vector<std::string> ParseList(const std::string& v);
bool ParseSwitch(const std::string& v);
std::optional<long long> ParsePositiveInt(const std::string& v);
std::optional<std::chrono::nanoseconds> ParsePositiveDuration(const std::string& v);

}  // namespace murvo::config
