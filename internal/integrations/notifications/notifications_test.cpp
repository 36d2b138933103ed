#include "internal/integrations/notifications/notifications.hpp"

#include <gtest/gtest.h>

#include "pkg/base/context.hpp"
#include "tests/standins/standins.hpp"

using namespace murvo;
using ordered = nlohmann::ordered_json;

namespace {

constexpr const char* kInternal = "notify-internal";

// Wraps a fixed token as a token source. The string is captured by value, so it outlives the
// argument.
std::shared_ptr<quendel::TokenFunc> tokens(std::string t) {
  return std::make_shared<quendel::TokenFunc>([t] { return t; });
}

// Keeps the requests in the order they were sent and their keys in the order they were written;
// plain json would sort the keys and hide a change of order.
ordered sent(const standins::Session& s) {
  ordered out = ordered::array();
  for (auto& r : s.RequestsInOrder())
    if (r["path"] == "/api/v1/notifications/send") out.push_back(r);
  return out;
}

}  // namespace

TEST(Notifications, TruncateCountsCodePoints) {
  // 198 letters, 2 spaces and 50 letters make 250. With a limit of 200 the cut keeps 199 code
  // points, which are the letters and one space, and that space must go before the ellipsis is
  // added.
  const std::string reason250 = std::string(198, 'r') + "  " + std::string(50, 'z');
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"  short  ", 200, "short"},
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {std::string(201, 'a'), 200, std::string(199, 'a') + "\u2026"},
      // The cut lands after spaces: they are trimmed before the ellipsis.
      {reason250, 200, std::string(198, 'r') + "\u2026"},
      // Multi-byte letters count once each and are never split.
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(notifications::truncate(c.in, c.n), c.want) << c.in;
}

TEST(Notifications, TaskURLEscapesTheIDAsAQueryValue) {
  EXPECT_EQ(notifications::taskURL(""), "/tasks");
  EXPECT_EQ(notifications::taskURL("t-1"), "/tasks?task=t-1");
  // Characters with a meaning in a query are escaped, so an id cannot add a parameter to the link:
  // "&" becomes %26 and "=" becomes %3D.
  EXPECT_EQ(notifications::taskURL("a b&c=d/e"), "/tasks?task=a+b%26c%3Dd%2Fe");
}

TEST(Notifications, NothingIsSentWhenDisabledOrWithoutRecipient) {
  auto svc = standins::Notifications().NewSession({{"internal_token", kInternal}});
  const auto ctx = base::Background();
  // Neither credential is available here: the internal token is empty and the source below yields
  // an empty one.
  notifications::Client off(svc.BaseURL(), "");
  off.WithUserTokens(tokens(""));
  EXPECT_FALSE(off.Enabled());
  // Sending while disabled reports success, and the empty list of recorded requests further down
  // proves that nothing went out.
  EXPECT_TRUE(off.SendAskNotification(ctx, "u-1", "ask-1", "policy", "t-1", "Title", "q"));
  EXPECT_TRUE(off.SendRunFinished(ctx, "u-1", "r-1", "t-1", "Title", "failed", "boom"));
  EXPECT_TRUE(off.SendRunNotification(ctx, "u-1", "r-1", "Paused", "cloud access ended"));

  // This client is enabled, so the empty user id alone must hold the notice back.
  notifications::Client on(svc.BaseURL() + "/api/v1/", kInternal);
  EXPECT_TRUE(on.Enabled());
  EXPECT_TRUE(on.SendRunFinished(ctx, "", "r-1", "t-1", "Title", "completed", ""));
  EXPECT_TRUE(sent(svc).empty());
  // The free function accepts a null client, so holders of an optional client need no check of
  // their own.
  EXPECT_FALSE(notifications::Enabled(nullptr));
}

