// The runner client and host calls against a runner written in Python that
// follows a script (testdata/scripted_runner.py), run as a real process on
// this machine, and a real HTTP upstream: the model-router stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/runnerctl/hostcall.hpp"
#include "internal/runnerctl/runnerctl.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/result.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"
#include "pkg/promptclock/promptclock.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/paths.hpp"

namespace murvo::runnerctl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The computer of these tests is this machine: the runner command runs the
// scripted runner, and no other command is run (Exec fails), so nothing is
// written outside the test.
class LocalSession : public fleet::Session {
 public:
  // The first element of runner is the program and the rest are its arguments, so the list must
  // hold at least one element: StreamExec reads runner_[0] without a check.
  explicit LocalSession(std::vector<std::string> runner) : runner_(std::move(runner)) {}
  base::Status CopyOut(const base::Context&, const std::string&, base::Writer&) override {
    return base::Fail(base::Error("no files in this computer"));
  }
  base::Result<std::unique_ptr<base::Conn>> DialPort(const base::Context&, int) override {
    return base::Fail(base::Error("no ports in this computer"));
  }
  base::Result<std::unique_ptr<base::Conn>> DialVNC(const base::Context&) override {
    return base::Fail(base::Error("no display in this computer"));
  }
  // The command is recorded before the failure is returned, so a test can check what was asked for
  // though nothing ran. The lock is there because a test may read the list from another thread
  // than the one that runs the client.
  fleet::ExecResult Exec(const base::Context&, const std::vector<std::string>& cmd) override {
    std::lock_guard g(mu_);
    execs_.push_back(cmd);
    return {"", base::Fail(base::Error("exec: not in this computer"))};
  }
  // Stands in for the computer's stream: the runner becomes a local child process, two threads
  // copy its output to out and err, a third copies in to its input, and the result is the child's
  // exit status. A failed start comes back as this call's error, before any thread exists.
  base::Status StreamExec(const base::Context& ctx, const std::vector<std::string>& cmd, const fleet::ExecOptions& opt,
                          std::shared_ptr<base::Reader> in, base::Writer* out, base::Writer* err) override {
    // The command must match whole, with no extra argument, so a client that changed how it
    // launches the runner would fail here and not quietly run the script.
    if (cmd != std::vector<std::string>{"murvo-runner"}) return base::Fail(base::Error("unexpected command"));
    proc::Command c{runner_[0], {runner_.begin() + 1, runner_.end()}, opt.Env};
    auto started = proc::Process::Start(c, {.StdinPipe = true, .StdoutPipe = true, .StderrPipe = true});
    if (!started) return base::Fail(started.error());
    // Shared ownership, because the detached input thread below may still use the process after
    // this call has returned.
    std::shared_ptr<proc::Process> p(std::move(*started));
    p->KillOnDone(ctx);
    // Reads until the end of the stream or a read error. After a failed write it goes on reading
    // and drops the data: if it stopped, the child could fill the pipe, block on its next write
    // and never exit, and Wait would hang.
    auto pump = [](base::Reader& r, base::Writer* w) {
      std::array<char, 32768> buf{};
      bool writing = w != nullptr;
      for (;;) {
        auto n = r.Read(buf);
        if (!n || *n == 0) return;
        if (writing && !w->Write(std::string_view(buf.data(), *n))) writing = false;
      }
    };
    // Both output streams need their own thread. Reading one to its end before the other could
    // deadlock with a child that fills the second pipe first.
    std::jthread o([&] { pump(*p->Stdout(), out); });
    std::jthread e([&] { pump(*p->Stderr(), err); });
    // Detached, since in->Read may block long after the child has exited and joining would then
    // hold up the return. It therefore captures p and in by value and touches neither this object
    // nor the caller's writers. Closing the child's input at the end of in lets the runner see end
    // of file.
    std::thread([p, in] {
      std::array<char, 32768> buf{};
      for (;;) {
        auto n = in->Read(buf);
        if (!n || *n == 0) break;
        if (!p->Stdin()->Write(std::string_view(buf.data(), *n))) break;
      }
      (void)p->Stdin()->Close();
    }).detach();
    auto st = p->Wait();
    // The copies are finished before returning, so the last lines the runner printed have reached
    // out and err, and neither writer is used after the caller gets its result.
    o.join();
    e.join();
    (void)p->Stdin()->Close();
    return st;
  }
  // Returns a copy made under the lock, so the caller can walk through it while Exec adds more.
  std::vector<std::vector<std::string>> Execs() {
    std::lock_guard g(mu_);
    return execs_;
  }

