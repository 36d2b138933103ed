/*
 * Runs vask::Client against a test chat service over HTTP. A test opens a session, makes calls,
 * and reads back the requests the service recorded to check path, bearer token and body. Refusals
 * and odd replies are scripted through the session's "/fail" control before the call that should
 * meet them. Log lines are captured in memory where a warning is part of the behaviour, and tokens
 * sit in shared strings so a test can change who is signed in halfway through.
 */
#include "internal/integrations/vask/vask.hpp"

#include <gtest/gtest.h>

#include "pkg/base/context.hpp"
#include "tests/standins/standins.hpp"

using namespace murvo;
using nlohmann::json;

namespace {

constexpr const char* kInternal = "svc-internal-token";

// Collects what a client logs. The lines sit behind a shared pointer, so the logger's sink and the
// test see the same vector for as long as either needs it.
struct Captured {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  logger::LoggerPtr log() const {
    auto sink = [l = lines](std::string_view line) {
      l->emplace_back(line);
      return true;
    };
    // One sink serves both writers, so a line is caught whichever of them it goes to; the debug
    // level lets the quietest messages through.
    return *logger::NewWithWriters({.Level = "debug", .Format = "json"}, sink, sink);
  }
  // Looks for a part of a line, because a JSON log line carries other fields around the message.
  bool has(std::string_view text) const {
    for (const auto& l : *lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The returned source reads the string at each call, so assigning to *current signs another person
// in, and an empty string signs them out.
std::shared_ptr<quendel::TokenFunc> tokens(std::shared_ptr<std::string> current) {
  return std::make_shared<quendel::TokenFunc>([current] { return *current; });
}

using ordered = nlohmann::ordered_json;

// The service's requests (not the control calls), keys in the order sent.
ordered serviceRequests(const standins::Session& s) {
  // Service paths start with "/api/"; that is what separates them from the control calls in the
  // same session.
  ordered out = ordered::array();
  for (auto& r : s.RequestsInOrder())
    if (r["path"].get<std::string>().starts_with("/api/")) out.push_back(r);
  return out;
}

}  // namespace

TEST(VaskClient, BaseURLNormalisation) {
  // The first row takes every step: blanks go, then the trailing slash, then "/api/v1/tumo". In
  // the third, cutting that ending uncovers another "/api/v1", which is cut as well. "/base" is
  // not a known ending and stays.
  const std::pair<const char*, const char*> cases[] = {
      {"  http://chat.test/api/v1/tumo/  ", "http://chat.test"},
      {"http://chat.test/api/v1", "http://chat.test"},
      {"http://chat.test/api/v1/api/v1/tumo", "http://chat.test"},
      {"http://chat.test///", "http://chat.test"},
      {"http://chat.test/base", "http://chat.test/base"},
      {"/api/v1", ""},
      {"/api/v1/tumo", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vask::NormalizeBaseURL(in), want) << in;
  // A base that normalises to nothing is never enabled, even with a token.
  EXPECT_FALSE(vask::Client("/api/v1", kInternal, nullptr).Enabled());
  // The free function accepts a null client and reports it as not enabled.
  EXPECT_FALSE(vask::Enabled(nullptr));
}

TEST(VaskClient, NotEnabledSendsNothing) {
  auto chat = standins::ChatService().NewSession({{"internal_token", kInternal}});
  auto who = std::make_shared<std::string>();
  vask::Client c(chat.BaseURL(), "", nullptr);
  // The source is present but yields an empty token, which must count the same as having no
  // source.
  c.WithUserTokens(tokens(who));
  EXPECT_FALSE(c.Enabled());
  const auto ctx = base::Background();
  // Upserts and posts report success although nothing is sent; creating a channel is the exception
  // further down.
  EXPECT_TRUE(c.UpsertAgent(ctx, "agent-1", {.Name = "Ada"}));
  EXPECT_TRUE(c.EnsureAgent(ctx, "agent-1", {.Name = "Ada"}));
  EXPECT_TRUE(c.NotifyAsk(ctx, "ch-1", "agent-1", "ask-1", "May I?", ""));
  auto posted = c.PostAs(ctx, "ch-1", "agent-1", "hello", "");
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, "");
  // Even with a caller token in hand the call fails, since that token does not count towards being
  // enabled.
  auto ch = c.CreateChannel(ctx, "user-jwt", "task", "topic");
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().What(), "vask: not configured");
  EXPECT_TRUE(serviceRequests(chat).empty());

  // Enabled exactly while a person is signed in.
  *who = "person-jwt";
  EXPECT_TRUE(c.Enabled());
  *who = "";
  EXPECT_FALSE(c.Enabled());
}

TEST(VaskClient, InternalRoutesCarryTheServiceToken) {
  auto chat = standins::ChatService().NewSession({{"internal_token", kInternal}});
  Captured logs;
  // The base URL ends in "/api/v1/tumo/"; if that were not cut, the paths checked below would
  // contain it twice.
  vask::Client c(chat.BaseURL() + "/api/v1/tumo/", kInternal, logs.log());
  // A person is signed in too, so the requests below show that the internal token takes
  // precedence.
  c.WithUserTokens(tokens(std::make_shared<std::string>("person-jwt")));
  const auto ctx = base::Background();

  // The agent id stays one path segment whatever it holds.
  ASSERT_TRUE(c.UpsertAgent(ctx, "team/ada ?x", {.OrgID = "org-1", .Name = "Ada", .Username = "ada",
                                                 .AvatarURL = "https://a.test/ada.png", .Description = "writer",
                                                 .OwnerSystem = "elsewhere"}));
  // The context holds only blanks, so the message must have no context part.
  ASSERT_TRUE(c.NotifyAsk(ctx, "ch-9", "agent-1", "ask-7", "Deploy now?", "  "));
  ASSERT_TRUE(c.NotifyAsk(ctx, "ch-9", "agent-1", "ask-8", "Open the door?", " tool: door.open "));

  auto reqs = serviceRequests(chat);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  // The slash, the blank and the question mark turn into %2F, %20 and %3F; left as they were, the
  // slash would add a segment and the question mark would start a query.
  EXPECT_EQ(reqs[0]["path"], "/api/v1/tumo/internal/agent-principals/team%2Fada%20%3Fx");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], std::string("Bearer ") + kInternal);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // Both sides keep their key order, so the text comparison covers the order as well. The
  // "elsewhere" passed in has been replaced by "murvo".
  EXPECT_EQ(reqs[0]["body"].dump(), ordered::parse(R"({"orgId":"org-1","name":"Ada","username":"ada",
      "avatarUrl":"https://a.test/ada.png","description":"writer","ownerSystem":"murvo"})").dump());
  // The service decodes the segment back to the id exactly as the caller gave it.
  EXPECT_EQ(chat.Control("/state")["agents"]["team/ada ?x"]["ownerSystem"], "murvo");

