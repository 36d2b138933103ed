#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/browser/testdata/netns.hpp"
#include "internal/egress/proxy.hpp"
#include "internal/handlers/egress.hpp"
#include "pkg/base/context.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/middleware/step_token.hpp"
#include "pkg/web/web.hpp"

namespace murvo::egress {
namespace {

TEST(Readable, HTMLBecomesLines) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<h1>Title</h1><p>One</p><p>Two</p><script>x()</script>", "Title\nOne\nTwo"},
      {"<div>a<svg><text>drawn</text></svg><iframe>f</iframe><noscript>n</noscript><template>t</template>b</div>",
       "a b"},
      {"<ul><li> first </li><li>second <b>bold</b></li></ul>", "first\nsecond bold"},
      {"<p>x</p><br><br><br><p>y</p>", "x\n\ny"},
      {"<pre>  keep\n\n\n\nthis  </pre>", "keep\n\nthis"},
  };
  for (const auto& c : cases) EXPECT_EQ(Readable(c.html, "text/HTML; charset=utf-8"), c.want) << c.html;
  EXPECT_EQ(Readable("<p>raw</p>", "text/plain"), "<p>raw</p>");
}

TEST(Readable, DeepNestingDoesNotExhaustTheStack) {
  std::string html;
  for (int i = 0; i < 3000; ++i) html += "<span>";
  html += "deep";
  EXPECT_EQ(Readable(html, "text/html"), "deep");
}

TEST(Truncate, CutsWithTheNotice) {
  EXPECT_EQ(kTruncatedNotice.size(), 136u);
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abcd", 3), std::string("abc") + std::string(kTruncatedNotice));
}

TEST(Fetch, RefusalsBeforeAnyRequest) {
  Proxy p(nullptr);
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"ftp://198.51.100.10/file", "unsupported scheme: ftp"},
      {"http://localhost:8080/", "localhost is not reachable from an agent's browser"},
      {"http://169.254.169.254/latest", "169.254.169.254 resolves to 169.254.169.254, which is not reachable from an agent's browser"},
      {"http://[fd12::1]/", "fd12::1 resolves to fd12::1, which is not reachable from an agent's browser"},
  };
  for (const auto& c : cases) {
    auto r = p.Fetch(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().What(), c.want);
  }
  auto bad = p.Fetch("http://[::1/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("invalid URL: ")) << bad.error().What();
}

// The route on the gateway group with a step token, against pages in a
// network namespace of the test's own.
class EgressRoute : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "step-secret";
  static void SetUpTestSuite() {
    pages_ = new testnet::PageHost("198.51.100.1", "198.51.100.10");
    start_error_ = pages_->Start();
  }
  static void TearDownTestSuite() {
    delete pages_;
    pages_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    proxy_ = std::make_shared<Proxy>(nullptr, Limits{.Timeout = std::chrono::milliseconds(1500),
                                                     .MaxBodyBytes = 300000,
                                                     .MaxTextBytes = 102400});
    handler_ = std::make_unique<handlers::EgressHandler>(proxy_);
    auto gw = app_.Group("/api/v1/gw", {middleware::StepTokenAuth(kSecret)});
    handler_->RegisterRoutes(gw);
    auto ln = web::Listen("127.0.0.1", "0");
    ASSERT_TRUE(ln);
    base_ = "http://127.0.0.1:" + std::to_string(ln->Port());
    serving_ = std::thread([this, l = std::move(*ln)]() mutable { (void)app_.Serve(std::move(l)); });
    token_ = *middleware::GenerateStepToken(kSecret, "org", "run", "step", std::chrono::minutes(5));
  }
  void TearDown() override {
    if (serving_.joinable()) {
      (void)app_.Shutdown();
      serving_.join();
    }
  }
  httpclient::Response Get(const std::string& target, bool with_token = true) {
    httpclient::Request req{.URL = base_ + "/api/v1/gw/egress/fetch" + target};
    if (with_token) req.SetBearer(token_);
    auto r = httpclient::Client({.Timeout = std::chrono::seconds(20)}).Do(base::Background(), req);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : httpclient::Response{};
  }
  static std::string Q(const std::string& url) { return "?url=" + url; }

  static inline testnet::PageHost* pages_ = nullptr;
  static inline std::string start_error_;
  std::shared_ptr<Proxy> proxy_;
  std::unique_ptr<handlers::EgressHandler> handler_;
  web::App app_;
  std::string base_, token_;
  std::thread serving_;
};