// Sends six notices covering each Send method and its variants, then compares the recorded bodies
// with literal JSON.
TEST(Notifications, BodiesOfTheThreeNotices) {
  auto svc = standins::Notifications().NewSession({{"internal_token", kInternal}});
  notifications::Client c(svc.BaseURL(), kInternal);
  // A person's token is offered too, to show that the internal token takes precedence.
  c.WithUserTokens(tokens("person-jwt"));
  const auto ctx = base::Background();
  // The two leading spaces must not count towards the limit: they are trimmed first, and of the
  // 250 letters 199 remain before the ellipsis.
  const std::string reason = "  " + std::string(250, 'x');

  ASSERT_TRUE(c.SendAskNotification(ctx, "u-1", "ask-1", "policy", "t 1&2", "Write docs", "May I push?"));
  // Without a task title the body must be the question alone, with no dash in front.
  ASSERT_TRUE(c.SendAskNotification(ctx, "u-1", "ask-2", "breakdown", "t-1", "", "Split?"));
  // An empty task id stays in the data as an empty string, while the link falls back to the task
  // list.
  ASSERT_TRUE(c.SendAskNotification(ctx, "u-1", "ask-3", "explicit", "", "Write docs", "Which?"));
  ASSERT_TRUE(c.SendRunFinished(ctx, "u-1", "r-1", "t-1", "Write docs", "failed", reason));
  // The reason given here must not show up anywhere in the expected body, because the run did not
  // fail.
  ASSERT_TRUE(c.SendRunFinished(ctx, "u-1", "r-2", "t-1", "Write docs", "completed", "all good"));
  ASSERT_TRUE(c.SendRunNotification(ctx, "u-1", "r-3", "Run paused", "Your cloud access ended."));

  const char* want[] = {
      R"({"userId":"u-1","appId":"murvo","type":"ask","title":"Permission needed","body":"Write docs — May I push?","data":{"askId":"ask-1","kind":"policy","taskId":"t 1&2"},"actionUrl":"/tasks?task=t+1%262"})",
      R"({"userId":"u-1","appId":"murvo","type":"ask","title":"An agent wants to split its step","body":"Split?","data":{"askId":"ask-2","kind":"breakdown","taskId":"t-1"},"actionUrl":"/tasks?task=t-1"})",
      R"({"userId":"u-1","appId":"murvo","type":"ask","title":"An agent asked a question","body":"Write docs — Which?","data":{"askId":"ask-3","kind":"explicit","taskId":""},"actionUrl":"/tasks"})",
      nullptr,  // checked below: the cut reason
      R"({"userId":"u-1","appId":"murvo","type":"run","title":"Task ready for review","body":"Write docs","data":{"kind":"completed","runId":"r-2","taskId":"t-1"},"actionUrl":"/tasks?task=t-1"})",
      R"({"userId":"u-1","appId":"murvo","type":"run","title":"Run paused","body":"Your cloud access ended.","data":{"runId":"r-3"},"actionUrl":"/tasks"})",
  };
  auto reqs = sent(svc);
  ASSERT_EQ(reqs.size(), 6u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    // Only the internal token, never a bearer beside it.
    EXPECT_EQ(reqs[i]["headers"]["x-internal-token"], kInternal);
    EXPECT_FALSE(reqs[i]["headers"].contains("authorization")) << i;
    EXPECT_EQ(reqs[i]["headers"]["content-type"], "application/json");
    // The null entry stands for the notice with the cut reason, whose title and body are checked
    // after the loop.
    if (want[i]) {
      // Both sides are dumped from ordered JSON, so a changed key order fails the comparison as
      // well.
      EXPECT_EQ(reqs[i]["body"].dump(), ordered::parse(want[i]).dump()) << i;
    }
  }
  EXPECT_EQ(reqs[3]["body"]["title"], "Task failed");
  EXPECT_EQ(reqs[3]["body"]["body"], "Write docs \u2014 " + std::string(199, 'x') + "\u2026");
}

// With no internal token the request must carry the signed-in person's token as a bearer, and the
// internal header must be absent.
TEST(Notifications, PersonsTokenWithoutInternalToken) {
  auto svc = standins::Notifications().NewSession();
  notifications::Client c(svc.BaseURL(), "");
  c.WithUserTokens(tokens("person-jwt"));
  ASSERT_TRUE(c.SendRunNotification(base::Background(), "u-1", "r-1", "t", "b"));
  auto reqs = sent(svc);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer person-jwt");
  EXPECT_FALSE(reqs[0]["headers"].contains("x-internal-token"));
}

TEST(Notifications, FailuresAreReported) {
  auto svc = standins::Notifications().NewSession({{"internal_token", kInternal}});
  notifications::Client c(svc.BaseURL(), kInternal);
  const auto ctx = base::Background();
  svc.Control("/fail", {{"op", "send"}, {"status", 503}, {"raw", "busy"}});
  auto st = c.SendRunNotification(ctx, "u-1", "r-1", "t", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "notifications: status 503");

  // A refused credential is reported like any other status outside 200 to 299.
  notifications::Client wrong(svc.BaseURL(), "not-the-token");
  st = wrong.SendRunNotification(ctx, "u-1", "r-1", "t", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "notifications: status 401");

  // Nothing is expected to listen on this port, so the request fails without a response and takes
  // the wrapped transport path, not the status path.
  notifications::Client gone("http://127.0.0.1:1", kInternal, nullptr, {.Timeout = std::chrono::seconds(2)});
  st = gone.SendRunNotification(ctx, "u-1", "r-1", "t", "b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("notifications: send: ")) << st.error().What();
}