  EXPECT_EQ(reqs[1]["path"], "/api/v1/tumo/internal/channels/ch-9/messages");
  EXPECT_EQ(reqs[1]["body"]["content"],
            "**An agent needs a decision**\n\nDeploy now?\n\nAnswer in the app, or reply here referencing ask `ask-7`.");
  EXPECT_EQ(reqs[1]["body"]["type"], "text");
  EXPECT_EQ(reqs[1]["body"]["agentId"], "agent-1");
  // Two blanks follow "_Context:_": one from the template and one from the text itself, which is
  // not trimmed. Its closing blank is still there before the line break.
  EXPECT_EQ(reqs[2]["body"]["content"],
            "**An agent needs a decision**\n\nOpen the door?\n\n_Context:_  tool: door.open \n\nAnswer in the app, or "
            "reply here referencing ask `ask-8`.");
}

TEST(VaskClient, UserRoutesActForTheRequestsOwnCaller) {
  auto chat = standins::ChatService().NewSession();
  // With no internal token on the client, this session token is the fallback for calls whose
  // context carries none.
  auto session = std::make_shared<std::string>("latest-signed-in");
  vask::Client c(chat.BaseURL(), "", nullptr);
  c.WithUserTokens(tokens(session));

  ASSERT_TRUE(c.PostAs(base::Background(), "ch-1", "agent-1", "background line", ""));
  // This context carries a token of its own, which must win over the session's for posts and for
  // upserts alike.
  const auto mine = quendel::WithUserToken(base::Background(), "caller-own-jwt");
  ASSERT_TRUE(c.PostAs(mine, "ch-1", "agent-1", "plan post", ""));
  ASSERT_TRUE(c.UpsertAgent(mine, "agent-2", {.Name = "Bo"}));
  // The session's token is read afresh at each request.
  *session = "next-person";
  ASSERT_TRUE(c.PostAs(base::Background(), "ch-1", "agent-1", "later", ""));

  auto reqs = serviceRequests(chat);
  // The requests come in call order: the first under the session's token, two under the caller's
  // own, and the last under the new session token.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["path"], "/api/v1/tumo/channels/ch-1/agent-messages");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer latest-signed-in");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer caller-own-jwt");
  EXPECT_EQ(reqs[2]["path"], "/api/v1/tumo/agent-principals/agent-2");
  EXPECT_EQ(reqs[2]["headers"]["authorization"], "Bearer caller-own-jwt");
  EXPECT_EQ(reqs[3]["headers"]["authorization"], "Bearer next-person");
}

