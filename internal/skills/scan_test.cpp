/*
 * Tests scanning at three levels: the pure parsing and JSON helpers, the cloud scanner against a
 * scripted forwarder, and the local scanner against real podman containers. The container tests
 * need a test image that obeys a scanner.control file and echoes its arguments in the report,
 * which lets them check command lines, exit codes and time-outs. Several change PATH or TMPDIR for
 * the whole process and put them back, since scanners look up their runtime and temporary folder
 * through these. Leftover folders and containers are counted to prove clean-up.
 */
#include "internal/skills/scan.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An empty variable counts as unset, so the default image is used then too.
std::string image() {
  const char* v = std::getenv("SKILL_SCANNER_IMAGE");
  return v && *v ? v : "murvo-skill-scanner-test:latest";
}

bool haveScannerImage() {
  return proc::Run(base::Background(), {.Path = "podman", .Args = {"image", "exists", image()}}).ok();
}

// On CI every piece a test needs is there: a missing scanner image fails
// there, and is skipped only on a machine that has not built it.
bool onCI() {
  const char* v = std::getenv("CI");
  return v && std::string_view(v) == "true";
}
// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper they
// would end only the helper and the test would run on. It must therefore be used in a function
// returning void.
#define NEED_SCANNER_IMAGE()                                                                     \
  do {                                                                                           \
    if (!haveScannerImage()) {                                                                   \
      if (onCI()) FAIL() << "no scanner image " << image() << " on CI (scripts/test builds it)"; \
      GTEST_SKIP() << "no scanner image " << image() << " (scripts/test builds it)";             \
    }                                                                                            \
  } while (0)

// Matches the prefix LocalScanner::Scan gives its folders. The fixture's own "scantest-" folder
// does not match, so it is not counted.
int scanDirs() {
  int n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("skillscan-")) n++;
  }
  return n;
}

TEST(ScanReport, RecommendationsVersionsAndLines) {
  for (auto [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {" caution ", "CAUTION"}, {"SAFE", "SAFE"}, {"do_not_install", "DO_NOT_INSTALL"}, {"BLOCK", "NOT_SCANNED"},
           {"", "NOT_SCANNED"}}) {
    Report r{.RawRecommendation = raw};
    EXPECT_EQ(r.Recommendation(), want) << raw;
  }
  // Covers the name, the "v" and the second line together; the next case has no name, and the last
  // shows that empty output gives an empty version.
  EXPECT_EQ(parseVersion("SkillSpector v2.0.1\nmore\n"), "2.0.1");
  EXPECT_EQ(parseVersion("  v3 "), "3");
  EXPECT_EQ(parseVersion(""), "");
  EXPECT_EQ(firstLine("\n boom\nsecond"), "boom");
  EXPECT_EQ(firstLine("boom \nsecond"), "boom ");  // trimmed before the cut, not after
  EXPECT_EQ(firstLine("  "), "no output");
  // 400 bytes are over the limit of 300, so the text is cut there and the ellipsis added after it.
  EXPECT_EQ(firstLine(std::string(400, 'e')), std::string(300, 'e') + "…");
  auto bad = ParseReport("not json");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, as the rest is the JSON library's own wording.
  EXPECT_TRUE(bad.error().What().starts_with("could not read the scanner's report: ")) << bad.error().What();
  auto ok = ParseReport(R"({"risk_assessment":{"score":7,"severity":"LOW","recommendation":"safe"},
                            "metadata":{"has_executable_scripts":true,"skillspector_version":"9"}})");
  ASSERT_TRUE(ok);
  Verdict v = VerdictOf(*ok, "d1");
  EXPECT_EQ(v.Score, 7);
  EXPECT_EQ(v.Recommendation, "SAFE");
  EXPECT_EQ(v.Version, "9");
  EXPECT_TRUE(v.HasScripts);
  // The report is kept as received, with its line break and spacing, not written out again from
  // the parsed fields.
  EXPECT_EQ(v.ReportJSON, ok->Raw);
}

