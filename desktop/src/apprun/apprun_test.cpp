/*
 * Checks how a drive folder and a run plan become container names, start scripts and podman
 * arguments, and how AppRuns starts, stops and cleans up with them. The first tests call plain
 * functions and compare exact text, so a changed word or argument order shows at once. The later
 * ones put a small shell script called podman in a temporary directory, point PATH at it, drive an
 * AppRuns object, then read the files the script or the cache code left behind. PATH belongs to
 * the whole process, so these tests must not run beside others in the same process.
 */
#include "desktop/src/apprun/apprun.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fenwy::apprun {
namespace {

namespace fs = std::filesystem;

// SipHash-1-3 with the zero key as an implementation we did not write
// computes it: the interpreter's bytes hash with hash randomisation off.
std::string independent_name(const std::string& folder) {
  // The folder travels as hex so that quotes, colons or non-ASCII bytes never meet the shell. The
  // leading x, cut off again by [1:], keeps the argument present when the folder is empty.
  std::string hex;
  for (unsigned char c : folder) hex += fmt::format("{:02x}", c);
  // The hashed bytes are the folder followed by one 0xff byte. Python's hash is signed, so the
  // modulo brings a negative value into the unsigned range that %016x prints.
  std::string cmd = "PYTHONHASHSEED=0 python3 -c \"import sys; "
                    "print('murvo-run-%016x' % (hash(bytes.fromhex(sys.argv[1][1:]) + b'\\xff') % 2**64))\" x" + hex;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A name is 10 characters of prefix plus 16 hex digits, so it fits with its newline. If python3
  // can't run, the result is empty and the comparison fails instead of crashing.
  char buf[64] = {};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(AppRunNames, ContainerNamesAgreeWithAnIndependentSipHash) {
  // The lengths matter because SipHash reads 8-byte words: "/1234567" fills one exactly and pushes
  // the 0xff into the next, "/12345678" spills over by a byte, and the empty folder leaves the
  // 0xff alone.
  for (std::string folder : {"/Users/p/drive", "/Users/p/drive/", "", "/tmp/a:b", "/x/\xc3\xa9t\xc3\xa9", "/1234567",
                             "/12345678", "/a/very/long/path/with/more/than/sixteen/bytes"}) {
    std::string name = container_name(folder);
    EXPECT_EQ(name, independent_name(folder)) << folder;
    EXPECT_THAT(name, ::testing::MatchesRegex("murvo-run-[0-9a-f]{16}"));
  }
  EXPECT_NE(container_name("/d"), container_name("/d/")) << "two spellings, two runs";
}

TEST(AppRunScript, QuotingAndTheStartScript) {
  EXPECT_EQ(sh_join({"npm", "run", "dev"}), "'npm' 'run' 'dev'");
  // A quote can't be escaped inside single quotes, so the word is closed, \' is added, and the
  // word is opened again.
  EXPECT_EQ(sh_join({"it's"}), "'it'\\''s'");
  // The steps are joined with &&, so a failed install or setup keeps the app from starting, and
  // exec lets the app take the shell's place. Corepack is enabled just for the exact commands pnpm
  // and yarn; pnpm2 and Yarn go without. In the echoed line a quote shows as a backslash, which
  // keeps that single-quoted text whole, while the executed word keeps its real quote.
  struct Case {
    RunPlan plan;
    std::string script;
  } cases[] = {
      {{.kind = Kind::NodeWeb, .install = {"npm", "install"}, .command = {"npm", "run", "dev"}},
       "echo '$ npm install' && 'npm' 'install' && echo '$ npm run dev' && exec 'npm' 'run' 'dev'"},
      {{.kind = Kind::NodeWeb, .command = {"pnpm", "dev"}}, "corepack enable && echo '$ pnpm dev' && exec 'pnpm' 'dev'"},
      {{.kind = Kind::NodeWeb, .command = {"yarn"}}, "corepack enable && echo '$ yarn' && exec 'yarn'"},
      {{.kind = Kind::NodeWeb, .command = {"pnpm2"}}, "echo '$ pnpm2' && exec 'pnpm2'"},
      {{.kind = Kind::NodeWeb, .command = {"Yarn"}}, "echo '$ Yarn' && exec 'Yarn'"},
      {{.kind = Kind::GoWeb, .command = {"echo", "it's"}}, "echo '$ echo it\\s' && exec 'echo' 'it'\\''s'"},
      {{.kind = Kind::PythonWeb, .command = {"python", "app.py"}},
       "{ [ -x /opt/venv/bin/python ] || python -m venv /opt/venv; } && echo '$ python app.py' && exec 'python' 'app.py'"},
  };
  for (const auto& c : cases) EXPECT_EQ(start_script(c.plan), c.script);
}

TEST(AppRunArgs, PythonRunsGetTheirVenvAndAllWorkOnTheRoot) {
  // The variables are given as B then A and expected as A then B: arguments come out in name
  // order, whatever order the plan was written in.
  RunPlan py{.kind = Kind::PythonWeb, .command = {"python"}, .env = {{"B", "2"}, {"A", "1"}}, .port = 8000};
  auto a = run_arguments("/d", py, 4000);
  std::string name = container_name("/d");
  // Cuts out the part between the first 26 arguments and the last 4. An argument added to the
  // common front or to the end moves these offsets. The venv volume carries the folder's container
  // name, so each drive has its own, while the pip cache is shared between drives.
  std::vector<std::string> tail(a.begin() + 26, a.end() - 4);
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "--mount", "type=volume,source=" + name + "-venv,target=/opt/venv", "-e", "VIRTUAL_ENV=/opt/venv",
                      "-e", "PATH=/opt/venv/bin:/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin",
                      "--mount", "type=volume,source=murvo-cache-pip,target=/root/.cache/pip", "-e", "A=1", "-e",
                      "B=2"}));
  // The image is the first of the last four arguments.
  EXPECT_EQ(a[a.size() - 4], "localhost/library/python:3.12-slim");
  RunPlan go{.kind = Kind::GoWeb, .root = "svc", .command = {"go"}, .port = 8080};
  a = run_arguments("/d", go, 4000);
  // Contains compares whole arguments, so the plan's root must appear as exactly this path and not
  // just inside a longer one.
  EXPECT_THAT(a, ::testing::Contains("/workspace/svc"));
  EXPECT_THAT(a, ::testing::Contains("type=volume,source=murvo-cache-gomod,target=/go/pkg/mod"));
  EXPECT_THAT(a, ::testing::Contains("type=volume,source=murvo-cache-gobuild,target=/root/.cache/go-build"));
}