TEST(VaskClient, EnsureAgentUpsertsOncePerSuccess) {
  auto chat = standins::ChatService().NewSession({{"internal_token", kInternal}});
  Captured logs;
  vask::Client c(chat.BaseURL(), kInternal, logs.log());
  const auto ctx = base::Background();

  // A blank id is skipped with Ok before anything is sent.
  EXPECT_TRUE(c.EnsureAgent(ctx, "   ", {.Name = "blank"}));
  EXPECT_TRUE(serviceRequests(chat).empty());

  // Scripts a refusal for one upsert; the blanks around its text check that the error quotes it
  // trimmed.
  chat.Control("/fail", {{"op", "upsert"}, {"status", 503}, {"raw", "  down for maintenance  "}});
  auto first = c.EnsureAgent(ctx, "agent-1", {.Name = "Ada"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().What(), "vask: upsert agent returned 503: down for maintenance");
  EXPECT_TRUE(logs.has("vask upsert agent failed"));
  ASSERT_TRUE(c.EnsureAgent(ctx, "agent-1", {.Name = "Ada"}));  // tried again after the failure
  ASSERT_TRUE(c.EnsureAgent(ctx, "agent-1", {.Name = "Ada"}));  // remembered now
  // Two requests: the refused one and the retry that succeeded. The third call was answered from
  // the set of registered agents.
  EXPECT_EQ(serviceRequests(chat).size(), 2u);
}

TEST(VaskClient, PostAsBodyRepliesAndRefusals) {
  auto chat = standins::ChatService().NewSession({{"internal_token", kInternal}});
  Captured logs;
  vask::Client c(chat.BaseURL(), kInternal, logs.log());
  const auto ctx = base::Background();

  auto id = c.PostAs(ctx, "ch-1", "agent-1", "see attached", "msg-0",
                     {{.Type = "file", .URL = "https://files.test/a.pdf", .Name = "a.pdf", .Size = 12345, .MimeType = "application/pdf"}});
  ASSERT_TRUE(id) << id.error().What();
  // rfind with position 0 can match only at the start, so this tests for the prefix "msg-".
  EXPECT_EQ(id->rfind("msg-", 0), 0u);
  auto reqs = serviceRequests(chat);
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = reqs[0]["body"].begin(); it != reqs[0]["body"].end(); ++it) keys.push_back(it.key());
  // The iteration follows the order sent, so this fixes the place of the optional keys:
  // attachments before content, replyToId after it.
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "attachments", "content", "replyToId", "type"}));
  EXPECT_EQ(reqs[0]["body"]["attachments"][0].dump(),
            ordered::parse(R"({"type":"file","url":"https://files.test/a.pdf","name":"a.pdf","size":12345,"mimeType":"application/pdf"})").dump());

  // Without reply-to and attachments those keys are left out.
  ASSERT_TRUE(c.PostAs(ctx, "ch-1", "agent-1", "plain", ""));
  EXPECT_FALSE(serviceRequests(chat)[1]["body"].contains("replyToId"));
  EXPECT_FALSE(serviceRequests(chat)[1]["body"].contains("attachments"));

  struct Reply {
    const char* name;
    json failure;
    std::string want;
  };
  // The first three rows take away one id at a time to show the order of preference; in the third,
  // "message" is a text and not an object, and the search moves on. In the last two the post went
  // through but no id can be read, which is a success with an empty result.
  const Reply replies[] = {
      {"message id wins", {{"status", 201}, {"body", {{"id", "top"}, {"message", {{"id", "inner"}}}, {"data", {{"id", "d"}}}}}}, "inner"},
      {"data id next", {{"status", 200}, {"body", {{"id", "top"}, {"data", {{"id", "d"}}}}}}, "d"},
      {"top id last", {{"status", 200}, {"body", {{"id", "top"}, {"message", "not an object"}}}}, "top"},
      {"no id counts as posted", {{"status", 200}, {"body", json::object()}}, ""},
      {"not JSON counts as posted", {{"status", 200}, {"raw", "ok"}}, ""},
  };
  for (const auto& r : replies) {
    // The table is const, so the operation name is added to a copy.
    json f = r.failure;
    f["op"] = "post";
    chat.Control("/fail", f);
    auto got = c.PostAs(ctx, "ch-1", "agent-1", "x", "");
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(*got, r.want) << r.name;
  }

  const std::string longBody = "  " + std::string(600, 'e');
  chat.Control("/fail", {{"op", "post"}, {"status", 500}, {"raw", longBody}});
  auto refused = c.PostAs(ctx, "ch-1", "agent-1", "x", "");
  ASSERT_FALSE(refused);
  // The first 512 bytes are 2 blanks and 510 letters; trimming afterwards removes the blanks, so
  // 510 of the 600 letters are left.
  EXPECT_EQ(refused.error().What(), "vask: status 500: " + std::string(510, 'e'));
  EXPECT_TRUE(logs.has("vask rejected agent message"));

  // Refused before any request, so no reply has to be scripted.
  auto nameless = c.PostAs(ctx, "ch-1", "  ", "x", "");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().What(),
            "vask: agent id is required; posting without an author leaves the message nameless");
}