 private:
  std::vector<std::string> runner_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> execs_;
};

// The path is resolved through the test support code and not from the working directory. The
// interpreter is named without a path, so python3 must be on the PATH of the machine.
std::shared_ptr<LocalSession> ScriptedRunner() {
  return std::make_shared<LocalSession>(
      std::vector<std::string>{"python3", murvo::testpaths::Source("internal/runnerctl/testdata/scripted_runner.py")});
}

// Credentials with fixed answers. A test that keeps the shared pointer can change token between
// two calls to see how the next one is signed.
struct FixedCreds : Credentials {
  std::string token, key;
  std::atomic<int> key_asks{0};
  FixedCreds(std::string t, std::string k) : token(std::move(t)), key(std::move(k)) {}
  base::Result<std::string> GatewayToken() override { return token; }
  base::Result<std::string> ModelKey(const base::Context&) override {
    ++key_asks;
    return key;
  }
};

// One run of the client with a script; the events the step would see.
struct Run {
  // Written by the thread that runs Start, so it may be read only after RunScript has joined that
  // thread.
  base::Status result;
  std::vector<contract::StepEvent> events;
  // The payloads of one event type, parsed, in the order they arrived. A payload that is not JSON
  // makes json::parse throw, which fails the test.
  std::vector<json> Of(std::string_view type) const {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e.type == type) out.push_back(json::parse(e.payload));
    }
    return out;
  }
};

// The script travels as JSON text inside the instruction field, so the runner gets it through the
// ordinary start record. The same script must give the same record each time, because one test
// builds it again to compare it with the first line the runner read.
contract::StepStart StartWith(const json& script) {
  return contract::StepStart{.step_run_id = "sr-1", .plan_id = "p-1", .role = "engineer", .task_title = "t",
                             .task_brief = "b", .instruction = script.dump(), .step_cap = 5, .parallel_tools = true};
}

// Runs Start on its own thread and collects events on the calling one until the channel gives
// nothing more. Start must therefore end the channel on its failure paths too, or the tests where
// no runner starts would hang here.
Run RunScript(Client& c, const json& script, StepEnv env = {},
              const std::function<void(const contract::StepEvent&)>& on_event = nullptr) {
  Run r;
  auto events = std::make_shared<EventChannel>();
  std::jthread t([&] { r.result = c.Start(base::Background(), StartWith(script), env, events); });
  while (auto ev = events->Recv()) {
    // Called before the event is stored and while Start is still running, which is what lets a
    // test send a cancel or a directive in the middle of a run.
    if (on_event) on_event(*ev);
    r.events.push_back(*ev);
  }
  t.join();
  return r;
}

// ---- pieces without a runner ----