TEST_F(EgressRoute, AnswersTheReadableText) {
  auto r = Get(Q(pages_->URL("/article")));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Body, "Title\nOne\nTwo");

  r = Get(Q(pages_->URL("/data.json")));
  EXPECT_EQ(r.Body, R"({"a": [1, 2], "b": "x"})");

  r = Get(Q(pages_->URL("/big.txt")));
  EXPECT_EQ(r.Body, std::string(102400, 'a') + std::string(kTruncatedNotice));

  // A redirect to a public page is followed.
  r = Get(Q(pages_->URL("/redirect?to=/article")));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "Title\nOne\nTwo");
}

TEST_F(EgressRoute, RefusalsAndFailures) {
  EXPECT_EQ(Get("").Status, 400);
  EXPECT_EQ(Get("").Body, "missing url");
  EXPECT_EQ(Get(Q(pages_->URL("/article")), /*with_token=*/false).Status, 401);

  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {pages_->URL("/redirect?to=http://127.0.0.1:8080/secret"),
       "Get \"http://127.0.0.1:8080/secret\": 127.0.0.1 resolves to 127.0.0.1, which is not reachable from an agent's browser"},
      {pages_->URL("/redirect?to=http://169.254.169.254/"),
       "Get \"http://169.254.169.254/\": 169.254.169.254 resolves to 169.254.169.254, which is not reachable from an agent's browser"},
      {pages_->URL("/status/429"),
       "429: this site refuses automated requests. Use the browse tool for this page, or find the same information elsewhere"},
      {pages_->URL("/status/403"),
       "403: this site refuses automated requests. Use the browse tool for this page, or find the same information elsewhere"},
      {pages_->URL("/status/404"), "404: no page at that URL"},
      {pages_->URL("/status/500"), "status code 500"},
      {"http://localhost/", "localhost is not reachable from an agent's browser"},
  };
  for (const auto& c : cases) {
    auto r = Get(Q(c.url));
    EXPECT_EQ(r.Status, 502) << c.url;
    EXPECT_EQ(r.Body, c.want) << c.url;
  }
  auto hits = httpclient::Client().Do(base::Background(), {.URL = pages_->URL("/hits")});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->Body, "0");
}

TEST_F(EgressRoute, CredentialsInTheURLAreNeverSent) {
  for (std::string path : {"/headers", "/redirect?to=/headers",
                           "/redirect?to=http://other:pw2@198.51.100.10/headers"}) {
    auto r = Get(Q("http://user:pass@198.51.100.10" + path));
    ASSERT_EQ(r.Status, 200) << path << ": " << r.Body;
    auto seen = nlohmann::json::parse(r.Body);
    EXPECT_FALSE(seen.contains("authorization")) << path;
    EXPECT_FALSE(seen.contains("cookie")) << path;
    EXPECT_EQ(seen.value("accept-language", ""), "en-US,en;q=0.9");
    EXPECT_TRUE(seen.value("user-agent", "").starts_with("Mozilla/5.0 ")) << path;
  }
}

TEST_F(EgressRoute, BodiesStopAtTheirLimits) {
  // An endless body is read up to the size limit and answered without notice
  // of the cut beyond the text limit.
  auto t0 = std::chrono::steady_clock::now();
  auto r = proxy_->Fetch(pages_->URL("/endless"));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, std::string(102400, 'z') + std::string(kTruncatedNotice));
  Proxy raw(nullptr, Limits{.Timeout = std::chrono::seconds(5), .MaxBodyBytes = 300000, .MaxTextBytes = 1 << 20});
  auto whole = raw.Fetch(pages_->URL("/endless"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 300000u);

  // A body that trickles stops at the time limit of the whole fetch.
  t0 = std::chrono::steady_clock::now();
  auto slow = Get(Q(pages_->URL("/slow")));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(slow.Status, 502);
  EXPECT_TRUE(slow.Body.starts_with("Get \"http://198.51.100.10/slow\": ")) << slow.Body;
  EXPECT_LT(took, std::chrono::seconds(4));
}

}  // namespace
}  // namespace murvo::egress
