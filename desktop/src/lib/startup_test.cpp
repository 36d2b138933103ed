#include "desktop/src/lib/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/lib/applog.hpp"
#include "desktop/src/lib/builtin.hpp"
#include "pkg/proc/proc.hpp"
#include "tests/support/paths.hpp"

namespace fenwy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("fenwy-st-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  static inline int n = 0;
};

struct Env {
  explicit Env(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (v)
      ::setenv(n, v, 1);
    else
      ::unsetenv(n);
  }
  ~Env() {
    if (old)
      ::setenv(name, old->c_str(), 1);
    else
      ::unsetenv(name);
  }
  const char* name;
  std::optional<std::string> old;
};

TEST(Configured, EnvironmentThenBuildValueThenFallback) {
  struct Case {
    const char* env;
    std::optional<std::string> build;
    std::string want;
  } cases[] = {
      {"   ", "https://build.test", "https://build.test"},
      {" https://own.test ", "https://build.test", " https://own.test "},
      {nullptr, std::nullopt, "http://localhost:8083/v1"},
      {"", "  ", "http://localhost:8083/v1"},
  };
  for (const auto& c : cases) {
    Env e("FENWY_TEST_SETTING", c.env);
    EXPECT_EQ(configured("FENWY_TEST_SETTING", c.build, "http://localhost:8083/v1"), c.want);
  }
}

TEST(ServerEnvironment, OwnValuesStayEvenEmptyAndWarningsNeedNoWorker) {
  Env a("MURVO_GATEWAY_URL", ""), b("AUTH_ISSUER", nullptr), c("SMART_ROUTER_KEY", nullptr),
      d("QUENDEL_INTERNAL_TOKEN", nullptr), w("MURVO_WORKER_URL", nullptr), l("MURVO_LISTEN_HOST", "0.0.0.0");
  std::ostringstream out, warn;
  auto env = server_environment(BuildValues{}, "/data", "s", out, warn);
  ASSERT_EQ(env.size(), 26u);
  std::map<std::string, std::string> v(env.begin(), env.end());
  EXPECT_EQ(v["MURVO_GATEWAY_URL"], "");
  EXPECT_EQ(v["AUTH_ISSUER"], "quibra-auth");
  EXPECT_EQ(v["MURVO_LISTEN_HOST"], "0.0.0.0");
  EXPECT_EQ(v["QUIBRA_AUTH_API_URL"], "http://localhost:8080");
  EXPECT_THAT(warn.str(), HasSubstr("SMART_ROUTER_KEY is unset"));
  EXPECT_THAT(warn.str(), HasSubstr("QUENDEL_INTERNAL_TOKEN is unset"));

  Env w2("MURVO_WORKER_URL", "https://worker.test");
  std::ostringstream out2, warn2;
  server_environment(BuildValues{}, "/data", "s", out2, warn2);
  EXPECT_EQ(warn2.str(), "") << "a worker answers for both";
}

TEST(StepTokenSecret, DrawnOnceSavedPrivatelyAndReused) {
  TempDir t;
  std::string file = (t.path / "step_token_secret").string();
  Env e("MURVO_STEP_TOKEN_SECRET", nullptr);
  std::ostringstream warn;
  std::string s = step_token_secret(file, warn);
  EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << s;
  EXPECT_EQ(slurp(file), s);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(step_token_secret(file, warn), s);

  std::ofstream(file) << s << "\n";
  EXPECT_EQ(step_token_secret(file, warn), s) << "read back without its line end";

  Env own("MURVO_STEP_TOKEN_SECRET", "  ");
  EXPECT_EQ(step_token_secret((t.path / "other").string(), warn), "  ") << "used unchanged";
  EXPECT_FALSE(fs::exists(t.path / "other"));
}

TEST(WaitForPort, TrimsTheTextAndTreatsWhiteSpaceAsAbsent) {
  TempDir t;
  auto file = t.path / "port";
  std::ofstream(file) << " 8110\n";
  EXPECT_EQ(wait_for_port(file.string(), 3, 10ms), "8110");
  std::ofstream(file) << " \n\t";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_port(file.string(), 5, 20ms), "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms) << "the pause follows the last read too";
}