TEST(PolicyScript, BlockListOrRemoval) {
  // An empty list removes the policy files and does not write empty ones. With set -e in force,
  // the -f matters: without it a file that is not there would end the script at the first rm.
  EXPECT_EQ(ChromePolicyScript({}),
            "set -e\nrm -f /etc/opt/chrome/policies/managed/fenwy-passports.json\n"
            "rm -f /etc/chromium/policies/managed/fenwy-passports.json\n");
  // The quote in b'c.example is there on purpose. The JSON stands between single quotes in the
  // shell line, where a quote in a host name would end the argument early, so the script is
  // expected to carry bc.example.
  auto two = ChromePolicyScript({"a.example", "b'c.example"});
  EXPECT_EQ(two,
            "set -e\n"
            "mkdir -p /etc/opt/chrome/policies/managed && printf '%s' '{\"URLBlocklist\":[\"a.example\",\"bc.example\"]}' "
            "> /etc/opt/chrome/policies/managed/fenwy-passports.json && chmod 644 "
            "/etc/opt/chrome/policies/managed/fenwy-passports.json\n"
            "mkdir -p /etc/chromium/policies/managed && printf '%s' '{\"URLBlocklist\":[\"a.example\",\"bc.example\"]}' "
            "> /etc/chromium/policies/managed/fenwy-passports.json && chmod 644 "
            "/etc/chromium/policies/managed/fenwy-passports.json\n");
  // The script really writes the policy that way: run it with the folders
  // moved under a temporary root.
  auto root = std::filesystem::temp_directory_path() / ("runnerctl-policy-" + std::to_string(::getpid()));
  std::string moved = two;
  for (std::string_view dir : {"/etc/opt/chrome", "/etc/chromium"}) {
    // Each insertion pushes the found folder along by the length of root, so the search resumes
    // one character past its new place. With a root of 6 characters and a match at 10, the folder
    // now starts at 16 and the search goes on from 17; starting at 16 or before would find the
    // same folder forever.
    for (size_t at = moved.find(dir); at != std::string::npos; at = moved.find(dir, at + root.string().size() + 1)) {
      moved.insert(at, root.string());
    }
  }
  auto ran = proc::Run(base::Background(), proc::Command{"sh", {"-c", moved}});
  ASSERT_TRUE(ran.ok()) << ran.Stdout << ran.Stderr;
  std::ifstream f(root / "etc/chromium/policies/managed/fenwy-passports.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // Parsed and compared as JSON, which shows that the shell quoting left valid JSON in the file,
  // something the text comparison above can't show.
  EXPECT_EQ(json::parse(text), json({{"URLBlocklist", {"a.example", "bc.example"}}}));
  std::filesystem::remove_all(root);
}

TEST(Addresses, RouterPathOriginAndCallURL) {
  // The query counts as part of the path, and an address without a scheme gives an empty path even
  // where a slash follows the port.
  struct {
    std::string configured, path;
  } paths[] = {{"http://localhost:8083/v1", "/v1"}, {"http://localhost:8083", ""},
               {"localhost:8083/v1", ""},           {"https://r.example/a/b?x=1", "/a/b?x=1"}};
  for (const auto& c : paths) EXPECT_EQ(routerPath(c.configured), c.path) << c.configured;

  EXPECT_EQ(origin("http://localhost:8083/v1"), "http://localhost:8083");
  EXPECT_EQ(origin("http://127.0.0.1:9/s/abc?q"), "http://127.0.0.1:9");
  EXPECT_EQ(origin("not a url//"), "not a url");

  struct {
    std::string path;
    bool ok;
  } calls[] = {
      {"/v1/chat/completions", true},
      {"/api/v1/gw/egress/fetch?url=http%3A%2F%2Fa.example%2F", true},
      {"//other.example/x", true},  // a path that begins with two slashes stays a path
      {"@other.example/x", false},
      {":8084/x", false},
      {".other.example/x", false},
      {"", false},
      {"v1/chat", false},
  };
  for (const auto& c : calls) {
    auto url = joinCallURL("http://127.0.0.1:8083", c.path);
    EXPECT_EQ(url.has_value(), c.ok) << c.path << ": " << (url ? *url : url.error().What());
    if (url) {
      // An accepted path is joined byte for byte: no slash is merged and no escape is decoded, so
      // the percent-encoded url parameter above stays as it was.
      EXPECT_EQ(*url, "http://127.0.0.1:8083" + c.path);
    }
  }
}

// ---- host calls over HTTP, written to a capturing input ----

struct Captured : base::Writer {
  std::mutex mu;
  std::vector<contract::HostReply> replies;
  // Needs each reply line to arrive in a single Write with its newline, which is the last
  // character cut off here. A line that does not decode is dropped, so it shows up in a test as a
  // missing reply.
  base::Status Write(std::string_view d) override {
    auto line = d.substr(0, d.size() - 1);
    auto r = contract::DecodeHostReply(line);
    std::lock_guard g(mu);
    if (r) replies.push_back(*r);
    return base::Ok();
  }
};

struct CallerFixture {
  std::shared_ptr<Captured> input = std::make_shared<Captured>();
  std::shared_ptr<hostCaller> caller;
  CallerFixture(std::string router, std::string gateway, std::shared_ptr<Credentials> creds,
                logger::LoggerPtr log = nullptr) {
    // Only the parts the relay tests need are set. The browser and desktop parts stay empty, which
    // RefusalsSendNothing relies on for its last two checks.
    caller = newHostCaller({.RouterURL = std::move(router),
                            .GatewayURL = std::move(gateway),
                            .Input = std::make_shared<LineWriter>(input),
                            .RunID = "run-1",
                            .Logger = std::move(log),
                            .Creds = std::move(creds)});
  }
  // Runs one call on this thread and hands over the replies written meanwhile. The list is emptied
  // each time, so a test sees only the replies to its latest call. This works because serve has
  // written its last reply by the time it returns.
  std::vector<contract::HostReply> Serve(contract::HostCall call) {
    caller->serve(base::Background(), call);
    std::lock_guard g(input->mu);
    auto out = input->replies;
    input->replies.clear();
    return out;
  }
};

std::string PathOf(const std::string& base_url) { return base_url.substr(origin(base_url).size()); }

TEST(HostCalls, RouterRelayCredentialsStatusAndLimits) {
  auto router = standins::ModelRouter().NewSession();
  std::string prefix = PathOf(router.BaseURL());
  auto creds = std::make_shared<FixedCreds>("step-token", "minted-key");
  CallerFixture f(router.BaseURL(), "", creds);
  // The runner's own authorization and host headers are set to wrong values on purpose, so the
  // checks below can tell whether the relay replaced them or passed them on.
  auto call = [&](bool stream) {
    return contract::HostCall{.id = "h1",
                              .target = "router",
                              .method = "POST",
                              .path = prefix + "/chat/completions",
                              .headers = std::map<std::string, std::string>{{"authorization", "Bearer runner-own"},
                                                                           {"content-type", "application/json"},
                                                                           {"host", "elsewhere.example"}},
                              .body = R"({"model":"m"})",
                              .stream = stream};
  };

  router.Script(json::array({{{"content", "hello"}}}));
  auto one = f.Serve(call(false));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].status, 200);
  EXPECT_EQ(one[0].error, "");
  // The whole map is compared, so an upstream header other than Content-Type reaching the runner
  // would fail the test.
  EXPECT_EQ(one[0].headers, (contract::StringMap{{{"Content-Type", "application/json"}}}));
  EXPECT_EQ(json::parse(one[0].body)["choices"][0]["message"]["content"], "hello");
  auto reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The key from the credentials takes the place of the header the runner sent, so the runner does
  // not need to hold the real one.
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer minted-key");
  EXPECT_NE(reqs[0]["headers"]["host"], "elsewhere.example");
  EXPECT_EQ(reqs[0]["body"], json({{"model", "m"}}));

  // A streamed 200 goes on in pieces of at most 32 KiB, then done.
  router.Script(json::array({{{"bytes", 200000}, {"content_type", "text/event-stream"}, {"piece_bytes", 50000}}}));
  auto pieces = f.Serve(call(true));
  // 200000 bytes in pieces of at most 32768 take at least 7 pieces (6 hold 196608), and the
  // closing reply makes 8. There may be more, as a read can return less than a full piece.
  ASSERT_GE(pieces.size(), 8u);
  size_t total = 0;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_TRUE(pieces[i].chunk);
    EXPECT_FALSE(pieces[i].done);
    EXPECT_EQ(pieces[i].status, 200);
    EXPECT_LE(pieces[i].body.size(), contract::kStreamPieceBytes);
    EXPECT_EQ(pieces[i].headers, (contract::StringMap{{{"Content-Type", "text/event-stream"}}}));
    total += pieces[i].body.size();
  }
  EXPECT_EQ(total, 200000u);
  // The closing reply carries the id and done alone; status, headers and body keep their defaults.
  // A reader must take the status from the pieces before it.
  EXPECT_EQ(pieces.back(), (contract::HostReply{.id = "h1", .done = true}));

  // A streamed call answered with an error status: one plain reply.
  router.Script(json::array({{{"status", 500}, {"error", "boom"}}}));
  auto failed = f.Serve(call(true));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, 500);
  // An error status is answered whole even when the call asked for a stream, so the runner can
  // read the error body without putting pieces together.
  EXPECT_FALSE(failed[0].chunk);
  EXPECT_FALSE(failed[0].done);
  EXPECT_EQ(failed[0].error, "");
  EXPECT_EQ(json::parse(failed[0].body)["error"]["message"], "boom");

  // Exactly 64 MiB ends cleanly; one byte more gets the size-limit text after
  // the piece that crossed the limit.
  for (size_t size : {contract::kMaxStreamBytes, contract::kMaxStreamBytes + 1}) {
    router.Script(json::array({{{"bytes", size}, {"piece_bytes", 1 << 20}}}));
    auto big = f.Serve(call(true));
    ASSERT_GE(big.size(), 2u);
    size_t sent = 0;
    for (size_t i = 0; i + 1 < big.size(); ++i) sent += big[i].body.size();
    EXPECT_TRUE(big.back().done);
    if (size == contract::kMaxStreamBytes) {
      EXPECT_EQ(sent, size);
      EXPECT_EQ(big.back().error, "");
    } else {
      // The limit is checked after the crossing piece has gone out. What was sent therefore lies
      // above 67108864 bytes but by no more than one piece of 32768, so 67141632 at most.
      EXPECT_GT(sent, contract::kMaxStreamBytes);
      EXPECT_LE(sent, contract::kMaxStreamBytes + contract::kStreamPieceBytes);
      EXPECT_EQ(big.back().error, "streamed response exceeds the size limit");
    }
  }

  // A whole reply is at most 8 MiB: exactly that is relayed, more is an
  // error with the upstream's status and no body.
  router.Script(json::array({{{"bytes", contract::kMaxReplyBody}}, {{"bytes", 9 << 20}, {"status", 201}}}));
  auto full = f.Serve(call(false));
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].status, 200);
  EXPECT_EQ(full[0].body.size(), contract::kMaxReplyBody);
  EXPECT_EQ(full[0].error, "");
  // The second scripted answer, 9437184 bytes against a limit of 8388608. The upstream answers 201
  // and not 200, so the check below shows that the status is the upstream's and not a default.
  auto over = f.Serve(call(false));
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].status, 201);
  EXPECT_EQ(over[0].body, "");
  EXPECT_EQ(over[0].error, "response body exceeds the size limit");
}