TEST(VaskClient, PlainPostErrors) {
  auto chat = standins::ChatService().NewSession({{"internal_token", kInternal}});
  Captured logs;
  vask::Client c(chat.BaseURL(), kInternal, logs.log());
  const auto ctx = base::Background();
  struct Case {
    const char* channel;
    const char* agent;
    // Null means that the case fails before sending and nothing is scripted for it.
    json failure;
    std::string want;
  };
  const Case cases[] = {
      {" ", "agent-1", nullptr, "vask: channel id is required"},
      {"ch-1", "", nullptr, "vask: agent id is required; posting without an author leaves the message nameless"},
      {"ch-1", "agent-1", {{"op", "post"}, {"status", 403}, {"raw", "nope"}}, "vask: status 403"},
  };
  for (const auto& k : cases) {
    if (!k.failure.is_null()) chat.Control("/fail", k.failure);
    auto st = c.NotifyAsk(ctx, k.channel, k.agent, "ask-1", "q", "");
    ASSERT_FALSE(st);
    // For the 403 the text "nope" is missing from the error on purpose: this kind of post reports
    // only the status and leaves the text to the log.
    EXPECT_EQ(st.error().What(), k.want);
  }
  EXPECT_TRUE(logs.has("vask rejected message"));

  // A failure with no reply at all: the error starts with the operation, and the transport's own
  // words follow, so only the beginning is compared.
  vask::Client gone("http://127.0.0.1:1", kInternal, logs.log(), {.Timeout = std::chrono::seconds(2)});
  auto st = gone.NotifyAsk(ctx, "ch-1", "agent-1", "ask-1", "q", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("vask: post: ")) << st.error().What();
  EXPECT_TRUE(logs.has("vask post failed"));
}