TEST(StopServer, TermThenKillAfterTheWaitWithTheLogLines) {
  TempDir t;
  ASSERT_TRUE(applog::install(t.path.string()));
  auto start = [](const char* script) {
    auto p = murvo::proc::Process::Start(murvo::proc::Command{"sh", {"-c", script}}, {});
    EXPECT_TRUE(p);
    return std::shared_ptr<murvo::proc::Process>(std::move(*p));
  };
  Sidecar quick;
  quick.child = start("trap 'exit 0' TERM; while :; do sleep 0.05; done");
  std::this_thread::sleep_for(200ms);
  stop_server(quick, 5s);
  EXPECT_EQ(quick.child, nullptr);
  std::string log = slurp(applog::file_path(t.path.string()));
  EXPECT_THAT(log, HasSubstr("[info] sidecar stopped"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("did not stop")));

  // The shell says when it ignores TERM: a TERM sent before that ends it at
  // once, which a loaded machine made happen after a fixed pause.
  Sidecar stubborn;
  auto ready = t.path / "ignoring";
  stubborn.child = start(("trap '' TERM; touch '" + ready.string() + "'; while :; do sleep 0.05; done").c_str());
  auto pid = stubborn.child->Pid();
  for (int i = 0; i < 1000 && !fs::exists(ready); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ready));
  auto t0 = std::chrono::steady_clock::now();
  stop_server(stubborn, 600ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
  EXPECT_THAT(slurp(applog::file_path(t.path.string())), HasSubstr("[warning] sidecar did not stop in time; killing it"));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  stop_server(stubborn, 600ms);  // a second exit finds the slot empty
}

TEST(BuiltInFiles, LookupOrderEndsAtTheEntryPage) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/index.html", "/index.html"}, {"/chat", "/index.html"},          {"/drives/abc", "/index.html"},
      {"/playground", "/playground.html"}, {"/", "/index.html"},
  };
  for (const auto& c : cases) {
    auto f = serve_builtin(c.path);
    ASSERT_TRUE(f) << c.path;
    EXPECT_EQ(f->key, c.key) << c.path;
  }
  auto index = serve_builtin("/index.html");
  EXPECT_EQ(index->content_type, "text/html");
  EXPECT_THAT(index->bytes, HasSubstr("<title>Fenwy — AI agent murvos</title>"));
  if (auto p = serve_builtin("/playground/"); p && p->key != "/index.html") {
    EXPECT_EQ(p->key, "/playground/index.html");
  }
}

// Pages load their code when first shown: every script module and style sheet
// that a built-in page or script names (statically, as a preload or as a
// later import) must be built in under that name and served as what it is,
// never answered by the entry page.
// The file names a page or script refers to: a quoted (or bracketed) "./x",
// "/assets/x" or "assets/x" ending in ".js" or ".css", x of the characters
// the build's names are made of.
std::vector<std::string> named_modules(std::string_view text) {
  std::vector<std::string> out;
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\'' && text[i] != '(') continue;
    std::string_view rest = text.substr(i + 1);
    size_t skip = rest.starts_with("./") ? 2 : rest.starts_with("/assets/") ? 8 : rest.starts_with("assets/") ? 7 : 0;
    if (skip == 0) continue;
    size_t n = skip;
    while (n < rest.size() && name_char(rest[n])) ++n;
    if (n >= rest.size() || (rest[n] != '"' && rest[n] != '\'' && rest[n] != ')')) continue;
    std::string name(rest.substr(skip, n - skip));
    if (name.ends_with(".js") || name.ends_with(".css")) out.push_back(name);
  }
  return out;
}