TEST(HostCalls, RefusalsSendNothing) {
  auto router = standins::ModelRouter().NewSession();
  std::string prefix = PathOf(router.BaseURL());
  CallerFixture f(router.BaseURL(), "", std::make_shared<FixedCreds>("t", "k"));
  // Each case must be turned down before a connection is made. The gateway is a known target, yet
  // without an address it gets the same text as an unknown one.
  struct {
    std::string target, path, error;
  } cases[] = {
      {"printer", "/x", "unknown host target \"printer\""},
      {"gateway", "/x", "unknown host target \"gateway\""},  // no gateway address
      {"router", "@127.0.0.2" + prefix + "/chat/completions",
       "host call path \"@127.0.0.2" + prefix + "/chat/completions\" must begin with \"/\""},
      {"router", ".evil.example/x", "host call path \".evil.example/x\" must begin with \"/\""},
  };
  for (const auto& c : cases) {
    auto r = f.Serve({.id = "x", .target = c.target, .method = "POST", .path = c.path});
    ASSERT_EQ(r.size(), 1u);
    // Comparing the whole reply shows that a refusal still carries the call's id, which the runner
    // needs to match it, and that its status stays 0.
    EXPECT_EQ(r[0], (contract::HostReply{.id = "x", .error = c.error})) << c.path;
  }
  EXPECT_EQ(router.Requests().size(), 0u);
  // Browser and desktop calls without their parts.
  EXPECT_EQ(f.Serve({.id = "b", .target = "browser", .body = R"({"action":"extract"})"})[0].error,
            "no browser is available on this host");
  EXPECT_EQ(f.Serve({.id = "d", .target = "desktop", .body = R"({"action":"screen"})"})[0].error,
            "desktop not available: no computer session");
}

