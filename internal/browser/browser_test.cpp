/*
 * Tests the browser package at two levels. Parsing of the launcher's line and the answer given
 * without a computer need no browser; the remaining tests drive a browser in a desktop container
 * against pages served from a private network namespace. That container and page host are built
 * once and shared by the suite, while each test creates its own Manager and so starts with new
 * sessions. Setup problems are stored in error_ and reported by SetUp before a test body runs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/browser/browser.hpp"
#include "internal/browser/testdata/netns.hpp"
#include "internal/fleet/podman/podman.hpp"
#include "tests/support/podman.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::browser {
namespace {

TEST(ChromeLine, Parse) {
  // Noise lines before the port line are skipped, and blanks around and between its two words do
  // not matter.
  auto ok = parseChromeLine("starting\n  noise here  \n  9222   ws://127.0.0.1:9222/devtools/browser/abc  \n");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->Port, 9222);
  EXPECT_EQ(ok->URL, "ws://127.0.0.1:9222/devtools/browser/abc");
  // Each case breaks one rule: the scheme must be plain ws, the port a number, and nothing may
  // follow the URL. Empty output fails with the same message.
  for (const char* bad : {"9222 wss://127.0.0.1:9222/x", "9222 http://127.0.0.1:9222/x", "port ws://x/y",
                          "9222 ws://x/y extra", ""}) {
    auto r = parseChromeLine(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().What().starts_with("the Computer's browser did not report a debugging port: \""));
  }
  auto moved = rewriteHost("ws://127.0.0.1:9222/devtools/browser/abc", "127.0.0.1:40001");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "ws://127.0.0.1:40001/devtools/browser/abc");
  // The bracket of the IPv6 address is never closed, so there is no host to replace.
  EXPECT_FALSE(rewriteHost("ws://[::1/x", "127.0.0.1:1"));
}

TEST(Manager, WithoutAComputerThereIsNoBrowser) {
  // The manager is given no logger here, and the null computer is refused before a session is
  // made.
  Manager m(nullptr);
  auto r = m.Do(base::Background(), "run", {.Action = "goto", .URL = "http://198.51.100.20/"}, nullptr, "");
  EXPECT_EQ(r.Error, "no browser is available on this host");
  EXPECT_EQ(r.Result, "");
}

bool HaveDesktopImage() {
  return proc::Run(base::Background(), proc::Command{"podman", {"image", "exists", "murvo-desktop:latest"}}).ok();
}

// A desktop computer joined to a namespace of the test's own that serves the
// pages; its loopback holds a secret page the guard must keep the browser from.
class RealBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the image nothing is built; SetUp then decides whether each test is skipped or
    // failed.
    if (!HaveDesktopImage()) return;
    pages_ = new testnet::PageHost("198.51.100.2", "198.51.100.20");
    error_ = pages_->Start();
    if (!error_.empty()) return;
    provider_ = testsupport::NewTestProvider(pages_->PodmanNetwork());
    // The random suffix, like the one in the container's name, keeps parallel or interrupted runs
    // from colliding.
    drive_ = std::filesystem::temp_directory_path() / ("murvo-browser-drive-" + base::RandomHex(6));
    std::string name = "murvo-test-browser-" + base::RandomHex(6);
    auto r = provider_->Provision(base::Background(), {.StepRunID = "sr", .Class = "desktop",
                                                       .DrivePath = drive_.string(), .Name = name, .OrgID = "o"});
    if (!r) {
      // Errors are kept as text instead of asserted here, so that SetUp can fail each test with
      // the reason.
      error_ = r.error().What();
      return;
    }
    ref_ = {.ID = "row", .Provider = "podman", .ExternalID = r->ExternalID, .Container = r->Container,
            .Class = "desktop"};
    auto s = provider_->Session(base::Background(), ref_);
    if (!s) {
      error_ = s.error().What();
      return;
    }
    computer_ = *s;
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of use: the session first, then the container, and last the
    // page host whose network the container was joined to.
    computer_.reset();
    // The external id is filled in only after a successful Provision, so a setup that stopped
    // early has nothing to terminate.
    if (provider_ && !ref_.ExternalID.empty()) (void)provider_->Terminate(base::Background(), ref_);
    std::error_code ec;
    // An empty path means setup never got as far as choosing a drive folder.
    if (!drive_.empty()) std::filesystem::remove_all(drive_, ec);
    delete pages_;
    pages_ = nullptr;
  }
  void SetUp() override {
    if (!HaveDesktopImage()) {
      // On a build server a missing image is a failure, so the browser tests cannot quietly drop
      // out there; elsewhere they are skipped.
      if (std::getenv("CI")) FAIL() << "the desktop image is missing";
      GTEST_SKIP() << "the desktop image is missing (scripts/setup builds it)";
    }
    ASSERT_EQ(error_, "");
  }
  // Uses the key "run-1" unless told otherwise, so successive calls on one Manager act on the same
  // browser and tab.
  Response Do(Manager& m, Request r, const std::string& key = "run-1") {
    return m.Do(base::Background(), key, r, computer_, "");
  }
  // Asks the page host from the test process, not through the guarded browser. On failure the
  // error text is returned, which cannot match an expected count.
  static std::string Hits() {
    auto r = httpclient::Client().Do(base::Background(), {.URL = pages_->URL("/hits")});
    return r ? r->Body : r.error().What();
  }
  // The ref of the first listing line that contains what.
  static int64_t RefOf(const std::string& listing, const std::string& what) {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      // Parsing starts after the bracket and stops at the first character that is not a digit:
      // "[42] a: ..." gives 42.
      if (line.find(what) != std::string::npos && line.starts_with("[")) return std::stoll(line.substr(1));
    }
    // Zero stands for not found; the type and click actions refuse it as a missing ref.
    return 0;
  }

  static inline testnet::PageHost* pages_ = nullptr;
  static inline std::string error_;
  static inline std::shared_ptr<fleet::podman::Provider> provider_;
  static inline fleet::ComputerRef ref_;
  static inline fleet::SessionPtr computer_;
  static inline std::filesystem::path drive_;
};

TEST_F(RealBrowser, ActionsOnPages) {
  Manager m(nullptr);
  auto go = Do(m, {.Action = "goto", .URL = pages_->URL("/")});
  ASSERT_EQ(go.Error, "");
  EXPECT_EQ(go.Result, "Navigated to " + pages_->URL("/"));
  EXPECT_EQ(go.PageURL, pages_->URL("/"));
  EXPECT_EQ(go.TabID, "tab-1");
  // The decoded image must start with the PNG signature. The hexadecimal escape ends before the P,
  // which is not a hexadecimal digit.
  EXPECT_EQ(base::Base64Decode(go.ScreenshotB64).value_or("").substr(0, 4), "\x89PNG");

  auto ex = Do(m, {.Action = "extract"});
  ASSERT_EQ(ex.Error, "");
  EXPECT_TRUE(ex.Result.starts_with("Elements on the page (use the number as `ref`):\n")) << ex.Result;
  EXPECT_NE(ex.Result.find("h1: \"Test index\"\n"), std::string::npos) << ex.Result;
  EXPECT_NE(ex.Result.find("p: \"Some text across lines\"\n"), std::string::npos) << ex.Result;
  EXPECT_NE(ex.Result.find("a: \"Second page\" (href: /second)\n"), std::string::npos) << ex.Result;
  EXPECT_NE(ex.Result.find("input: \"\" (placeholder: Your name)\n"), std::string::npos) << ex.Result;
  // Both refs come from this one listing and are used while the same page is still loaded.
  int64_t input = RefOf(ex.Result, "placeholder: Your name"), button = RefOf(ex.Result, "button: \"Greet\"");
  ASSERT_GT(input, 0);
  ASSERT_GT(button, 0);

  EXPECT_EQ(Do(m, {.Action = "type", .Ref = input}).Error, "type requires a ref and text");
  EXPECT_EQ(Do(m, {.Action = "click"}).Error, "click requires a ref from extract");
  // Quotes and shell-like characters must reach the field literally; the wait_for condition below
  // compares the whole greeting to prove it.
  auto typed = Do(m, {.Action = "type", .Ref = input, .Text = "Ada $(x) \"q\""});
  ASSERT_EQ(typed.Error, "");
  EXPECT_EQ(typed.Result, fmt::format("Typed into [{}]", input));
  auto clicked = Do(m, {.Action = "click", .Ref = button});
  ASSERT_EQ(clicked.Error, "");
  EXPECT_EQ(clicked.Result, fmt::format("Clicked [{}]", button));
  const std::string cond = "() => document.getElementById('out').textContent === 'Hello Ada $(x) \"q\"'";
  auto waited = Do(m, {.Action = "wait_for", .Text = cond, .Timeout = 3000});
  EXPECT_EQ(waited.Error, "");
  EXPECT_EQ(waited.Result, "Condition satisfied after waiting (JS: " + cond + ")");

  auto later = Do(m, {.Action = "wait_for", .Text = "#later", .Timeout = 5000});
  EXPECT_EQ(later.Result, "Selector \"#later\" is visible") << later.Error;
  auto never = Do(m, {.Action = "wait_for", .Text = "#never", .Timeout = 300});
  // The requested 300 ms lies within the permitted range, so it appears unchanged in the message.
  EXPECT_EQ(never.Error, "selector \"#never\" not visible after 300ms: context deadline exceeded");
  // A negative timeout selects the default, which is why the message speaks of 5000 ms. The
  // function returns false each time, so the full wait is used up.
  auto notyet = Do(m, {.Action = "wait_for", .Text = "() => false", .Timeout = -1});
  EXPECT_EQ(notyet.Error, "wait_for timed out after 5000ms: context deadline exceeded");
  EXPECT_EQ(Do(m, {.Action = "wait_for"}).Error, "wait_for requires text (CSS selector or JS expression)");

  auto ax = Do(m, {.Action = "accessibility"});
  EXPECT_TRUE(ax.Result.starts_with("Accessibility tree (role name=value):\n")) << ax.Result;
  EXPECT_NE(ax.Result.find(" heading name=\"Test index\""), std::string::npos) << ax.Result;
  EXPECT_NE(ax.Result.find(" textbox"), std::string::npos) << ax.Result;

  EXPECT_EQ(Do(m, {.Action = "scroll"}).Result, "Scrolled down");
  EXPECT_EQ(Do(m, {.Action = "screenshot"}).Result, "Captured the page");
  // Action names are matched exactly, including case.
  EXPECT_EQ(Do(m, {.Action = "Goto"}).Error, "unknown browser action \"Goto\"");

  // Clicking a link goes through the browser: the page moves.
  auto ex2 = Do(m, {.Action = "extract"});
  auto next = Do(m, {.Action = "click", .Ref = RefOf(ex2.Result, "Second page")});
  ASSERT_EQ(next.Error, "");
  // The click returns once the mouse events are sent, not when the new page has loaded, so the
  // test waits for the path to change before it reads the address.
  auto w2 = Do(m, {.Action = "wait_for", .Text = "() => location.pathname === '/second'", .Timeout = 5000});
  EXPECT_EQ(w2.Error, "");
  EXPECT_EQ(w2.PageURL, pages_->URL("/second"));
}

TEST_F(RealBrowser, BlockedAddressesAreRefusedHoweverReached) {
  Manager m(nullptr);
  const std::string secret = "http://127.0.0.1:8080/secret";
  EXPECT_EQ(Do(m, {.Action = "goto", .URL = secret}).Error,
            "127.0.0.1 resolves to 127.0.0.1, which is not reachable from an agent's browser");
  EXPECT_EQ(Do(m, {.Action = "goto", .URL = "http://169.254.169.254/"}).Error,
            "169.254.169.254 resolves to 169.254.169.254, which is not reachable from an agent's browser");
  // An IPv4 address written in IPv6 form is judged, and reported, as the IPv4 address inside it.
  EXPECT_EQ(Do(m, {.Action = "goto", .URL = "http://[::ffff:10.0.0.1]/"}).Error,
            "::ffff:10.0.0.1 resolves to 10.0.0.1, which is not reachable from an agent's browser");

  // A redirect from an allowed page.
  auto bounced = Do(m, {.Action = "goto", .URL = pages_->URL("/redirect?to=" + secret)});
  EXPECT_NE(bounced.Error, "");
  EXPECT_NE(bounced.PageURL, secret);
  // A link on a page, and a redirecting link.
  for (const char* link : {"Secret link", "Bounce link"}) {
    ASSERT_EQ(Do(m, {.Action = "goto", .URL = pages_->URL("/")}).Error, "");
    auto ex = Do(m, {.Action = "extract"});
    auto c = Do(m, {.Action = "click", .Ref = RefOf(ex.Result, link)});
    // The click itself succeeds, since it only delivers mouse events; the refusal concerns the
    // navigation that follows.
    EXPECT_EQ(c.Error, "") << link;
    // There is no event to wait for when a navigation is refused, so the test allows it some time
    // before looking at the address.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto where = Do(m, {.Action = "screenshot"});
    EXPECT_EQ(where.PageURL.find("/secret"), std::string::npos) << link << ": " << where.PageURL;
  }
  // A page script.
  ASSERT_EQ(Do(m, {.Action = "goto", .URL = pages_->URL("/script")}).Error, "");
  // The page's script replaces "pending" once its own attempt is over, so the extract below reads
  // a final outcome.
  auto done = Do(m, {.Action = "wait_for",
                     .Text = "() => document.getElementById('r').textContent !== 'pending'",
                     .Timeout = 5000});
  EXPECT_EQ(done.Error, "");
  EXPECT_NE(Do(m, {.Action = "extract"}).Result.find("p: \"refused\""), std::string::npos);
  // wait_for's own script cannot reach it either.
  auto sneaky = Do(m, {.Action = "wait_for",
                       .Text = "() => fetch('" + secret + "', {mode: 'no-cors'}).then(() => true, () => false)",
                       .Timeout = 1000});
  EXPECT_NE(sneaky.Error, "");
  // The page host's own count is the final proof: none of the attempts above reached the secret
  // page.
  EXPECT_EQ(Hits(), "0");
}

TEST_F(RealBrowser, TabsListingsAndClose) {
  Manager m(nullptr);
  auto listed = Do(m, {.Action = "switch_tab"});
  // The first tab has a fixed name. As a tab action, the listing comes back without a screenshot.
  EXPECT_EQ(listed.Result, "Available tabs: tab-1 (active: tab-1)");
  EXPECT_EQ(listed.ScreenshotB64, "");
  EXPECT_EQ(Do(m, {.Action = "close_tab"}).Error, "cannot close the last tab");
  auto opened = Do(m, {.Action = "open_tab"});
  ASSERT_EQ(opened.Error, "");
  std::smatch mt;
  // Eight hexadecimal digits show that the name came from the browser's target id; the clock-based
  // fallback has six digits at most.
  ASSERT_TRUE(std::regex_match(opened.Result, mt, std::regex("Opened new tab (tab-[0-9A-F]{8}) \\(now active\\)")))
      << opened.Result;
  std::string second = mt[1];
  EXPECT_EQ(opened.TabID, second);
  EXPECT_EQ(Do(m, {.Action = "switch_tab", .TabID = "tab-9"}).Error, "tab \"tab-9\" not found");

  // The new tab is guarded like the first.
  EXPECT_NE(Do(m, {.Action = "goto", .URL = "http://10.1.2.3/"}).Error, "");
  auto many = Do(m, {.Action = "goto", .URL = pages_->URL("/many")});
  ASSERT_EQ(many.Error, "");
  EXPECT_EQ(many.TabID, second);
  auto ex = Do(m, {.Action = "extract"});
  size_t lines = std::count(ex.Result.begin(), ex.Result.end(), '\n');
  EXPECT_EQ(lines, 121u);  // the heading line and 120 elements
  // The long paragraph is cut at 120 bytes and marked with an ellipsis inside the quotes.
  EXPECT_NE(ex.Result.find("p: \"" + std::string(120, 'x') + "…\""), std::string::npos);
  // These two links lie on either side of the listing's cap: 118 still fits and 119 does not.
  EXPECT_NE(ex.Result.find("a: \"link 118\""), std::string::npos);
  EXPECT_EQ(ex.Result.find("a: \"link 119\""), std::string::npos);

  // Making the first tab active again means that closing the second one does not change which tab
  // is active.
  auto back = Do(m, {.Action = "switch_tab", .TabID = "tab-1"});
  EXPECT_EQ(back.Result, "Switched to tab tab-1");
  auto closed = Do(m, {.Action = "close_tab", .TabID = second});
  EXPECT_EQ(closed.Result, "Closed tab " + second + " (active: tab-1)");

  // Two agents of one run get two sessions; closing the run closes both and
  // leaves a run whose id merely begins the same.
  ASSERT_EQ(m.Do(base::Background(), std::string("run-1\0a1", 8), {.Action = "screenshot"}, computer_, "a1").Error, "");
  ASSERT_EQ(m.Do(base::Background(), "run-10", {.Action = "screenshot"}, computer_, "").Error, "");
  // The port is read before Close, since RelayPort answers 0 once the session is gone.
  int port = m.RelayPort("run-1");
  ASSERT_GT(port, 0);
  m.Close("run-1");
  EXPECT_EQ(m.RelayPort("run-1"), 0);
  EXPECT_EQ(m.RelayPort(std::string("run-1\0a1", 8)), 0);
  EXPECT_GT(m.RelayPort("run-10"), 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection must be refused, which shows that the relay stopped listening and was not
  // merely forgotten by the manager.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  // A session that exists is reused without naming a computer.
  EXPECT_EQ(m.Do(base::Background(), "run-10", {.Action = "screenshot"}, nullptr, "").Error, "");
}

}  // namespace
}  // namespace murvo::browser
