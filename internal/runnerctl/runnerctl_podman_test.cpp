// The runner client with the real murvo-runner in a real computer, and the
// desktop host calls on a real desktop computer, against the model-router
// stand-in. Also the relay benchmark beside curl.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/fleet/podman/podman.hpp"
#include "internal/runnerctl/hostcall.hpp"
#include "internal/runnerctl/runnerctl.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/io.hpp"
#include "pkg/proc/proc.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/podman.hpp"

namespace murvo::runnerctl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps the open session together with the computer it belongs to.
struct Computer : testsupport::PodmanComputer {
  fleet::SessionPtr sess;
};

// Returns null on failure, because gtest's ASSERT macros work only in functions returning void;
// each test asserts on the result.
std::unique_ptr<Computer> Make(const std::string& cls) {
  auto c = testsupport::ProvisionComputer<Computer>(cls, "murvo-test-runnerctl-", "sr-1");
  if (!c) return nullptr;
  auto s = c->provider->Session(base::Background(), c->ref);
  EXPECT_TRUE(s);
  if (!s) return nullptr;
  c->sess = *s;
  return c;
}

// Gives out the same two values on every call. The tests pass different ones for token and key, so
// a mix-up would show.
struct FixedCreds : Credentials {
  std::string token, key;
  FixedCreds(std::string t, std::string k) : token(std::move(t)), key(std::move(k)) {}
  base::Result<std::string> GatewayToken() override { return token; }
  base::Result<std::string> ModelKey(const base::Context&) override { return key; }
};

// Follows one step from Start through the runner's model call and back, then checks three things:
// the events, what the router received and the policy file in the computer.
TEST(RealRunner, StepWithModelTurnsThroughHostCalls) {
  MURVO_REQUIRE_PODMAN();
  auto c = Make("base");
  ASSERT_TRUE(c);
  auto router = standins::ModelRouter().NewSession();
  // One scripted turn with no tool calls. The 11 prompt tokens are looked for again in the usage
  // event below.
  router.Script(json::array({{{"content", "The work is done."},
                              {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 4}, {"total_tokens", 15}}}}}));
  Client client(c->sess, c->ref.ID);
  // "runner-own-key" and "minted-key" differ on purpose: the header the router records shows which
  // of them was used.
  StepEnv env{.StepToken = "step-token",
              .GatewayURL = "http://127.0.0.1:9",
              .QuendelAPIKey = "runner-own-key",
              .RouterURL = router.BaseURL(),
              .RunID = "run-1",
              .BlockedHosts = {"blocked.example"},
              .Creds = std::make_shared<FixedCreds>("step-token", "minted-key")};
  contract::StepStart start{.step_run_id = "sr-1", .plan_id = "p-1", .role = "engineer", .task_title = "Say hi",
                            .task_brief = "b", .instruction = "Say that the work is done.", .step_cap = 3,
                            .parallel_tools = true};
  auto events = std::make_shared<EventChannel>();
  base::Status result;
  // Start needs its own thread. The channel has no queue, so each Send waits for a Recv, and on a
  // single thread the first event would block for good. Start closes the channel before it
  // returns, which ends the loop below.
  std::jthread t([&] { result = client.Start(base::Background(), start, env, events); });
  std::vector<contract::StepEvent> got;
  while (auto ev = events->Recv()) got.push_back(*ev);
  // result is written by the other thread and may be read only after the join.
  t.join();
  ASSERT_TRUE(result) << result.error().What();

  std::vector<std::string> types;
  for (const auto& e : got) types.push_back(e.type);
  // Asks only that a summary came, not where; on failure the list of types received is printed.
  EXPECT_NE(std::find(types.begin(), types.end(), "summary"), types.end()) << json(types).dump();
  auto usage = std::find_if(got.begin(), got.end(), [](const auto& e) { return e.type == "usage"; });
  ASSERT_NE(usage, got.end());
  EXPECT_EQ(json::parse(usage->payload)["prompt_tokens"], 11);

  // The runner reached the router only through host calls: the path kept the
  // configured prefix, and the key is the minted one, not the runner's own.
  auto reqs = router.Requests();
  // The runner may call the model more than once, so only the first request is pinned down.
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer minted-key");

  // The browser policy was written into the computer before the runner started.
  auto policy = c->sess->Exec(base::Background(), {"cat", "/etc/chromium/policies/managed/fenwy-passports.json"});
  ASSERT_TRUE(policy.ok()) << policy.Output;
  // Compares the whole document, so an extra policy key would fail the test too.
  EXPECT_EQ(json::parse(policy.Output), json({{"URLBlocklist", {"blocked.example"}}}));
}