TEST(HostCalls, GatewayTokenAndLog) {
  auto gw = standins::ModelRouter().NewSession();  // any HTTP upstream that records its requests
  std::string prefix = PathOf(gw.BaseURL());
  std::vector<std::string> lines;
  std::mutex mu;
  // Both writers add to the same list under one lock, so the test does not depend on which of them
  // the logger picks for a level.
  auto log = *logger::NewWithWriters({.Level = "debug", .Format = "json"},
                                     [&](std::string_view l) {
                                       std::lock_guard g(mu);
                                       lines.emplace_back(l);
                                       return true;
                                     },
                                     [&](std::string_view l) {
                                       std::lock_guard g(mu);
                                       lines.emplace_back(l);
                                       return true;
                                     });
  auto creds = std::make_shared<FixedCreds>("step-token", "k");
  CallerFixture f("", gw.BaseURL(), creds, log);
  contract::HostCall call{.id = "g",
                          .target = "gateway",
                          .method = "POST",
                          .path = prefix + "/chat/completions",
                          .headers = std::map<std::string, std::string>{{"Authorization", "Bearer own"}},
                          .body = std::string(5000, 'r')};
  // Spaces and a capital letter are part of the value, so the test also covers how loosely the
  // switch is read. The log entry is then expected to hold the request and response text.
  testsupport::ScopedEnv env("MURVO_LOG_ROUTER", "  Yes ");
  gw.Script(json::array({{{"content", "x"}}, {{"content", "y"}}}));
  // Two calls use up the two scripted answers, one each. Only the token differs between them, so
  // the change in the authorization header can come from nothing else.
  f.Serve(call);
  creds->token = "";  // no token: the runner's own header stays
  f.Serve(call);
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer step-token");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer own");

  std::lock_guard g(mu);
  ASSERT_GE(lines.size(), 1u);
  auto entry = json::parse(lines[0]);
  EXPECT_EQ(entry["msg"], "hostcall");
  EXPECT_EQ(entry["target"], "gateway");
  EXPECT_EQ(entry["status"], 200);
  EXPECT_EQ(entry["request_bytes"], 5000);
  EXPECT_EQ(entry["run_id"], "run-1");
  // The logged text stops at 4096 bytes, so 904 of the 5000 are left out and the note gives the
  // full size. request_bytes above counts the whole body, not the logged part.
  EXPECT_EQ(entry["request"], std::string(4096, 'r') + "… [5000 bytes total]");
  EXPECT_TRUE(entry.contains("response"));
  // The token was sent upstream in a header, and this checks that it does not turn up in the log
  // line.
  EXPECT_EQ(lines[0].find("step-token"), std::string::npos);
}