TEST(AppRunArgs, FoldersThatCannotBeMountedAreRefusedBeforePodman) {
  // The fields of a --mount value are split at commas, so a comma in a path would begin a new
  // field. Colons and non-ASCII letters have no such meaning and pass.
  EXPECT_FALSE(unmountable("/d/a:b", "web"));
  EXPECT_FALSE(unmountable("/d/\xc3\xa9", ""));
  // Folder and root are both checked, and DEL (0x7f) counts as a control character just as newline
  // and tab do.
  for (auto [folder, root] : {std::pair{"/d/a,b", ""}, {"/d/a\nb", ""}, {"/d", "w,eb"}, {"/d", "w\teb"}, {"/d\x7f", ""}})
    EXPECT_TRUE(unmountable(folder, root)) << folder << " " << root;
  AppRuns runs("/nonexistent/run-cache.json");
  RunPlan node{.kind = Kind::NodeWeb, .command = {"npm"}, .port = 3000};
  auto r = runs.start(nullptr, "/tmp/a,b", node);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), ::testing::HasSubstr("comma or a control character"));
  // Static and Document also lack a command and a port, yet they get the other sentence: the kind
  // is checked first. Of the NodeWeb plans, one lacks the command and one the port, and either gap
  // is enough to refuse.
  struct {
    RunPlan plan;
    const char* error;
  } refused[] = {{{.kind = Kind::Static}, "this drive has no app to run in a container"},
                 {{.kind = Kind::Document}, "this drive has no app to run in a container"},
                 {{.kind = Kind::NodeWeb, .port = 3000}, "the run plan has no command or port"},
                 {{.kind = Kind::NodeWeb, .command = {"npm"}}, "the run plan has no command or port"}};
  for (const auto& c : refused) {
    auto e = runs.start(nullptr, "/tmp/x", c.plan);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().What(), c.error);
  }
}