TEST(ScanRequests, TravelAsJSON) {
  // The explicit length 2 is needed: built from the literal alone, the string would end at the
  // leading zero byte and be empty.
  ScanRequest r{.Digest = "d", .Files = {{.Path = "a", .Role = "asset", .Blob = std::string("\0\1", 2), .Bytes = 2}}};
  json j = ScanRequestJSON(r);
  EXPECT_FALSE(j.contains("source"));
  EXPECT_FALSE(j.contains("llm"));
  // Bytes 00 01 are 16 bits, padded to 18 and split into 000000 000000 000100, which is "AAE",
  // with "=" filling the group of four.
  EXPECT_EQ(j["files"][0]["Blob"], "AAE=");
  auto back = ParseScanRequest(j.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Files[0].Blob, std::string("\0\1", 2));
  EXPECT_FALSE(back->ByReference());
  // With a source and no files the request is by reference; the one above has files and is not.
  EXPECT_TRUE(ParseScanRequest(R"({"source":"https://x/a/b"})")->ByReference());
  // Broken JSON must come back as an error result, not escape as an exception.
  EXPECT_FALSE(ParseScanRequest("[1"));
}

// A forwarder whose answers the test sets; it counts its calls.
struct TestForwarder : Forwarder {
  // A path without an entry makes Forward fail as if there were no link, which differs from an
  // entry with an error status. Tests reach both cases by setting or erasing entries.
  std::map<std::string, std::pair<int, std::string>> answers;  // path -> (status, body)
  std::vector<std::string> calls;
  Result<std::pair<int, std::string>> Forward(const Context&, const std::string& org, const std::string& user,
                                              const std::string& method, const std::string& path,
                                              const std::string&) override {
    calls.push_back(org + " " + user + " " + method + " " + path);
    auto it = answers.find(path);
    if (it == answers.end()) return base::Fail(base::Error("cloud is not connected for this organization"));
    return it->second;
  }
};

// Drives the clock by hand through the scanner's now function, so the ten-minute limit is tested
// without waiting. The call list tells a kept version from a fresh request.
TEST(CloudScanning, VersionIsKeptTenMinutesAndFailuresRead) {
  auto fwd = std::make_shared<TestForwarder>();
  base::Time now = base::Time::FromUnix(1700000000);
  fwd->answers["/api/v1/skills/scan/version"] = {200, R"({"version":"1.4.0"})"};
  CloudScanner cloud(fwd, "o1", "u1", [&] { return now; });
  EXPECT_EQ(cloud.Version(base::Background()), "1.4.0");
  // 599 seconds is just under the limit of 600, so Available answers from the kept version and the
  // call count stays at 1.
  now = base::Time::FromUnix(1700000000 + 599);
  EXPECT_TRUE(cloud.Available(base::Background()));
  EXPECT_EQ(fwd->calls.size(), 1u);
  EXPECT_EQ(fwd->calls[0], "o1 u1 GET /api/v1/skills/scan/version");
  // 601 seconds is past the limit, so the next Version asks again and meets the 404 instead of
  // returning the old "1.4.0".
  now = base::Time::FromUnix(1700000000 + 601);
  fwd->answers["/api/v1/skills/scan/version"] = {404, R"({"error":"Cannot GET"})"};
  // A 404 (a worker serves no scan routes) changes nothing but answers nothing.
  EXPECT_EQ(cloud.Version(base::Background()), "");
  EXPECT_EQ(fwd->calls.size(), 2u);

  // The body has two lines to show that only the first reaches the error message.
  fwd->answers["/api/v1/skills/scan"] = {502, "{\"error\":\"scanner failed (exit 2): boom\"}\nmore"};
  auto r = cloud.Scan(base::Background(), {.Source = "https://github.com/a/b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "scan service returned 502: {\"error\":\"scanner failed (exit 2): boom\"}");
  // With the entry gone, Forward itself fails, so the message says unreachable rather than naming
  // a status.
  fwd->answers.erase("/api/v1/skills/scan");
  r = cloud.Scan(base::Background(), {.Source = "https://github.com/a/b"});
  EXPECT_EQ(r.error().What(), "scan service unreachable: cloud is not connected for this organization");

  // A scanner that gives no version is unavailable, and the Vetter has no local one to fall back
  // on. The null cache does no harm, as Vet ends before using it.
  auto gone = std::make_shared<TestForwarder>();
  gone->answers["/api/v1/skills/scan/version"] = {404, ""};
  Vetter vetter(nullptr, std::make_shared<CloudScanner>(gone, "o1", "u1"), nullptr);
  auto v = vetter.Vet(base::Background(), {.Source = "x"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().What(),
            "no scanner available: skills cannot be vetted on this machine, and the cloud is not connected");
}

// A cache in memory, to watch what the vetter keeps.
struct MemoryCache : VerdictCache {
  std::map<std::pair<std::string, std::string>, Verdict> kept;
  std::optional<Verdict> Lookup(const Context&, const std::string& d, const std::string& v) override {
    auto it = kept.find({d, v});
    if (it == kept.end()) return std::nullopt;
    return it->second;
  }
  Status Remember(const Context&, const Verdict& v) override {
    // emplace keeps the first verdict for a key, so a second one stored under the same digest and
    // version would not replace it.
    kept.emplace(std::pair(v.Digest, v.Version), v);
    return {};
  }
};

class LocalScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_SCANNER_IMAGE();
    // The cases count the scan folders left behind: a temporary folder of
    // their own keeps scans of other tests running beside them out of it.
    tmp = fs::temp_directory_path() / ("scantest-" + base::RandomHex(6));
    fs::create_directories(tmp);
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable leaves oldTmp empty, so that TearDown can unset it again instead of setting
    // it to "".
    if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    scanner = NewLocalScanner(image());
    ASSERT_TRUE(scanner);
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed early. An empty tmp means TMPDIR was not
    // touched, so there is nothing to restore.
    if (tmp.empty()) return;
    if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1); else ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  fs::path tmp;
  std::optional<std::string> oldTmp;
  Result<Report> scan(std::vector<File> files, bool llm = false) {
    return scanner->Scan(base::Background(), {.Files = std::move(files), .LLM = llm});
  }
  std::shared_ptr<LocalScanner> scanner;
};

TEST_F(LocalScanTest, ScansByContentAndByReference) {
  EXPECT_TRUE(scanner->Available(base::Background()));
  EXPECT_EQ(scanner->Version(base::Background()), "1.4.0");
  // Taken before the scan and compared after it, so the check holds whatever the folder contained
  // already.
  const int before = scanDirs();
  // One file for each way of writing: plain text, a script that must be executable, and binary
  // bytes in a nested folder.
  auto r = scan({{.Path = "SKILL.md", .Role = "body", .Content = "hi"},
                 {.Path = "scripts/run.sh", .Role = "script", .Content = "echo"},
                 {.Path = "assets/b.bin", .Role = "asset", .Blob = std::string("\x01\x02", 2)}});
  ASSERT_TRUE(r) << r.error().What();
  json j = json::parse(r->Raw);
  // The image reports the arguments it received. "--no-llm" is there because LLM was left false,
  // and is missing in the scan by reference below, which sets it.
  EXPECT_EQ(j["args"], json({"scan", "./", "--format", "json", "--no-llm"}));
  EXPECT_EQ(j["files"], json({"SKILL.md", "assets/b.bin", "scripts/run.sh"}));
  EXPECT_TRUE(r->HasExecutableScripts);
  EXPECT_EQ(r->Recommendation(), "SAFE");
  EXPECT_EQ(scanDirs(), before);

  auto ref = scanner->Scan(base::Background(),
                           {.Source = "https://github.com/acme/tools/", .Ref = "main", .LLM = true});
  ASSERT_TRUE(ref) << ref.error().What();
  j = json::parse(ref->Raw);
  EXPECT_EQ(j["args"], json({"scan", "https://github.com/acme/tools/tree/main", "--format", "json"}));
  EXPECT_EQ(ref->Recommendation(), "CAUTION");  // the fixture's script
  // Without a Ref the trailing slash stays; it is dropped only when "/tree/" is appended.
  auto bare = scanner->Scan(base::Background(), {.Source = "https://github.com/acme/tools/"});
  EXPECT_EQ(json::parse(bare->Raw)["args"][1], "https://github.com/acme/tools/");
  // Files as well as a source: scanned by content.
  auto both = scanner->Scan(base::Background(),
                            {.Source = "https://github.com/acme/tools", .Files = {{.Path = "SKILL.md", .Content = "x"}}});
  EXPECT_EQ(json::parse(both->Raw)["args"][1], "./");
}

TEST_F(LocalScanTest, ExitCodesTimeOutsAndRefusals) {
  // The test image reads its orders from this file: exit code, report fields, stderr text and
  // delay.
  auto control = [](std::string text) { return File{.Path = "scanner.control", .Role = "reference", .Content = text}; };
  // Exit code 1 with a report is a result, not a failure, so the recommendation must come through.
  auto one = scan({control("EXIT=1\nRECOMMENDATION=DO_NOT_INSTALL\nSCORE=90\n")});
  ASSERT_TRUE(one) << one.error().What();
  EXPECT_EQ(one->Recommendation(), "DO_NOT_INSTALL");
  struct Case {
    std::string control;
    std::string want;
  };
  // The second case writes nothing to stderr, so the message falls back to "no output".
  for (const Case& c : std::vector<Case>{
           {"EXIT=2\nSTDERR=boom\n", "scanner failed (exit 2): boom"},
           {"EXIT=3\nREPORT=none\n", "scanner failed (exit 3): no output"},
       }) {
    auto r = scan({control(c.control)});
    ASSERT_FALSE(r) << c.control;
    EXPECT_EQ(r.error().What(), c.want);
  }
  // Here the exit code is 0 but stdout holds no report, so the failure comes from ParseReport and
  // not from the exit code check.
  auto silent = scan({control("REPORT=none\n")});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().What().starts_with("could not read the scanner's report: "));

  const int before = scanDirs();
  // Three seconds against a delay of 60 forces the time-out. The 30-second bound below leaves room
  // for removing the container, yet is short enough to show the scan did not run to its end.
  scanner->timeout = std::chrono::seconds(3);
  auto start = std::chrono::steady_clock::now();
  auto slow = scan({control("DELAY=60\n")});
  ASSERT_FALSE(slow);
  // The first 24 characters are exactly the text compared; what follows depends on the stderr of
  // the killed run.
  EXPECT_EQ(slow.error().What().substr(0, 24), "scanner failed (exit -1)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(scanDirs(), before);
  // Its container is gone too (its removal may take a moment to show).
  std::string left;
  // Waits up to 50 times 200 ms, ten seconds in all, and stops as soon as none is listed.
  for (int i = 0; i < 50; i++) {
    left = proc::Run(base::Background(), {.Path = "podman", .Args = {"ps", "-a", "-q", "--filter", "name=^skillscan-"}})
               .Stdout;
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(left, "");

  // The path is refused only after the scan folder was made, so the count below shows that this
  // early return cleans up as well.
  auto escape = scan({{.Path = "../x", .Content = "x"}});
  ASSERT_FALSE(escape);
  EXPECT_EQ(scanDirs(), before);
}

TEST_F(LocalScanTest, VetterCachesByDigestAndVersion) {
  auto cache = std::make_shared<MemoryCache>();
  Vetter vetter(scanner, nullptr, cache);
  ScanRequest req{.Digest = "dig", .Files = {{.Path = "SKILL.md", .Content = "hi"}}};
  auto first = vetter.Vet(base::Background(), req);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->Version, "1.4.0");
  ASSERT_EQ(cache->kept.size(), 1u);
  // A cached verdict answers without a container: a scripted failure would show.
  req.Files = {{.Path = "scanner.control", .Content = "EXIT=2\nSTDERR=ran\n"}};
  auto second = vetter.Vet(base::Background(), req);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(second->ReportJSON, first->ReportJSON);
  // No digest: always scanned, nothing kept; a report without a version takes the scanner's.
  req.Digest = "";
  req.Files = {{.Path = "scanner.control", .Content = "VERSION=none\n"}};
  auto third = vetter.Vet(base::Background(), req);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Version, "1.4.0");
  EXPECT_EQ(cache->kept.size(), 1u);
}

// Puts a logging "docker" script alone on PATH to show the fallback, then counts its log lines to
// show that repeated calls share one probe.
TEST(LocalScanRuntime, DockerWithoutPodmanAndOneProbe) {
  NEED_SCANNER_IMAGE();
  fs::path bin = fs::temp_directory_path() / ("scanbin-" + base::RandomHex(6));
  fs::create_directories(bin);
  const std::string log = (bin / "calls.log").string();
  {
    std::ofstream s(bin / "docker");
    // Appends its arguments to the log and hands them to the real podman by full path, so
    // containers still run while PATH holds only this folder.
    s << "#!/bin/bash\necho \"$*\" >> " << log << "\nexec /usr/bin/podman \"$@\"\n";
  }
  fs::permissions(bin / "docker", fs::perms(0755));
  // A copy, since the pointer from getenv may not survive the setenv below.
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", bin.c_str(), 1);
  auto scanner = NewLocalScanner(image());
  auto silent = NewLocalScanner("murvo-skill-scanner-test:silent");
  // Can be restored before any probe: each scanner has kept the full path of the script.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->runtime(), (bin / "docker").string());
  EXPECT_TRUE(scanner->Available(base::Background()));
  EXPECT_TRUE(scanner->Available(base::Background()));
  EXPECT_EQ(scanner->Version(base::Background()), "1.4.0");
  // A probe that prints nothing leaves the scanner unavailable for good.
  EXPECT_FALSE(silent->Available(base::Background()));
  EXPECT_EQ(silent->Version(base::Background()), "");
  // One probe each, never pulling, in a container of its own name.
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Five calls on two scanners, yet two log lines: one probe each, the failed one included.
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> images = {image(), "murvo-skill-scanner-test:silent"};
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_TRUE(lines[i].starts_with("run --rm --pull=never --name skillscan-probe-")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" " + images[i] + " --version")) << lines[i];
  }
  fs::remove_all(bin);

  // Neither runtime can be found here, so the factory returns null rather than a scanner that
  // always fails.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(NewLocalScanner(""), nullptr);
  setenv("PATH", oldPath.c_str(), 1);
}

