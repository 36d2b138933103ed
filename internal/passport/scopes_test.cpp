/*
 * Tests scope matching, governed prefixes, bypass detection and the order a registry keeps. Most
 * cases build a local Registry from the connected helper, whose integrations count as connected
 * for organisation "o1" alone, so "o2" serves as the organisation with nothing connected. The
 * governed prefixes are the exception: they are shared by the whole process and outlive each local
 * registry.
 */
#include "internal/passport/scopes.hpp"
#include "pkg/base/context.hpp"

#include <gtest/gtest.h>

namespace murvo::passport {
namespace {

// The cases mark the edges: without "*" an entry must be equal, so "acme/app" does not cover
// "acme/app2", and an empty entry covers only the empty scope.
TEST(Covers, Table) {
  struct Case {
    std::vector<std::string> granted;
    std::string scope;
    bool want;
  } cases[] = {
      {{"github.repo.read:acme/*"}, "github.repo.read:acme/app", true},
      {{"github.repo.read:acme/app"}, "github.repo.read:acme/app2", false},
      {{"github.repo.read:acme/app"}, "github.repo.read:acme/app", true},
      {{"*"}, "google.drive.read:abc", true},
      {{""}, "", true},
      {{""}, "x", false},
      {{}, "", false},
      {{"google.drive.read:*"}, "google.drive.write:abc", false},
      {{"x", "google.drive.*"}, "google.drive.write:abc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Covers(c.granted, c.scope), c.want) << c.scope;
  EXPECT_TRUE(Narrows({"github.repo.read:acme/*"}, {"github.repo.read:acme/a", "github.repo.read:acme/b"}));
  // One uncovered scope is enough to refuse the whole child list.
  EXPECT_FALSE(Narrows({"github.repo.read:acme/*"}, {"github.repo.read:acme/a", "github.repo.read:other/b"}));
  EXPECT_EQ(Service("google.drive.read:abc"), "google");
  EXPECT_EQ(Service("nodot"), "nodot");
}

TEST(Governed, PrefixesAndRegistration) {
  EXPECT_TRUE(Governed("github.read_file"));  // before any registration
  EXPECT_TRUE(Governed("google.drive_list"));
  // The prefix includes the dot, so the bare service name is not governed; the next case shows
  // that letter case counts too.
  EXPECT_FALSE(Governed("github"));
  EXPECT_FALSE(Governed("GitHub.read_file"));
  EXPECT_FALSE(Governed("linear.create_issue"));
  Registry r;
  // Registering in a local registry is enough to change Governed, so the negative check on
  // "linear." has to come before this line.
  r.Register({.Service = "linear", .Name = "Linear"});
  EXPECT_TRUE(Governed("linear.create_issue"));
}

// Targets is left unset, so the fixed hosts are used.
Integration connected(std::string service, std::vector<std::string> hosts, std::vector<std::string> clis) {
  return {.Service = std::move(service),
          .Name = "Svc",
          .Hosts = std::move(hosts),
          .CLIs = std::move(clis),
          .Connected = [](const base::Context&, const std::string& org) { return org == "o1"; }};
}

TEST(Bypass, Table) {
  Registry r;
  // This target has a path, so only addresses under "acme" on that host count; the ones below
  // cover whole hosts and their subdomains.
  r.Register(connected("hub", {"host.tld/acme"}, {"gh"}));
  r.Register(connected("ws", {"docs.example.com", "api.example.com"}, {"gcloud"}));
  auto ctx = base::Background();
  // Some near misses: "sigh pr" has a letter before "gh", "ghost" has one after it, and the
  // "acme-corp" remote continues past "acme" with a hyphen. The upper-case address matches since
  // the text is lower-cased and "api." passes as a subdomain label of docs.example.com.
  struct Case {
    std::string tool, target;
    std::string want;  // service, or "" for no bypass
  } cases[] = {
      {"read", R"({"path":"host.tld/acme/x"})", ""},  // not a bypass tool
      {"fetch", R"({"url":"https://API.Docs.Example.com/x"})", "ws"},  // case and subdomains
      {"fetch", R"({"url":"https://notdocs.example.com/x"})", ""},
      {"shell", R"({"cmd":"git clone git@host.tld:acme/app.git"})", "hub"},  // short remote form
      {"shell", R"({"cmd":"git clone git@host.tld:acme-corp/app.git"})", ""},
      {"fetch", R"({"url":"https://host.tld/acme?x=1"})", "hub"},
      {"fetch", R"({"url":"https://host.tld/acme.io/x"})", ""},
      {"shell", R"({"cmd":"gh pr list"})", "hub"},
      {"shell", R"({"cmd":"cd x && gh pr list"})", "hub"},
      {"shell", R"x({"cmd":"(gh pr list)"})x", "hub"},
      {"shell", R"({"cmd":"sigh pr"})", ""},
      {"shell", R"({"cmd":"ghost"})", ""},
      {"type", R"({"text":"gh pr list"})", ""},  // programs only count for shell
      {"browse", "https://docs.example.com/d/1", "ws"},  // not JSON: raw text
      {"fetch", R"({"n":1,"m":[2,3]})", ""},             // no strings at all
      {"shell", R"(["nested", {"deep": ["gcloud auth list"]}])", "ws"},
  };
  for (const auto& c : cases) {
    // An empty optional is compared as "", the table's mark for no bypass.
    auto got = r.Bypass(ctx, "o1", c.tool, c.target);
    EXPECT_EQ(got ? got->Service : "", c.want) << c.tool << " " << c.target;
  }
  // Nothing is connected for another organisation.
  EXPECT_FALSE(r.Bypass(ctx, "o2", "shell", R"({"cmd":"gh pr list"})"));
}

TEST(Registry, RegisterReplacesInPlaceAndBlockedHostsSorted) {
  Registry r;
  auto ctx = base::Background();
  r.Register(connected("b", {"z.tld", "a.tld"}, {}));
  r.Register({.Service = "never", .Name = "Never", .Hosts = {"never.tld"}});  // no probe: never connected
  r.Register(connected("c", {"m.tld", "a.tld"}, {}));
  r.Register(connected("b", {"y.tld"}, {}));  // replaces b, keeps its place
  auto conn = r.Connected(ctx, "o1");
  // Four registrations leave three entries, as the second "b" replaces the first; "never" has no
  // probe, which leaves "b" and "c".
  ASSERT_EQ(conn.size(), 2u);
  EXPECT_EQ(conn[0].Service, "b");
  EXPECT_EQ(conn[0].Hosts, std::vector<std::string>{"y.tld"});
  // "z.tld" went away with the first "b", and its "a.tld" too; the one left comes from "c".
  EXPECT_EQ(r.BlockedHosts(ctx, "o1"), (std::vector<std::string>{"a.tld", "m.tld", "y.tld"}));
  r.Register(connected("d", {"a.tld"}, {}));
  // "c" and "d" both name "a.tld", and the list keeps both.
  EXPECT_EQ(r.BlockedHosts(ctx, "o1"), (std::vector<std::string>{"a.tld", "a.tld", "m.tld", "y.tld"}));
  EXPECT_TRUE(r.BlockedHosts(ctx, "o2").empty());
  // Targets computed per organisation replace the fixed hosts.
  r.Register({.Service = "t",
              .Name = "T",
              .Hosts = {"fixed.tld"},
              .Targets = [](const base::Context&, const std::string& org) { return std::vector<std::string>{org + ".tld"}; },
              .Connected = [](const base::Context&, const std::string&) { return true; }});
  // The other probes accept only "o1", so "t" alone answers for "o2", with its computed target and
  // without "fixed.tld".
  EXPECT_EQ(r.BlockedHosts(ctx, "o2"), std::vector<std::string>{"o2.tld"});
}

}  // namespace
}  // namespace murvo::passport