// ---- the client with the scripted runner ----

TEST(Client, StartRecordEnvironmentEventsAndStderr) {
  auto sess = ScriptedRunner();
  Client c(sess, "comp-1");
  // Nothing needs to listen on these two addresses, as the script makes no valid host call. They
  // are only there to show that the runner is given other hosts in their place.
  StepEnv env{.StepToken = "tok", .GatewayURL = "http://127.0.0.1:1", .QuendelAPIKey = "key",
              .RouterURL = "http://127.0.0.1:2/v1", .RunID = "run-1", .AgentID = "agent-1",
              .BlockedHosts = {"a.example"}};
  json script = json::array({
      {{"env", nullptr}},
      {{"emit", {{"type", "usage"}, {"payload", {{"prompt_tokens", 3}}}}}},
      {{"raw", "not json"}},
      {{"emit", {{"type", "hostcall"}, {"payload", "not a call"}}}},
      {{"stderr", 10}},
      {{"emit", {{"type", "summary"}, {"payload", "done"}}}},
  });
  // The client repeats the runner's stderr on this process's stdout, so the capture has to cover
  // the whole run and end before the output is searched.
  testing::internal::CaptureStdout();
  auto r = RunScript(c, script, env);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.result) << r.result.error().What();
  // Six script steps give three events. The line that is not JSON and the host call with a bad
  // payload are skipped without ending the run, since the summary after them still arrives.
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].type, "env");
  EXPECT_EQ(r.events[1].type, "usage");
  // A payload is kept as JSON text, so the string done still has its quotes.
  EXPECT_EQ(r.events[2], (contract::StepEvent{"summary", "\"done\""}));

  auto got = json::parse(r.events[0].payload);
  // Both sides are parsed first, so the order of keys does not matter.
  EXPECT_EQ(json::parse(got["first_line"].get<std::string>()), json::parse(contract::Encode(StartWith(script))));
  // Compared as a whole, so one more reported variable fails the test as surely as a missing one.
  // The step token appears under two names, and the router address keeps its path /v1 while its
  // host and port are replaced.
  EXPECT_EQ(got["env"], json({{"MURVO_TOKEN", "tok"},
                              {"MURVO_STEP_TOKEN", "tok"},
                              {"MURVO_GATEWAY_URL", "http://" + std::string(contract::kGatewayHost)},
                              {"QUENDEL_API_KEY", "key"},
                              {"SMART_ROUTER_URL", "http://" + std::string(contract::kRouterHost) + "/v1"},
                              {"MURVO_AGENT_ID", "agent-1"},
                              {"MURVO_TIMEZONE", promptclock::Zone()}}));
  // The policy script was asked for before the runner started.
  ASSERT_EQ(sess->Execs().size(), 1u);
  // LocalSession fails every Exec, yet the run succeeded: a policy that can't be put in place does
  // not stop the runner.
  EXPECT_EQ(sess->Execs()[0], (std::vector<std::string>{"sh", "-c", ChromePolicyScript({"a.example"})}));

  int echoed = 0;
  for (size_t at = printed.find("runnerctl stderr: scripted runner line "); at != std::string::npos;
       at = printed.find("runnerctl stderr: scripted runner line ", at + 1)) {
    ++echoed;
  }
  EXPECT_EQ(echoed, 10);
}