// Pages load their code when first shown: every script module and style sheet
// that a built-in page or script names (statically, as a preload or as a
// later import) must be built in under that name and served as what it is,
// never answered by the entry page.
TEST(BuiltInFiles, EveryModuleThePagesLoadIsBuiltInWithItsType) {
  EXPECT_THAT(named_modules(R"(import{a}from"./src-AbC_12-x.js";import("./Chat-x.js");m=["assets/a-b.css"];<script src="/assets/main-1.js">)"),
              ::testing::ElementsAre("src-AbC_12-x.js", "Chat-x.js", "a-b.css", "main-1.js"));
  EXPECT_THAT(named_modules(R"("./a b.js" "../x.js" "./y.json" ./z.js")"), ::testing::IsEmpty());
  size_t checked = 0;
  for (const BuiltInFile* f = kBuiltInFiles; f->key; ++f) {
    std::string key = f->key;
    if (!key.ends_with(".js") && !key.ends_with(".html")) continue;
    auto served = serve_builtin(key);
    ASSERT_TRUE(served) << key;
    // Only the files of the interface's own build: its script modules and style sheets.
    if (!key.starts_with("/assets/") && !key.ends_with(".html")) continue;
    for (const auto& name : named_modules(served->bytes)) {
      auto dep = serve_builtin("/assets/" + name);
      ASSERT_TRUE(dep) << name << " named by " << key;
      EXPECT_EQ(dep->key, "/assets/" + name) << name << " named by " << key << " is not built in";
      EXPECT_EQ(dep->content_type, name.ends_with(".js") ? "text/javascript" : "text/css") << name;
      ++checked;
    }
  }
  // The minimal fallback page names no modules; the interface names many.
  if (serve_builtin("/index.html")->bytes.find("/assets/") != std::string::npos) {
    EXPECT_GT(checked, 10u);
  }
}

TEST(ContentSecurityPolicy, AdmitsTheConfiguredOriginsAndTheLocalServerOnlyAt8110) {
  PolicyOrigins o;
  o.auth = "https://auth.example.test/api/";
  o.chat = "https://chat.example.test";
  o.key_service = "http://localhost:8081";
  std::string csp = content_security_policy(o);
  EXPECT_THAT(csp, ::testing::StartsWith("default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; "));
  EXPECT_THAT(csp, HasSubstr(" http://127.0.0.1:8110 ws://127.0.0.1:8110 "));
  EXPECT_THAT(csp, HasSubstr(" https://auth.example.test"));
  EXPECT_THAT(csp, HasSubstr(" https://chat.example.test wss://chat.example.test"));
  EXPECT_EQ(csp.find("http://localhost:8081 http://localhost:8081"), std::string::npos) << "no repeats";
  EXPECT_THAT(csp, ::testing::EndsWith("frame-ancestors 'none'; base-uri 'self'; form-action 'self'; object-src 'none'"));
  EXPECT_EQ(origin_of("https://a.test:8443/x?y"), "https://a.test:8443");
  EXPECT_EQ(origin_of("no scheme"), "");
  EXPECT_EQ(origin_of("https://a.test; script-src *"), "") << "nothing that could add a directive";
}

// The stand-ins of scripts/run listen where the window looks: each address of
// scripts/local-services.env is admitted by the policy fenwy builds from the
// environment scripts/run gives it (chat and voice with their websockets),
// the auth, key, notification and chat ones already by its loopback defaults,
// and fenwy's own default sign-in address is the auth stand-in's, spelled
// the same.
TEST(LocalServices, TheWindowAdmitsEveryStandInAndSignsInAtTheAuthOne) {
  const std::string file = murvo::testpaths::Source("scripts/local-services.env");
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::map<std::string, std::string> local;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (line.starts_with("MURVO_LOCAL_") && eq != std::string::npos) local[line.substr(12, eq - 12)] = line.substr(eq + 1);
  }
  ASSERT_EQ(local.size(), 6u);
  auto connect = [](const std::string& csp) {
    auto at = csp.find("connect-src ");
    return " " + csp.substr(at + 12, csp.find(';', at) - at - 12) + " ";
  };
  std::string defaults = connect(content_security_policy(PolicyOrigins{}));
  for (const char* k : {"AUTH_URL", "KEY_SERVICE_URL", "NOTIFICATIONS_URL", "CHAT_URL"})
    EXPECT_THAT(defaults, HasSubstr(" " + local[k] + " ")) << k;
  EXPECT_THAT(defaults, HasSubstr(" ws://" + local["CHAT_URL"].substr(7) + " "));
  PolicyOrigins o;
  o.auth = local["AUTH_URL"];
  o.key_service = local["KEY_SERVICE_URL"];
  o.router = local["ROUTER_URL"];
  o.chat = local["CHAT_URL"];
  o.voice = local["VOICE_URL"];
  std::string given = connect(content_security_policy(o));
  for (const auto& [k, url] : local) EXPECT_THAT(given, HasSubstr(" " + url + " ")) << k;
  EXPECT_THAT(given, HasSubstr(" ws://" + local["VOICE_URL"].substr(7) + " "));

  Env a("QUIBRA_AUTH_API_URL", nullptr), j("AUTH_JWKS_URL", nullptr), q("QUENDEL_BASE_URL", nullptr);
  std::ostringstream out, warn;
  auto env = server_environment(BuildValues{}, "/data", "s", out, warn);
  std::map<std::string, std::string> v(env.begin(), env.end());
  EXPECT_EQ(v["QUIBRA_AUTH_API_URL"], local["AUTH_URL"]);
  EXPECT_EQ(v["AUTH_JWKS_URL"], local["AUTH_URL"] + "/.well-known/jwks.json");
  EXPECT_EQ(v["QUENDEL_BASE_URL"], local["KEY_SERVICE_URL"]);
}

}  // namespace
}  // namespace fenwy
