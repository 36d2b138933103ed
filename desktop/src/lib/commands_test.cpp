#include "desktop/src/lib/commands.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/lib/utility.hpp"
#include "pkg/web/tls.hpp"

namespace fenwy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Call {
  bool known = false;
  Outcome outcome;
};

Call call(Dispatcher& d, const std::string& name, const json& args) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  Call c;
  c.known = d.dispatch(name, args, [p](Outcome o) { p->set_value(std::move(o)); });
  if (c.known) {
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << name;
    c.outcome = f.get();
  }
  return c;
}

struct World {
  StateRegistry reg;
  std::unique_ptr<Dispatcher> d;
  World(bool with_state = true) {
    if (with_state) {
      reg.Manage(std::make_shared<ServerState>(""));
      reg.Manage(std::make_shared<KnownDrives>());
      reg.Manage(std::make_shared<PodmanSetup>());
    }
    d = std::make_unique<Dispatcher>(reg, nullptr, CommandEnv{"http://127.0.0.1:1", "/nonexistent"});
  }
};

TEST(Dispatcher, RefusesUnknownNamesAndBadArgumentsBeforeAnythingRuns) {
  World w;
  EXPECT_FALSE(call(*w.d, "no_such_command", json::object()).known);
  EXPECT_FALSE(call(*w.d, "Get_Server_Port", json::object()).known) << "names compare exactly";
  EXPECT_FALSE(call(*w.d, "shell|execute", json::object()).known) << "framework commands outside the table";

  struct Case {
    const char* cmd;
    json args;
    const char* key;
  } bad[] = {
      {"open_preview", {{"port", 70000}}, "port"},
      {"open_preview", {{"port", -1}}, "port"},
      {"open_preview", {{"port", "8080"}}, "port"},
      {"open_preview", json::object(), "port"},
      {"open_connect", {{"service", 1}}, "service"},
      {"open_connect", {{"service", "github"}, {"state", 5}}, "state"},
      {"auth_login", {{"baseUrl", "x"}, {"identifier", "y"}}, "password"},
      {"register_drive_paths", {{"paths", json::array({"/a", 2})}}, "paths"},
  };
  for (const auto& c : bad) {
    auto r = call(*w.d, c.cmd, c.args);
    ASSERT_TRUE(r.known) << c.cmd;
    EXPECT_FALSE(r.outcome.ok) << c.cmd << " " << c.args.dump();
    EXPECT_THAT(r.outcome.error, HasSubstr(std::string("`") + c.key + "`"));
    EXPECT_THAT(r.outcome.error, HasSubstr(c.cmd));
  }
}

TEST(Dispatcher, AnswersWithTheCommandsResultsAndIgnoresExtraKeys) {
  World w;
  auto port = call(*w.d, "get_server_port", {{"unexpected", true}});
  ASSERT_TRUE(port.outcome.ok);
  EXPECT_EQ(port.outcome.value, "") << "the port file never appeared";

  auto pair = call(*w.d, "pairing_info", json::object());
  ASSERT_TRUE(pair.outcome.ok);
  EXPECT_EQ(pair.outcome.value["port"], 8110);
  std::vector<std::string> keys;
  for (auto& [k, v] : pair.outcome.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "lan", "name", "port", "fp"}));

  auto plan = call(*w.d, "podman_setup_plan", {{"imageRemote", ""}});
  ASSERT_TRUE(plan.outcome.ok);
  EXPECT_TRUE(plan.outcome.value.is_array());

  auto refused = call(*w.d, "auth_refresh", {{"baseUrl", "https://elsewhere.test"}});
  EXPECT_FALSE(refused.outcome.ok);
  EXPECT_THAT(refused.outcome.error, HasSubstr("unknown sign-in address"));
}

TEST(Dispatcher, AMissingStateObjectRejectsTheCall) {
  World w(false);
  auto r = call(*w.d, "get_server_port", json::object());
  ASSERT_TRUE(r.known);
  EXPECT_FALSE(r.outcome.ok);
  EXPECT_THAT(r.outcome.error, HasSubstr("ServerState"));
}

