// The desktop control client against a real desktop computer (Xvfb, openbox)
// with xev as the window that receives the input.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/desktop/takeover.hpp"
#include "internal/fleet/podman/podman.hpp"
#include "tests/support/podman.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::desktop {
namespace {

// Owns what the test leaves on the host. The destructor also runs when an ASSERT returns early; it
// terminates the computer first and only then deletes the drive directory the computer was given.
// An empty ExternalID means nothing was provisioned.
struct Desktop {
  std::shared_ptr<fleet::podman::Provider> provider = testsupport::NewTestProvider();
  fleet::ComputerRef ref;
  std::filesystem::path drive = std::filesystem::temp_directory_path() / ("murvo-desktop-drive-" + base::RandomHex(6));
  fleet::SessionPtr sess;
  ~Desktop() {
    if (!ref.ExternalID.empty()) (void)provider->Terminate(base::Background(), ref);
    std::error_code ec;
    std::filesystem::remove_all(drive, ec);
  }
};

// Returns the output alone; a failing script goes unnoticed unless the caller checks what it
// printed.
std::string Sh(fleet::Session& s, const std::string& script) {
  return s.Exec(base::Background(), {"sh", "-c", script}).Output;
}

TEST(DesktopClient, InputReachesTheDisplayAsSent) {
  // The image check exits with 0 only when the image is present. In CI a missing image fails the
  // test, so it cannot pass unnoticed there; elsewhere the test is skipped.
  if (!proc::Run(base::Background(), proc::Command{"podman", {"image", "exists", "murvo-desktop:latest"}}).ok()) {
    if (std::getenv("CI")) FAIL() << "the desktop image is missing";
    GTEST_SKIP() << "the desktop image is missing (scripts/setup builds it)";
  }
  Desktop d;
  std::string name = "murvo-test-desktop-" + base::RandomHex(6);
  auto r = d.provider->Provision(base::Background(), {.StepRunID = "sr", .Class = "desktop",
                                                      .DrivePath = d.drive.string(), .Name = name, .OrgID = "o"});
  ASSERT_TRUE(r) << r.error().What();
  // Filled in straight after provisioning, so that any later failure still terminates the
  // computer.
  d.ref = {.ID = "row", .Provider = "podman", .ExternalID = r->ExternalID, .Container = r->Container,
           .Class = "desktop"};
  auto s = d.provider->Session(base::Background(), d.ref);
  ASSERT_TRUE(s);
  d.sess = *s;
  auto client = NewDesktopClient(d.sess);

  // A window that reports what it receives, at a known place, with the focus.
  Sh(*d.sess, "nohup xev -name probe > /tmp/xev.log 2>&1 &");
  // Looks for the window up to 50 times, 0.1 s apart, so about 5 seconds. At 0,0 with a size of
  // 400 by 300 it covers both points used below, (120,140) and (150,160), and the focus sends
  // typed keys to it.
  Sh(*d.sess, "for i in $(seq 50); do xdotool search --name probe >/dev/null && break; sleep 0.1; done; "
              "w=$(xdotool search --name probe | head -1); xdotool windowmove --sync $w 0 0 windowsize --sync $w 400 300 "
              "windowactivate --sync $w windowfocus --sync $w");

  auto click = client.SendAction(base::Background(), {.action = "click", .x = 120, .y = 140});
  ASSERT_TRUE(click) << click.error().What();
  EXPECT_EQ(*click, "clicked (120,140)");
  auto moved = client.SendAction(base::Background(), {.action = "mousemove", .x = 150, .y = 160});
  ASSERT_TRUE(moved) << moved.error().What();
  EXPECT_EQ(*moved, "moved to (150,160)");

  // Full of shell syntax on purpose: if a shell ever evaluated this text, the touch would create
  // /tmp/pwned, which is checked for further down.
  const std::string typed = "a$(touch /tmp/pwned); `id` 'q' \"d\" | & \\ *";
  auto t = client.SendAction(base::Background(), {.action = "type", .text = typed});
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(*t, fmt::format("typed {} chars", typed.size()));
  auto k = client.SendAction(base::Background(), {.action = "key", .keys = "Return"});
  ASSERT_TRUE(k) << k.error().What();
  EXPECT_EQ(*k, "sent key \"Return\"");
  // xdotool returns once the X server has the input; xev reads and logs it
  // in its own time. The Return key came last: wait for its press and release.
  std::string log;
  // Counts the log entries naming the Return key. The press and the release log one each, so 2
  // means that all the input before them has been logged too.
  auto returns = [&] {
    const std::string key = "keysym 0xff0d, Return)";
    int n = 0;
    for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) n++;
    return n;
  };
  // Polls up to 100 times with 100 ms pauses, so it gives xev at least 10 seconds before the check
  // below fails.
  for (int i = 0; i < 100; i++) {
    log = Sh(*d.sess, "cat /tmp/xev.log");
    if (returns() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(returns(), 2) << "xev never logged the Return key; its log:\n" << log.substr(0, 4000);
  EXPECT_NE(log.find("ButtonPress event"), std::string::npos);
  EXPECT_NE(log.find("button 1,"), std::string::npos) << log.substr(0, 2000);
  // The characters xev saw on key presses, in order.
  std::string seen = Sh(*d.sess,
                        "awk '/^KeyPress/{k=1} /^KeyRelease/{k=0} k && /XLookupString gives 1 bytes/{"
                        "s=$0; sub(/.*bytes: \\([0-9a-f]+\\) \"/, \"\", s); sub(/\"$/, \"\", s); printf \"%s\", s}' "
                        "/tmp/xev.log");
  // The awk script keeps characters from key presses only, so a release does not count them twice.
  // Return comes after the text, hence the comparison of just the first typed.size() characters.
  EXPECT_EQ(seen.substr(0, typed.size()), typed);
  EXPECT_EQ(Sh(*d.sess, "test -e /tmp/pwned && echo yes || echo no"), "no\n");

  auto png = client.Screenshot(base::Background());
  ASSERT_TRUE(png) << png.error().What();
  // The eight bytes every PNG file starts with; the explicit length fixes how many are compared.
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // grep -c prints 0 when nothing matches: the capture above removed its own file.
  EXPECT_EQ(Sh(*d.sess, "ls /tmp | grep -c murvo-screen"), "0\n");

  // Action names are case-sensitive, so "Click" is refused although "click" works.
  auto unknown = client.SendAction(base::Background(), {.action = "Click"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "unknown desktop action \"Click\"");

  // Without scrot the capture fails with the command's own words.
  Sh(*d.sess, "mv /usr/bin/scrot /usr/bin/scrot.off");
  auto noshot = client.Screenshot(base::Background());
  ASSERT_FALSE(noshot);
  EXPECT_TRUE(noshot.error().What().starts_with("scrot: ")) << noshot.error().What();
  EXPECT_NE(noshot.error().What().find(" — "), std::string::npos);
}

}  // namespace
}  // namespace murvo::desktop