TEST(AppRunLogs, StripAnsi) {
  // Sequences that begin with ESC and [ are removed up to their final letter, and one cut off by
  // the end of the text goes too. A lone ESC, or ESC followed by something else, stays as it was.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"\x1b[32mready\x1b[0m", "ready"}, {"a\x1b[1;31", "a"}, {"a\x1b(b", "a\x1b(b"}, {"end\x1b", "end\x1b"},
               {"\x1b[2K\x1b[1Gline", "line"}, {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
  EXPECT_EQ(stopped_text(1), "The app stopped (exit code 1). See the logs for why.");
  EXPECT_EQ(stopped_text(-1), "The app stopped (exit code -1). See the logs for why.");
}

TEST(AppRunCache, SizesAndVolumeTables) {
  // Units are decimal (1.5kB is 1500) and must follow the number directly. A missing unit, a
  // space, a binary unit or a second point gives no size rather than zero. A fraction of a byte
  // isn't dropped: 0.5B gives 1.
  struct {
    const char* text;
    std::optional<uint64_t> size;
  } cases[] = {{"0B", 0},        {"1.5kB", 1500},       {"2.25GB", 2250000000ULL}, {"1TB", 1000000000000ULL},
               {"45.1kB", 45100}, {"12", std::nullopt}, {"1.2 GB", std::nullopt},  {"1.5KiB", std::nullopt},
               {"N/A", std::nullopt}, {"1.2.3MB", std::nullopt}, {"MB", std::nullopt}, {"0.5B", 1}};
  for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.size) << c.text;
  // The image and container rows have the same three columns as the volume rows, so only the
  // heading tells them apart. The repeated npm row shows that the later one wins (1 GB, not 3 GB),
  // and a row with an unreadable size is left out.
  std::string df =
      "Images space usage:\n\nREPOSITORY TAG IMAGE ID CREATED SIZE SHARED SIZE UNIQUE SIZE CONTAINERS\nimg 1 3GB\n\n"
      "Containers space usage:\n\nctr 1 2GB\n\nLocal Volumes space usage:\n\nVOLUME NAME LINKS SIZE\n"
      "murvo-cache-npm 1 3GB\nmurvo-cache-pip 0 2.5GB\nmurvo-cache-npm 0 1GB\nbroken 1 lots\n";
  auto sizes = volume_sizes(df);
  EXPECT_EQ(sizes, (std::map<std::string, uint64_t>{{"murvo-cache-npm", 1000000000ULL}, {"murvo-cache-pip", 2500000000ULL}}));
  EXPECT_TRUE(volume_sizes("murvo-cache-npm 1 9GB\n").empty()) << "no volume table heading";
  // Together these two lines pin the limit: 5.5 GB is over it, while exactly 5 GB still fits.
  EXPECT_GT(3000000000ULL + 2500000000ULL, kSharedCacheLimit);
  EXPECT_LE(2000000000ULL + 3000000000ULL, kSharedCacheLimit);
}