TEST(VaskClient, CreateChannelAlwaysUsesTheCallersToken) {
  auto chat = standins::ChatService().NewSession({{"internal_token", kInternal}});
  vask::Client c(chat.BaseURL(), kInternal, nullptr);
  const auto ctx = base::Background();

  auto id = c.CreateChannel(ctx, "caller-jwt", "Task: write docs", "task t-1");
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(id->rfind("ch-", 0), 0u);
  auto reqs = serviceRequests(chat);
  ASSERT_EQ(reqs.size(), 1u);
  // The user route and the caller's token are used although the client holds an internal token.
  EXPECT_EQ(reqs[0]["path"], "/api/v1/tumo/channels");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer caller-jwt");
  EXPECT_EQ(reqs[0]["body"].dump(),
            ordered::parse(R"({"name":"Task: write docs","topic":"task t-1","type":"public","ownerSystem":"murvo"})").dump());

  struct Case {
    const char* token;
    json failure;
    std::string want;
  };
  // The first case stops before sending. The last two get a 201, yet an empty id or a body that is
  // not JSON still makes the call fail, because the caller would have no channel to post to.
  const Case cases[] = {
      {"  ", nullptr, "vask: a caller token is required to create a channel"},
      {"caller-jwt", {{"op", "channel"}, {"status", 409}, {"raw", "exists"}}, "vask: create channel returned 409"},
      {"caller-jwt", {{"op", "channel"}, {"status", 201}, {"body", {{"data", {{"id", ""}}}}}}, "vask: channel created but no id returned"},
      {"caller-jwt", {{"op", "channel"}, {"status", 201}, {"raw", "<html>"}}, "vask: decode channel: invalid JSON"},
  };
  for (const auto& k : cases) {
    if (!k.failure.is_null()) chat.Control("/fail", k.failure);
    auto got = c.CreateChannel(ctx, k.token, "n", "t");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), k.want);
  }
  // With no "data" in the reply, the top-level id is taken.
  chat.Control("/fail", {{"op", "channel"}, {"status", 201}, {"body", {{"id", "top-only"}}}});
  // value_or turns a failed call into an empty text, which shows up as a mismatch instead of
  // reading an absent value.
  EXPECT_EQ(c.CreateChannel(ctx, "caller-jwt", "n", "t").value_or(""), "top-only");
}

TEST(VaskClient, PlaceholderTokenIsWarnedAboutAndStillUsed) {
  auto chat = standins::ChatService().NewSession({{"internal_token", "TODO-set-me"}});
  Captured logs;
  // The leading blank matters: the check must see through it, while the token sent must keep it.
  vask::Client c(chat.BaseURL(), " TODO-set-me", logs.log());
  EXPECT_TRUE(logs.has("VASK_INTERNAL_TOKEN looks like a placeholder"));
  ASSERT_TRUE(c.Enabled());
  (void)c.PostAs(base::Background(), "ch-1", "agent-1", "x", "");
  // The result of the post is dropped; what counts is that the internal route was still taken with
  // this token.
  auto reqs = serviceRequests(chat);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/v1/tumo/internal/channels/ch-1/messages");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer  TODO-set-me");  // kept untrimmed

  Captured quiet;
  vask::Client fine(chat.BaseURL(), "TOD", quiet.log());
  EXPECT_FALSE(quiet.has("placeholder"));
}