// The probe runs under the scanner's owner (the server's context), so a first
// caller whose request was cancelled neither cuts it short nor disables
// scanning; a probe that the owner's end cut short is not kept, and its
// container does not outlive it.
TEST(LocalScanRuntime, ProbeOutlivesACancelledCallerAndIsNotKeptWhenCutShort) {
  NEED_SCANNER_IMAGE();
  auto cancelled = base::WithCancel(base::Background());
  cancelled.Cancel();
  auto scanner = NewLocalScanner(image());
  ASSERT_TRUE(scanner);
  // The caller's context is already cancelled, so this succeeds only because the probe runs under
  // the owner's.
  EXPECT_TRUE(scanner->Available(cancelled.ctx));
  EXPECT_EQ(scanner->Version(base::Background()), "1.4.0");
  auto r = scanner->Scan(base::Background(), {.Files = {{.Path = "SKILL.md", .Role = "body", .Content = "hi"}}});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Recommendation(), "SAFE");

  // A runtime whose probe hangs until it is killed, each call logged.
  fs::path bin = fs::temp_directory_path() / ("scanbin-" + base::RandomHex(6));
  fs::create_directories(bin);
  const std::string log = (bin / "calls.log").string();
  {
    std::ofstream s(bin / "podman");
    // For a probe, "${@:1:$#-2}" drops the last two arguments, the image and --version, and starts
    // the same image with a 600-second sleep instead; the container name is kept. Other calls,
    // such as kill and rm, pass through unchanged, so the clean-up under test really works.
    s << "#!/bin/bash\necho \"$*\" >> " << log << "\n"
      << "case \"$*\" in *--version) exec /usr/bin/podman \"${@:1:$#-2}\" --entrypoint /bin/sleep "
      << image() << " 600;; esac\nexec /usr/bin/podman \"$@\"\n";
  }
  fs::permissions(bin / "podman", fs::perms(0755));
  const std::string oldPath = std::getenv("PATH");
  auto owner = base::WithCancel(base::Background());
  setenv("PATH", bin.c_str(), 1);
  auto hung = NewLocalScanner(image(), owner.ctx);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(hung);
  // Needs its own thread, as the Available call below blocks until the probe ends. It gives up
  // waiting after 600 times 100 ms and cancels all the same, so the test cannot hang on it.
  std::jthread stopper([&] {
    // The owner ends once the probe's container runs.
    for (int i = 0; i < 600; i++) {
      auto ps = proc::Run(base::Background(),
                          {.Path = "/usr/bin/podman", .Args = {"ps", "-q", "--filter", "name=^skillscan-probe-"}});
      if (!ps.Stdout.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    owner.Cancel();
  });
  EXPECT_FALSE(hung->Available(base::Background()));
  stopper.join();
  // The owner gone, no further container is started for a probe.
  EXPECT_FALSE(hung->Available(base::Background()));
  std::ifstream in(log);
  int probes = 0;
  // The log also holds the kill and rm calls, so only lines ending in --version are counted. One
  // is expected, though Available was called twice.
  for (std::string l; std::getline(in, l);) probes += l.ends_with(" --version") ? 1 : 0;
  EXPECT_EQ(probes, 1);
  std::string left;
  for (int i = 0; i < 100; i++) {
    left = proc::Run(base::Background(),
                     {.Path = "/usr/bin/podman", .Args = {"ps", "-a", "-q", "--filter", "name=^skillscan-probe-"}})
               .Stdout;
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(left, "");
  fs::remove_all(bin);
}

}  // namespace
}  // namespace murvo::skills