TEST(AppRunCache, StampsFileRoundTripAndBadFiles) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/fenwy-stamps-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string file = dir + "/run-cache.json";
  EXPECT_TRUE(load_stamps(file).empty());
  // The empty path and the zero time must survive the round trip as real values, not be read as
  // missing.
  Stamps st = {{"murvo-run-1-venv", {"/d", 17}}, {"v2", {"", 0}}};
  save_stamps(file, st);
  EXPECT_EQ(load_stamps(file), st);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, ::testing::HasSubstr("\"murvo-run-1-venv\": {\n    \"path\": \"/d\",\n    \"last_used\": 17\n  }"));
  for (const char* bad : {"[]", "{\"v\":{\"path\":\"/d\"}}", "{\"v\":{\"path\":1,\"last_used\":2}}", "nope"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // load_stamps reads it.
    std::ofstream(file) << bad;
    EXPECT_TRUE(load_stamps(file).empty()) << bad;
  }
  // Unknown fields are ignored, so an entry with more in it than is needed still loads.
  std::ofstream(file) << R"({"v":{"path":"/d","last_used":5,"extra":true}})";
  EXPECT_EQ(load_stamps(file), (Stamps{{"v", {"/d", 5}}}));
  // A touch without a readable file starts it afresh with the injected time.
  Clock c;
  c.unix_seconds = [] { return uint64_t{1000}; };
  AppRuns runs(file, c);
  // The file is spoilt after the AppRuns object was made. The earlier entry "v" must not come
  // back, which shows that touch works from the file as it is now.
  std::ofstream(file) << "garbage";
  runs.touch("murvo-run-x-node_modules", "/d");
  EXPECT_EQ(load_stamps(file), (Stamps{{"murvo-run-x-node_modules", {"/d", 1000}}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
  fs::remove_all(dir);
}

TEST(AppRunInfo, JsonFormAndNoEventWithoutARun) {
  // A missing error is written as null, while missing logs leave the key out altogether.
  RunInfo i{"/d", Status::Failed, 4000, "Go app", "boom", std::nullopt};
  EXPECT_EQ(i.to_json().dump(), R"({"path":"/d","status":"failed","port":4000,"label":"Go app","error":"boom"})");
  i.error.reset();
  i.logs = std::vector<std::string>{"a"};
  EXPECT_EQ(i.to_json().dump(),
            R"({"path":"/d","status":"failed","port":4000,"label":"Go app","error":null,"logs":["a"]})");
  AppRuns runs("/nonexistent/run-cache.json");
  EXPECT_FALSE(runs.info("/d", true));
  EXPECT_FALSE(runs.current("/d", 1));
  runs.stop("/d");  // nothing to stop, no podman asked
  // A status for a run that doesn't exist must not create one, as the last check confirms.
  runs.set_status(nullptr, "/d", 1, Status::Ready, std::nullopt);
  EXPECT_FALSE(runs.info("/d", false));
}

// Without a working podman: the clean-up changes nothing and clearing a
// drive's cache tells why.
TEST(AppRunCache, WithoutPodmanNothingIsTouched) {
  char tmpl[] = "/tmp/fenwy-nopodman-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "bin");
  std::string file = (dir / "run-cache.json").string();
  // The compact layout differs from the indented one save_stamps writes, so the byte comparison at
  // the end would notice even a rewrite with equal content.
  std::ofstream(file) << "{\"v\": {\"path\": \"\", \"last_used\": 1}}";
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  AppRuns runs(file);
  runs.sweep_leftovers();
  runs.prune();
  auto missing = runs.clear_cache("/d");
  // The second failure: podman runs but exits with 2. Its error output becomes the message,
  // trimmed of the spaces around it.
  std::ofstream(dir / "bin" / "podman") << "#!/bin/sh\necho '  volume is in use  ' >&2\nexit 2\n";
  fs::permissions(dir / "bin" / "podman", fs::perms::owner_all);
  runs.prune();
  auto refused = runs.clear_cache("/d");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "could not run podman: No such file or directory");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "volume is in use");
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\"v\": {\"path\": \"\", \"last_used\": 1}}");
  fs::remove_all(dir);
}

