/*
 * Checks the rendered page and the logos as plain strings. Markup given as text must come out as
 * character references, each logo must decode to an image of plausible size and appear in the
 * page, and the page must point at nothing outside itself.
 */
#include "internal/integrations/connectui/connectui.hpp"

#include <gtest/gtest.h>

#include "pkg/base/base64.hpp"

namespace murvo::connectui {
namespace {

TEST(ConnectPage, MarkupInTitleAndBodyIsText) {
  std::string page = Page("google", "<b>Hi</b>", "say <script>alert(1)</script> & 'q' \"d\"");
  // The tag is searched without its closing bracket, so one with attributes would be found too.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("<title>&lt;b&gt;Hi&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("say &lt;script&gt;alert(1)&lt;/script&gt; &amp; &#39;q&#39; &#34;d&#34;"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("prefers-color-scheme:dark"), std::string::npos);
}

// "GitHub" and the empty name both expect the SVG, which pins the match on "github" as exact and
// case-sensitive.
TEST(ConnectPage, LogosAndAlternativeText) {
  struct Case {
    std::string service, prefix;
  } cases[] = {{"github", "data:image/png;base64,"}, {"GitHub", "data:image/svg+xml;base64,"},
               {"google", "data:image/svg+xml;base64,"}, {"", "data:image/svg+xml;base64,"}};
  for (const auto& c : cases) {
    std::string logo = Logo(c.service);
    ASSERT_TRUE(logo.starts_with(c.prefix)) << c.service;
    auto bytes = base::Base64Decode(logo.substr(c.prefix.size()));
    ASSERT_TRUE(bytes) << c.service;
    // The bounds catch an empty or truncated image that still carries the right prefix.
    EXPECT_GE(bytes->size(), 7000u);
    EXPECT_LE(bytes->size(), 10000u);
    // A PNG file starts with one non-ASCII byte, so its letters stand at offset 1.
    if (c.prefix.find("png") != std::string::npos) EXPECT_EQ(bytes->substr(1, 3), "PNG");
    else EXPECT_NE(bytes->find("<svg"), std::string::npos);
    std::string page = Page(c.service, "t", "b");
    EXPECT_NE(page.find("alt=\"" + EscapeHTML(c.service) + "\" src=\"" + logo + "\""), std::string::npos) << c.service;
  }
}

TEST(ConnectPage, NeedsNothingFromTheNetwork) {
  std::string page = Page("github", "GitHub is connected", "ok");
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
}

}  // namespace
}  // namespace murvo::connectui