TEST(Pairing, LanOnlyForAnotherListenAddress) {
  struct Case {
    std::optional<std::string> host;
    bool lan;
  } cases[] = {{std::nullopt, false}, {"", false},        {"localhost", false}, {"127.0.0.1", false},
               {"0.0.0.0", true},     {"LOCALHOST", true}, {"::1", true}};
  for (const auto& c : cases) EXPECT_EQ(lan_from(c.host), c.lan) << c.host.value_or("(unset)");
}

TEST(Pairing, ThePinIsThatOfTheServersCertificateInItsDataFolder) {
  const fs::path dir = fs::temp_directory_path() / ("fenwy-pairing-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  StateRegistry reg;
  reg.Manage(std::make_shared<ServerState>("8110", dir.string()));
  Dispatcher d(reg, nullptr, CommandEnv{"http://127.0.0.1:1", "/nonexistent"});
  // Before the server made its certificate there is no pin, and no failure.
  auto before = call(d, "pairing_info", json::object());
  ASSERT_TRUE(before.outcome.ok);
  EXPECT_EQ(before.outcome.value["fp"], "");
  auto id = murvo::web::EnsureTLSIdentity(dir.string());
  ASSERT_TRUE(id.has_value());
  auto after = call(d, "pairing_info", json::object());
  EXPECT_EQ(after.outcome.value["fp"], id->Fingerprint);
  fs::remove_all(dir);
}

TEST(OpenConnect, OpensOnlyTheFixedKindsOfAddress) {
  std::vector<std::string> opened;
  Opener rec = [&](const std::string& a) {
    opened.push_back(a);
    return murvo::base::Ok();
  };
  const std::string picker = "http://127.0.0.1:8110/integrations/google/picker?s=";
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  const std::string google = "https://accounts.google.com/o/oauth2/v2/auth?";
  struct Case {
    std::string service;
    std::optional<std::string> state, url;
    std::string error;  // "" = opens
  } cases[] = {
      {"google-picker", std::nullopt, picker + hex32, ""},
      {"google-picker", std::nullopt, picker + hex32.substr(1), "not a picker link"},
      {"google-picker", std::nullopt, picker + hex32 + "0", "not a picker link"},
      {"google-picker", std::nullopt, picker + "g" + hex32.substr(1), "not a picker link"},
      {"google-picker", std::nullopt, "http://localhost:8110/integrations/google/picker?s=" + hex32, "not a picker link"},
      {"google-picker", std::nullopt, std::nullopt, "missing picker link"},
      {"github", "ABCDEF0123456789ABCDEF0123456789", std::nullopt, ""},
      {"github", std::nullopt, std::nullopt, ""},
      {"github", "", std::nullopt, "invalid connection state"},
      {"github", "abc&x=1", std::nullopt, "invalid connection state"},
      {"google", std::nullopt, google, ""},
      {"google", std::nullopt, google + "a=1 b", "not a Google sign-in link"},
      {"google", std::nullopt, google + "a=1\nb", "not a Google sign-in link"},
      {"google", std::nullopt, "https://accounts.example.test/o/oauth2/v2/auth?x", "not a Google sign-in link"},
      {"google", std::nullopt, std::nullopt, "missing Google sign-in link"},
      {"GitHub", std::nullopt, std::nullopt, "unknown service GitHub"},
  };
  for (const auto& c : cases) {
    opened.clear();
    auto r = open_connect(c.service, c.state, c.url, rec);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.service << " " << c.url.value_or("");
      EXPECT_EQ(opened.size(), 1u);
    } else {
      ASSERT_FALSE(r) << c.service << " " << c.url.value_or("");
      EXPECT_EQ(r.error().What(), c.error);
      EXPECT_TRUE(opened.empty()) << "nothing opened on an error";
    }
  }
  opened.clear();
  ASSERT_TRUE(open_connect("github", "ABCDEF0123456789ABCDEF0123456789", std::nullopt, rec));
  EXPECT_EQ(opened.at(0), "https://github.com/apps/fenwy-passport/installations/new?state=ABCDEF0123456789ABCDEF0123456789");
  // The code host's web root of the server, when it is a loopback stand-in;
  // any other value leaves GitHub's own page.
  const std::string state = "ABCDEF0123456789ABCDEF0123456789";
  for (const auto& [root, page] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:4567/", "http://127.0.0.1:4567/apps/fenwy-passport/installations/new"},
           {"http://localhost:4567", "http://localhost:4567/apps/fenwy-passport/installations/new"},
           {"https://evil.example.test", "https://github.com/apps/fenwy-passport/installations/new"},
           {"http://127.0.0.1.evil.test:80", "https://github.com/apps/fenwy-passport/installations/new"},
           {"http://127.0.0.1:80/x", "https://github.com/apps/fenwy-passport/installations/new"},
       }) {
    ::setenv("MURVO_GITHUB_WEB_URL", root.c_str(), 1);
    opened.clear();
    ASSERT_TRUE(open_connect("github", state, std::nullopt, rec));
    EXPECT_EQ(opened.at(0), page + "?state=" + state) << root;
  }
  ::unsetenv("MURVO_GITHUB_WEB_URL");
  // The consent page the server is pointed at, when it is a loopback
  // stand-in: its links open, and Google's own still do.
  const std::string page = "http://127.0.0.1:4568/s/default/o/oauth2/v2/auth";
  for (const auto& [configured, url, opens] : std::vector<std::tuple<std::string, std::string, bool>>{
           {page, page + "?state=abc", true},
           {page + "/", page + "?state=abc", true},
           {page, google + "state=abc", true},
           {page, page + "?state=a b", false},
           {page, page + "x?state=abc", false},
           {page, page, false},
           {"", page + "?state=abc", false},
           {"https://accounts.example.test/auth", "https://accounts.example.test/auth?state=abc", false},
           {"http://127.0.0.1:4568@evil.test/auth", "http://127.0.0.1:4568@evil.test/auth?x", false},
           {"http://127.0.0.1:4568/auth?next=x", "http://127.0.0.1:4568/auth?next=x?y", false},
           {"http://127.0.0.1.evil.test:80/auth", "http://127.0.0.1.evil.test:80/auth?x", false},
       }) {
    ::setenv("MURVO_GOOGLE_AUTH_URL", configured.c_str(), 1);
    opened.clear();
    auto r = open_connect("google", std::nullopt, url, rec);
    EXPECT_EQ(bool(r), opens) << configured << " " << url;
    if (opens) EXPECT_EQ(opened.at(0), url);
    else EXPECT_EQ(r.error().What(), "not a Google sign-in link") << configured << " " << url;
  }
  ::unsetenv("MURVO_GOOGLE_AUTH_URL");
  opened.clear();
  ASSERT_TRUE(open_preview(5173, rec));
  EXPECT_EQ(opened.at(0), "http://127.0.0.1:5173/");
  auto failing = open_preview(1, [](const std::string&) { return murvo::base::Fail(murvo::base::Error("No such file or directory")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().What(), "could not open the browser: No such file or directory");
}

TEST(DrivePaths, WholeComponentsUnderARegisteredRoot) {
  fs::path t = fs::temp_directory_path() / ("fenwy-drives-" + std::to_string(::getpid()));
  fs::create_directories(t / "a" / "sub");
  fs::create_directories(t / "a1");
  fs::create_symlink(t / "a1", t / "a" / "out");
  KnownDrives kd;
  register_drive_paths({(t / "a").string(), "relative/ignored"}, kd);
  EXPECT_EQ(kd.roots.size(), 1u);
  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {t / "a", true},           {t / "a" / "sub", true}, {t / "a" / "missing" / "file", true},
      {t / "a1", false},         {t / "a" / "out", false} /* a link that leads out */,
      {t / "a" / ".." / "a1", false}, {"a/sub", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_drive_path(c.path.string(), kd), c.inside) << c.path;
  auto r = reveal_in_finder((t / "a1").string(), kd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "path is not a drive");
  EXPECT_EQ(open_in_terminal("relative", kd).error().What(), "path is not a drive");
  fs::remove_all(t);
}

}  // namespace
}  // namespace fenwy