// A podman that never answers: each call of the start-up clean-up ends at
// its limit, a start waiting for the clean-up gives up at its own limit with
// a sentence, and once the clean-up has ended the start's probe of podman
// ends at the call limit too. Limits shortened; the defaults are 60 s and 90 s.
TEST(AppRunCleanup, APodmanThatHangsHoldsNoStartForGood) {
  using namespace std::chrono_literals;
  char tmpl[] = "/tmp/fenwy-hungpodman-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "drive");
  // Each call first logs its arguments. exec turns the shell into the sleep itself, so ending the
  // started process leaves no child sleeping on.
  std::ofstream(dir / "bin" / "podman") << "#!/bin/sh\necho \"$*\" >> '" << (dir / "calls").string()
                                        << "'\nexec sleep 600\n";
  fs::permissions(dir / "bin" / "podman", fs::perms::owner_all);
  // The old PATH stays behind the new directory because the script needs sleep from it.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  Clock clock;
  // The clean-up's two calls take at least twice the call limit, well past
  // the start's wait, as 2 × 60 s are past 90 s.
  clock.podman_call_limit = 2s;
  clock.cleanup_wait = 1500ms;
  AppRuns runs((dir / "run-cache.json").string(), clock);
  RunPlan plan{.kind = Kind::NodeWeb, .command = {"npm", "start"}, .port = 3000};

  // Done before the thread exists, so the start below finds the hold even if the clean-up hasn't
  // begun to run.
  runs.hold_starts();
  auto t0 = std::chrono::steady_clock::now();
  // A jthread joins when destroyed, so a failed ASSERT that leaves the test early still waits for
  // the clean-up while runs is alive.
  std::jthread cleanup([&] { runs.startup_cleanup(); });
  auto held = runs.start(nullptr, (dir / "drive").string(), plan);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().What(), kPodmanNotAnswering);
  // The lower bound shows that the start really waited; the upper one is generous for slow
  // machines but far below the script's 600 seconds.
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 20s);
  cleanup.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the clean-up ended at its calls' limits";

  t0 = std::chrono::steady_clock::now();
  auto probed = runs.start(nullptr, (dir / "drive").string(), plan);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().What(), "Podman isn't running. Start it, then try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  ::setenv("PATH", old_path.c_str(), 1);

  // Two calls come from the clean-up and one from the second start; the held start made none. No
  // rm follows the unanswered listing.
  std::ifstream in(dir / "calls");
  std::string calls((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(calls, "ps -a --no-trunc --filter label=murvo.drive-run=1 --format "
                   "{{.ID}}\t{{index .Labels \"murvo.drive-run.owner\"}}\t{{.Created.UnixNano}}\n"
                   "volume ls --format {{.Name}}\ninfo\n")
      << "a call that did not answer is not taken for an answer";
  fs::remove_all(dir);
}

// The start-up sweep takes this application's leftovers (its own owner, or
// none, made before it started) and leaves every other container: another
// application's on the same podman, or one made after this start.
TEST(AppRunCleanup, TheSweepTakesOnlyThisApplicationsLeftovers) {
  using namespace std::chrono_literals;
  char tmpl[] = "/tmp/fenwy-sweep-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "bin");
  std::string cache = (dir / "run-cache.json").string();
  const std::string mine = owner_of(cache);
  AppRuns runs(cache);
  const auto started = std::chrono::system_clock::now();
  // Gives a moment before or after the start as nanoseconds in decimal text, the form the listing
  // has for creation times. A minute either way makes the short gap since runs was built
  // irrelevant.
  auto ns = [&](std::chrono::seconds by) {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>((started + by).time_since_epoch()).count());
  };
  // "<no value>" is what a Go template prints for a missing label, so it counts as no owner, like
  // an empty field. A creation time that isn't a number can't prove the container is older, so it
  // is left alone.
  struct Row {
    std::string id, owner, created;
    bool removed;
  } rows[] = {
      {"own-old", mine, ns(-60s), true},
      {"unowned-old", "<no value>", ns(-60s), true},
      {"unowned-old-blank", "", ns(-60s), true},
      {"theirs-old", "0123456789abcdef", ns(-60s), false},
      {"own-new", mine, ns(60s), false},
      {"unowned-new", "<no value>", ns(60s), false},
      {"unowned-unreadable", "<no value>", "soon", false},
  };
  std::string listing;
  for (const auto& r : rows) listing += r.id + "\t" + r.owner + "\t" + r.created + "\n";
  std::ofstream(dir / "listing") << listing;
  // The script answers ps with the listing and notes the fourth word of an rm call, where the id
  // is expected. Other calls print nothing and succeed.
  std::ofstream(dir / "bin" / "podman") << "#!/bin/sh\ncase \"$1\" in ps) cat '" << (dir / "listing").string()
                                        << "';; rm) echo \"$4\" >> '" << (dir / "removed").string() << "';; esac\n";
  fs::permissions(dir / "bin" / "podman", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  runs.sweep_leftovers();
  ::setenv("PATH", old_path.c_str(), 1);
  std::ifstream in(dir / "removed");
  std::vector<std::string> removed;
  for (std::string l; std::getline(in, l);) removed.push_back(l);
  std::vector<std::string> want;
  for (const auto& r : rows)
    if (r.removed) want.push_back(r.id);
  EXPECT_EQ(removed, want);
  EXPECT_NE(owner_of(cache), owner_of(cache + "x")) << "another data folder is another owner";

  // The runs it makes carry its name.
  RunPlan plan{.kind = Kind::NodeWeb, .command = {"npm", "start"}, .port = 3000};
  auto a = run_arguments("/d", plan, 4000, mine);
  // These labels are what the clean-up's ps call filters on and prints, so both sides must change
  // together or leftovers are no longer found.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 4, a.begin() + 8),
            (std::vector<std::string>{"--label", "murvo.drive-run=1", "--label", "murvo.drive-run.owner=" + mine}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fenwy::apprun