// Stands in for the runner's standard input and keeps the decoded replies. The lock is needed
// because calls on several threads add replies while the test looks through them.
struct Captured : base::Writer {
  std::mutex mu;
  std::vector<contract::HostReply> replies;
  base::Status Write(std::string_view d) override {
    // Relies on LineWriter handing over one whole line per write; the last byte, the newline, is
    // cut off before decoding. A line that does not decode is dropped, and the lookup by id then
    // fails the test.
    auto r = contract::DecodeHostReply(d.substr(0, d.size() - 1));
    std::lock_guard g(mu);
    if (r) replies.push_back(*r);
    return base::Ok();
  }
};

// Unpacks the inner reply. Status 200 is expected even for a refused action, because desktopAction
// reports such errors inside the body.
contract::DesktopReply Reply(const contract::HostReply& r) {
  EXPECT_EQ(r.status, 200);
  auto d = contract::DecodeDesktopReply(r.body);
  EXPECT_TRUE(d);
  return d ? *d : contract::DesktopReply{};
}

// Checks both sides of the hold: a key press waits for the person and is then refused, while
// screenshots are answered in the meantime.
TEST(DesktopCalls, KeyWaitsForHandBackScreenAnswersAtOnce) {
  MURVO_REQUIRE_PODMAN();
  auto c = Make("desktop");
  ASSERT_TRUE(c);
  auto reg = desktop::NewRegistry(nullptr);
  auto input = std::make_shared<Captured>();
  auto caller = newHostCaller({.Input = std::make_shared<LineWriter>(input),
                               .RunID = "run-1",
                               .AgentID = "agent-1",
                               .Session = c->sess,
                               .DesktopKey = c->ref.ID,
                               .Control = reg});
  // Atomic because serve runs on several threads at once. The numbers keep ids apart: the two
  // screenshots become "screen-5" and "screen-6", so each finds its own reply.
  std::atomic<int> next{0};
  auto serve = [&](const contract::DesktopAction& a) {
    std::string id = a.action + "-" + std::to_string(++next);
    // serve writes the reply before it returns, so the lookup needs no waiting.
    caller->serve(base::Background(), {.id = id, .target = "desktop", .body = contract::Encode(a)});
    std::lock_guard g(input->mu);
    auto it = std::find_if(input->replies.begin(), input->replies.end(), [&](const auto& r) { return r.id == id; });
    EXPECT_NE(it, input->replies.end());
    return it == input->replies.end() ? contract::HostReply{} : *it;
  };

  // Without a hold: actions run at once.
  EXPECT_EQ(Reply(serve({.action = "click", .x = 10, .y = 20})).result, "clicked (10,20) button 1");
  // Refused before xdotool is started, as the text is empty.
  EXPECT_EQ(Reply(serve({.action = "type"})).error, "type action requires text field");
  EXPECT_EQ(Reply(serve({.action = "scroll"})).error, "unknown desktop action \"scroll\"");

  // The hold must use the same key as the caller's DesktopKey, or the key press would find nobody
  // in its way.
  ASSERT_TRUE(reg->Acquire({.Key = c->ref.ID, .OrgID = "o1", .RunID = "run-1", .ComputerID = c->ref.ID,
                            .UserID = "person"}));
  // launch::async forces a thread of its own; a deferred call would not start until get, and
  // wait_for would not report a timeout.
  auto key = std::async(std::launch::async, [&] { return serve({.action = "key", .keys = "a"}); });
  // A timeout is the wanted outcome: after 1.5 seconds the call is still waiting, far below the 30
  // minutes of kHandBackWait.
  EXPECT_EQ(key.wait_for(1500ms), std::future_status::timeout);

  // Two screenshots at once while the person holds the desktop: both at once,
  // each its own image, and no capture file left behind.
  auto s1 = std::async(std::launch::async, [&] { return serve({.action = "screen"}); });
  auto s2 = std::async(std::launch::async, [&] { return serve({.action = "screen"}); });
  for (auto* s : {&s1, &s2}) {
    ASSERT_EQ(s->wait_for(60s), std::future_status::ready);
    auto shot = Reply(s->get());
    EXPECT_EQ(shot.result, "screenshot captured");
    auto png = base::Base64Decode(shot.png_b64);
    ASSERT_TRUE(png);
    // The eight bytes with which every PNG file begins.
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
  // With no match the shell passes the pattern on as it stands and ls fails, so a failing command
  // means that nothing was left behind.
  auto left = c->sess->Exec(base::Background(), {"sh", "-c", "ls /tmp/murvo-screen*"});
  EXPECT_FALSE(left.ok()) << left.Output;
  // The screenshots must not have let the waiting key press through.
  EXPECT_EQ(key.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(reg->Release(c->ref.ID, "person"));
  ASSERT_EQ(key.wait_for(30s), std::future_status::ready);
  // The key press wakes up but is refused. The screenshots taken during the hold do not count as
  // having seen the screen the person handed back.
  EXPECT_EQ(Reply(key.get()).error, desktop::ErrScreenChanged.What());
}

// Relaying an 8 MiB router reply through the host-call path (the runner side
// in the computer reads the reply line) beside curl fetching the same reply
// on this machine.
TEST(Benchmark, RelayEightMiBBesideCurl) {
  MURVO_REQUIRE_PODMAN();
  auto c = Make("base");
  ASSERT_TRUE(c);
  auto router = standins::ModelRouter().NewSession();
  // An odd number, so that index kRounds / 2, here 2 of 0 to 4, is the true median after sorting.
  constexpr int kRounds = 5;
  json replies = json::array();
  // Eleven replies: five for curl and six for the relay, whose first round is the warm-up. Each is
  // exactly kMaxReplyBody long, the largest body relay passes on.
  for (int i = 0; i < 2 * kRounds + 1; ++i) replies.push_back({{"bytes", contract::kMaxReplyBody}});
  router.Script(replies);
  std::string url = router.BaseURL() + "/chat/completions";

  std::vector<double> curl_ms;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // The time includes starting the curl process.
    auto r = proc::Run(base::Background(),
                       proc::Command{"curl", {"-sS", "-o", "/dev/null", "-X", "POST", "-d", "{}", url}});
    curl_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(r.ok()) << r.Stderr;
  }

  // The runner side in the computer: a shell loop that reads each reply line
  // whole and prints its length; one process for every round, the first
  // round a warm-up. Each round runs from serving the call to the length
  // showing up on the test's side.
  std::vector<double> relay_ms, serve_ms;
  auto creds = std::make_shared<FixedCreds>("t", "k");
  std::string prefix = router.BaseURL().substr(origin(router.BaseURL()).size());
  // The caller writes replies into in_w, and the shell in the computer reads them from in_r.
  auto [in_r, in_w] = base::Pipe::Make();
  auto input = std::make_shared<LineWriter>(in_w);
  auto caller = newHostCaller({.RouterURL = router.BaseURL(), .Input = input, .RunID = "bench", .Creds = creds});
  base::SyncStringWriter out;
  // Six turns, one per round with the warm-up. head reads in blocks and could swallow the start of
  // a following line, so the next call is served only after the count for this one has arrived.
  std::string loop = fmt::format("i=0; while [ $i -lt {} ]; do head -n 1 | wc -c; i=$((i+1)); done", kRounds + 1);
  std::jthread reader([&] {
    (void)c->sess->StreamExec(base::Background(), {"sh", "-c", loop}, {}, in_r, &out, nullptr);
  });
  for (int i = 0; i <= kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    caller->serve(base::Background(), {.id = "b", .target = "router", .method = "POST",
                                       .path = prefix + "/chat/completions", .body = "{}"});
    // Covers serve alone: fetching, encoding and handing the line to the pipe. The warm-up round
    // is left out.
    if (i > 0) serve_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    auto until = t0 + 60s;
    // The shell prints one line per reply, so round i is over once i + 1 newlines have arrived.
    auto lines = [&] {
      auto text = out.str();
      return std::count(text.begin(), text.end(), '\n');
    };
    while (lines() < i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (i > 0) {
      relay_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  // Ends the shell's input, so a loop still waiting for a line can finish and the join returns.
  in_w->Close();
  reader.join();
  std::istringstream counts(out.str());
  // 8 MiB is 8,388,608 bytes, which base64 turns into 11,184,812 characters; the bound lies just
  // below that, so a line cut noticeably short fails.
  for (long long n; counts >> n;) EXPECT_GT(n, 11000000);
  std::sort(curl_ms.begin(), curl_ms.end());
  std::sort(relay_ms.begin(), relay_ms.end());
  std::sort(serve_ms.begin(), serve_ms.end());
  double curl_med = curl_ms[kRounds / 2], relay_med = relay_ms[kRounds / 2];
  std::printf("benchmark: 8 MiB router reply, median of %d: curl direct %.1f ms, host-call relay into the computer "
              "%.1f ms, ratio %.2f\n",
              kRounds, curl_med, relay_med, relay_med / curl_med);
  // Shows how much of the relay time is spent before the line has to cross into the computer.
  std::printf("benchmark: of which the server's side (fetch, encode, hand to the runner's input) %.1f ms\n",
              serve_ms[kRounds / 2]);
}

}  // namespace
}  // namespace murvo::runnerctl