TEST(Client, CancelDirectivesAndConcurrentHostCalls) {
  auto router = standins::ModelRouter().NewSession();
  std::string prefix = PathOf(router.BaseURL());
  Client c(ScriptedRunner(), "comp-1");
  EXPECT_EQ(c.Cancel(base::Background(), {"x"}).error().What(), "cannot cancel: runner not started");
  EXPECT_EQ(c.SendDirective(base::Background(), {"d", "b"}).error().What(),
            "cannot send directive: runner not started");

  // The first call is slow upstream; the second, to another upstream,
  // answers first.
  auto other = standins::ModelRouter().NewSession();
  // The delay puts the answer to the first call well behind the second. If calls were served one
  // after another, slow would come back first and the order check below would fail.
  router.Script(json::array({{{"content", "slow"}, {"delay_ms", 700}}}));
  other.Script(json::array({{{"content", "fast"}}}));
  // After both calls the runner announces ready and then waits for two input lines. The test sends
  // them only on that event, so the run can't end before the cancel and the directive are written.
  json script = json::array({
      {{"calls",
        {{{"id", "slow"}, {"target", "router"}, {"method", "POST"}, {"path", prefix + "/chat/completions"}},
         {{"id", "fast"}, {"target", "gateway"}, {"method", "POST"},
          {"path", PathOf(other.BaseURL()) + "/chat/completions"}}}}},
      {{"emit", {{"type", "ready"}, {"payload", nullptr}}}},
      {{"read", 2}},
  });
  StepEnv env{.GatewayURL = other.BaseURL(), .RouterURL = router.BaseURL(),
              .Creds = std::make_shared<FixedCreds>("t", "k")};
  // Runs on the thread that receives events while Start works on another, so Cancel and
  // SendDirective are used here alongside a live run.
  auto r = RunScript(c, script, env, [&](const contract::StepEvent& ev) {
    if (ev.type != "ready") return;
    EXPECT_TRUE(c.Cancel(base::Background(), {"run ceiling reached"}));
    EXPECT_TRUE(c.SendDirective(base::Background(), {"dir-1", "use the other file"}));
  });
  ASSERT_TRUE(r.result) << r.result.error().What();
  auto replies = r.Of("reply");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["id"], "fast");  // replies come in the order they are ready
  EXPECT_EQ(replies[1]["id"], "slow");
  auto input = r.Of("input");
  ASSERT_EQ(input.size(), 1u);
  // The two lines arrive in the order they were sent, and no host call reply is among them, as the
  // runner had already read both replies.
  EXPECT_EQ(input[0]["lines"], json::parse(R"([{"type":"cancel","payload":{"reason":"run ceiling reached"}},
      {"type":"directive","payload":{"id":"dir-1","body":"use the other file"}}])"));
  // After the runner has gone, writes fail on the closed input.
  auto late = c.Cancel(base::Background(), {"x"});
  ASSERT_FALSE(late);
  // The error is a closed pipe and not the one for a runner that has not started, so a caller can
  // tell a run that is over from one that never began.
  EXPECT_TRUE(base::Is(late.error(), base::ErrClosedPipe));
}

TEST(Client, ReplyShapesOverTheWire) {
  auto router = standins::ModelRouter().NewSession();
  std::string prefix = PathOf(router.BaseURL());
  Client c(ScriptedRunner(), "comp-1");
  router.Script(json::array({{{"status", 500}, {"error", "nope"}}}));
  json script = json::array({
      {{"hostcall", {{"target", "printer"}}}},
      {{"hostcall", {{"target", "router"}, {"method", "POST"}, {"path", prefix + "/chat/completions"}, {"stream", true}}}},
  });
  // No credentials are given, and the router call still goes out.
  auto r = RunScript(c, script, StepEnv{.RouterURL = router.BaseURL()});
  ASSERT_TRUE(r.result) << r.result.error().What();
  auto replies = r.Of("reply");
  ASSERT_EQ(replies.size(), 2u);
  // An error reply: status 0, null headers and body, no chunk or done keys.
  EXPECT_EQ(replies[0]["status"], 0);
  EXPECT_TRUE(replies[0]["headers"].is_null());
  EXPECT_TRUE(replies[0]["body_null"]);
  EXPECT_EQ(replies[0]["error"], "unknown host target \"printer\"");
  // The key list shows that chunk and done are left out when false and not written as false, while
  // headers and body are present even when null.
  EXPECT_EQ(replies[0]["keys"], json({"body", "error", "headers", "id", "status"}));
  EXPECT_EQ(replies[1]["status"], 500);
  EXPECT_EQ(replies[1]["chunks"], 0);
  EXPECT_EQ(replies[1]["keys"], json({"body", "error", "headers", "id", "status"}));
}

TEST(Client, LongLinesExitStatusAndStartFailures) {
  // A line of exactly 8 MiB is handled; one byte more ends event handling,
  // and Start still waits for the runner.
  {
    Client c(ScriptedRunner(), "comp-1");
    // The first long line fits and is passed over, so the summary "one" still arrives. The second
    // is too long, so "two" is never delivered. The exit code comes last in the script, and seeing
    // it proves that Start kept waiting for the process after it stopped handling events.
    json script = json::array({{{"long_line", contract::kMaxLineBytes}},
                               {{"emit", {{"type", "summary"}, {"payload", "one"}}}},
                               {{"long_line", contract::kMaxLineBytes + 1}},
                               {{"emit", {{"type", "summary"}, {"payload", "two"}}}},
                               {{"exit", 3}}});
    auto r = RunScript(c, script);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].payload, "\"one\"");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().What(), "runner exited with error: exit status 3");
  }
  {
    // The program does not exist, so the process can't start and StreamExec returns its error.
    // Start is expected to put its own prefix in front; the rest of the text depends on the system
    // and is not compared.
    auto missing = std::make_shared<LocalSession>(std::vector<std::string>{"/nonexistent/murvo-runner"});
    Client c(missing, "comp-1");
    auto r = RunScript(c, json::array());
    EXPECT_TRUE(r.events.empty());
    ASSERT_FALSE(r.result);
    EXPECT_THAT(r.result.error().What(), testing::StartsWith("failed to start runner: "));
  }
  {
    // A null session must be answered with an error, and the channel must still end, or RunScript
    // would wait for events forever.
    Client c(nullptr, "comp-1");
    auto r = RunScript(c, json::array());
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.result.error().What(), "no session to start the runner in");
  }
}

}  // namespace
}  // namespace murvo::runnerctl
