/*
 * Exercises installation linking and the GitHub tools end to end, with a database, the real
 * authorizer and passport store, and a local server playing GitHub over a bare git repository. The
 * fixture wires these together, and its helpers do the usual steps: installThroughPage links an
 * installation to a person, approved obtains a passport, and run sends a tool call under it. The
 * link has to come before a call that needs a token, because the token is refused without one.
 * Results are then checked from several sides: the returned value, the repository itself, the
 * audit history, and the requests and tokens the server saw.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/creds/sealer.hpp"
#include "internal/domain/frame_records.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/gateway/authorizer.hpp"
#include "internal/gateway/cel/environment.hpp"
#include "internal/integrations/github/github.hpp"
#include "internal/passport/store.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

using namespace murvo;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Returns standard output without its trailing newlines and does not report the exit status, so a
// failed command shows only in what later checks find.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Splits the query by hand and leaves percent escapes as they are. A repeated name keeps its last
// value, and a URL without "?" gives an empty map.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    auto kv = rest.substr(start, end - start);
    auto eq = kv.find('=');
    // Without "=", eq is npos and substr takes the whole piece as the name, with an empty value.
    out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// Each test gets its own directory, key pair, repository, server session and services, so tests
// may spend codes and move the clock without touching one another.
class GitHubToolsTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database nothing more is built, and this is why each test begins by skipping
    // itself when db is empty.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    dir = fs::temp_directory_path() / ("gh-tools-" + base::RandomHex(6));
    fs::create_directories(dir);
    // The private key is for the App and the public half goes to the server session below, so the
    // two must come from the same pair.
    sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + (dir / "k.pem").string() +
       " 2>/dev/null && openssl pkey -in " + (dir / "k.pem").string() + " -pubout -out " + (dir / "k.pub").string());
    // A bare repository with a default branch "main" holding two files.
    bare = dir / "alpha.git";
    auto work = dir / "work";
    // The contents serve particular checks: README.md holds the word searched for, bin.dat has two
    // bytes (octal 377 and 376) that are not valid UTF-8, and docs is there to be read as if it
    // were a file.
    sh("git init -q --bare -b main " + bare.string() + " && git init -q -b main " + work.string() + " && cd " +
       work.string() + " && printf 'hello needle\\n' > README.md && printf 'ok\\377\\376end' > bin.dat && " +
       "mkdir docs && echo x > docs/a.md && git add . && git -c user.name=T -c user.email=t@t commit -qm init && " +
       "git push -q " + bare.string() + " main 2>/dev/null");
    // The person behind ghu_person can see installation 7 but not 8, which belongs to another
    // account. Several codes lead to that same person because each can be exchanged only once.
    // Only Octo/Alpha has a repository on disk, so the tool calls work on that one.
    session = standins::GitHubApp().NewSession({
        {"public_key", readAll(dir / "k.pub")},
        {"client_id", "Iv1.tools"},
        {"client_secret", "shh"},
        {"installations",
         {{{"id", 7},
           {"account", {{"login", "Octo"}, {"type", "Organization"}}},
           {"repository_selection", "selected"},
           {"repos", {"Octo/Alpha", "Octo/Beta", "Octo/Gamma"}}},
          {{"id", 8}, {"account", {{"login", "else"}, {"type", "User"}}}, {"repos", {"else/x"}}}}},
        {"repos", {{"Octo/Alpha", {{"dir", bare.string()}, {"default_branch", "main"}}}}},
        {"users", {{"ghu_person", {7}}}},
        {"codes", {{"code-1", "ghu_person"}, {"code-2", "ghu_person"}, {"code-3", "ghu_person"}}},
        {"install_id", 7},
        {"install_code", "code-1"},
        {"callback", "http://127.0.0.1:9/integrations/github/callback"},
    });
    auto key = jwt::ParseRSAPrivateKeyPEM(readAll(dir / "k.pem"));
    ASSERT_TRUE(key.has_value());
    app = std::make_shared<github::App>("Iv1.tools", *key, session.BaseURL());
    links = std::make_shared<github::Links>(db, app, "Iv1.tools", "shh", session.BaseURL());
    // Links reads its time from now, so a test can let a state expire by moving that field. The
    // store beside it keeps to the real clock.
    links->WithClock([this] { return now; });
    env = gateway::cel::NewEnvironment().value();
    keys = std::make_shared<passport::Keyring>(db, creds::NewSealer((dir / "keys").string(), nullptr, nullptr));
    store = std::make_shared<passport::Store>(db, keys, [] { return base::Time::Now(); });
    authz = std::make_shared<gateway::Authorizer>(db, env);
    // Authorizer and store each need the other, so both are built first and joined afterwards. The
    // store receives a plain pointer, which the fixture's authz keeps valid.
    authz->WithPassports(keys, store);
    store->WithRecorder(authz.get());
    broker = std::make_shared<github::Broker>(app);
    broker->WithLinks(links);
    broker->Watch(*store);
    tools = std::make_shared<github::Tools>(github::GateOf(authz), store, broker);
  }
  void TearDown() override {
    // dir is still empty when SetUp returned early for want of a database.
    if (!dir.empty()) fs::remove_all(dir);
    DBTest::TearDown();
  }

  // Follows the install page's redirect and hands its query to Finish.
  github::Links::Finished installThroughPage(const std::string& userID) {
    auto started = links->Start(ctx, "org1", userID);
    EXPECT_TRUE(started.has_value());
    if (!started) return {};
    // Redirects are left unfollowed so that the Location header, which carries the state, code and
    // installation id, can be read here.
    httpclient::Client http(httpclient::Options{.FollowRedirects = false});
    auto resp = http.Do(ctx, {.URL = started->InstallURL});
    EXPECT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Status, 302);
    auto q = queryOf(resp->Header.Get("Location"));
    EXPECT_EQ(q["state"], started->State);
    EXPECT_EQ(q["setup_action"], "install");
    // The server puts the configured install_code in the redirect, so a call of this helper uses
    // up "code-1", and later steps in a test need another code.
    return links->Finish(ctx, q["state"], q["code"], std::stoll(q["installation_id"]));
  }

  // Asks for a passport and approves it as its owner, u1, the same person the tests link, since a
  // token depends on that person's link. The agent is the one run sends, and the thirty minutes
  // outlast a test.
  domain::Passport approved(std::vector<std::string> scopes) {
    auto p = store->Ask(ctx, {.OrgID = "org1", .OwnerID = "u1", .AgentID = "agent1", .AgentName = "Ada",
                              .TaskTitle = "T", .Wants = {"work on Alpha"}, .Scopes = scopes, .Minutes = 30});
    EXPECT_TRUE(p.has_value()) << p.error().What();
    auto a = store->Approve(ctx, "org1", p->ID, "u1", {});
    EXPECT_TRUE(a.has_value()) << a.error().What();
    return a.value_or(domain::Passport{});
  }

  // Fixes the organisation, agent and run ids, so a test varies only the passport, the tool and
  // the arguments.
  std::pair<github::Result, std::optional<base::Error>> run(const domain::Passport& p, const std::string& tool,
                                                            json args) {
    return tools->Run(ctx, {.OrgID = "org1", .AgentID = "agent1", .PassportID = p.ID, .RunID = "r1",
                            .StepRunID = "sr1", .Tool = tool, .Args = std::move(args)});
  }

  // Ordered by seq, so back() is the newest entry. A failed query reads as an empty history.
  std::vector<domain::AuditEntry> history() {
    return db->Select<domain::AuditEntry>(ctx, "WHERE org_id = ? ORDER BY seq", {"org1"}).value_or(std::vector<domain::AuditEntry>{});
  }

  // Asks the repository directly instead of through the server, which gives the tests evidence
  // independent of what the tools report.
  std::string git(const std::string& args) { return sh("git --git-dir " + bare.string() + " " + args); }

  fs::path dir, bare;
  base::Time now = base::Time::Now();
  standins::Session session;
  std::shared_ptr<github::App> app;
  std::shared_ptr<github::Links> links;
  std::shared_ptr<gateway::cel::Environment> env;
  passport::KeyringPtr keys;
  passport::StorePtr store;
  std::shared_ptr<gateway::Authorizer> authz;
  std::shared_ptr<github::Broker> broker;
  std::shared_ptr<github::Tools> tools;
};

// The stages build on one another: the link made first is the one removed near the end, and each
// successful finish spends a code. "code-3" is offered with a used state and then with an expired
// one and still works in the race, which shows that a bad state is refused before the code is
// exchanged.
TEST_P(GitHubToolsTest, LinksThroughTheInstallPage) {
  if (!db) GTEST_SKIP();
  EXPECT_TRUE(links->Ready());
  EXPECT_FALSE(github::Links(db, app, "Iv1.tools", "", "").Ready());
  EXPECT_FALSE(links->Start(ctx, "org1", "").has_value());

  auto done = installThroughPage("u1");
  ASSERT_FALSE(done.Error) << done.Error->What();
  EXPECT_EQ(done.OrgID, "org1");
  // SetUp gives the installation three repositories, Alpha, Beta and Gamma, hence the 3 here and
  // in the stored row.
  EXPECT_EQ(github::ToJSON(done.Inst).dump().find("\"repos\":3") != std::string::npos, true)
      << github::ToJSON(done.Inst).dump();
  EXPECT_EQ(done.Inst.Account, "Octo");
  // A link is a settings row keyed by organisation, person and "gh_inst:" plus the installation
  // id, so one installation can be linked by several people.
  auto row = db->Get<domain::Setting>(ctx, {"org1", "u1", "gh_inst:7"});
  ASSERT_TRUE(row.has_value() && row->has_value());
  auto stored = json::parse((*row)->Value);
  EXPECT_EQ(stored["repos"], 3);
  EXPECT_EQ(stored["type"], "Organization");
  EXPECT_EQ(stored["selection"], "selected");
  // The counting token was revoked afterwards.
  for (const auto& t : session.Control("/state")["tokens"]) EXPECT_TRUE(t["revoked"].get<bool>()) << t.dump();
  EXPECT_TRUE(links->Linked(ctx, "org1", "u1", 7));
  EXPECT_FALSE(links->Linked(ctx, "org1", "", 7));
  EXPECT_EQ(links->List(ctx, "org1", "u1").size(), 1u);
  EXPECT_TRUE(links->List(ctx, "org1", "").empty());

  // A state works once; an old one never; a second callback at once fails too.
  auto s1 = links->Start(ctx, "org1", "u1");
  auto first = links->Finish(ctx, s1->State, "code-2", 7);
  EXPECT_FALSE(first.Error);
  // A fresh code is used on purpose, so that only the spent state can be the reason for refusal.
  auto again = links->Finish(ctx, s1->State, "code-3", 7);
  ASSERT_TRUE(again.Error);
  EXPECT_TRUE(base::Is(*again.Error, github::ErrBadState));
  auto s2 = links->Start(ctx, "org1", "u1");
  // A state lasts thirty minutes, and one minute more puts it past its end.
  now = now.Add(std::chrono::minutes(31));
  auto old = links->Finish(ctx, s2->State, "code-3", 7);
  ASSERT_TRUE(old.Error);
  EXPECT_TRUE(base::Is(*old.Error, github::ErrBadState));
  // The refusal also deletes the expired row, so nothing is left to try again.
  EXPECT_FALSE(db->Get<domain::Setting>(ctx, {"org1", "u1", "gh_state:" + s2->State}).value_or(std::nullopt));
  now = base::Time::Now();
  auto s3 = links->Start(ctx, "org1", "u1");
  auto racing = [&] { return links->Finish(ctx, s3->State, "code-3", 7); };
  auto fa = std::async(std::launch::async, racing);
  auto fb = std::async(std::launch::async, racing);
  auto ra = fa.get(), rb = fb.get();
  // Each success counts as 1, so the sum is 2 if both threads could claim the state and 0 if they
  // blocked each other.
  EXPECT_EQ(int(!ra.Error) + int(!rb.Error), 1) << "one state links once";

  // No code, and an installation beyond the person's listing.
  auto s4 = links->Start(ctx, "org1", "u1");
  auto noCode = links->Finish(ctx, s4->State, "", 7);
  ASSERT_TRUE(noCode.Error);
  EXPECT_TRUE(base::Is(*noCode.Error, github::ErrNotYours));
  // The text names the App setting that makes GitHub send a code with the install, so that whoever
  // runs the server knows what to switch on.
  EXPECT_TRUE(noCode.Error->What().find("\"Request user authorization (OAuth) during installation\"") !=
              std::string::npos);
  session.Control("/state");  // (codes are single-use in the stand-in)
  auto s5 = links->Start(ctx, "org1", "u1");
  auto s5r = links->Finish(ctx, s5->State, "nope", 7);
  // The state is good here and the code is not, so the failure comes from the exchange and carries
  // its own prefix.
  ASSERT_TRUE(s5r.Error);
  EXPECT_TRUE(s5r.Error->What().starts_with("github sign-in failed: ")) << s5r.Error->What();

  // Unlink: another person's link is refused, nobody's succeeds, one's own goes.
  auto u = links->Unlink(ctx, "org1", "u2", 7);
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(base::Is(u.error(), github::ErrNotOwner));
  // Removing a link that nobody holds counts as success, so an unlink can be repeated without an
  // error.
  EXPECT_TRUE(links->Unlink(ctx, "org1", "u2", 99).has_value());
  EXPECT_FALSE(links->Unlink(ctx, "org1", "", 7).has_value());
  EXPECT_TRUE(links->Unlink(ctx, "org1", "u1", 7).has_value());
  EXPECT_FALSE(links->Linked(ctx, "org1", "u1", 7));

  // Starts never finished are removed by a later start once past their half
  // hour, whoever starts; younger ones stay.
  auto stale = links->Start(ctx, "org1", "u1");
  auto young = links->Start(ctx, "org1", "u2");
  ASSERT_TRUE(stale && young);
  // The row itself is aged, by the database's own time, instead of moving now, because the removal
  // goes by updated_at.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE settings SET updated_at = ? WHERE key = ?",
                       {db->Now().Add(-std::chrono::minutes(31)), "gh_state:" + stale->State}));
  // A start by another person in another organisation does the removing, which shows the sweep is
  // not limited to the caller's own rows.
  ASSERT_TRUE(links->Start(ctx, "org2", "u3"));
  EXPECT_FALSE(db->Get<domain::Setting>(ctx, {"org1", "u1", "gh_state:" + stale->State}).value_or(std::nullopt));
  EXPECT_TRUE(db->Get<domain::Setting>(ctx, {"org1", "u2", "gh_state:" + young->State}).value_or(std::nullopt));
}

TEST_P(GitHubToolsTest, InstallationBeyondThePersonsListing) {
  if (!db) GTEST_SKIP();
  auto s = links->Start(ctx, "org1", "u1");
  // State and code are both valid, but installation 8 is not among those GitHub lists for this
  // person, so an id taken from the callback is not enough to link it.
  auto r = links->Finish(ctx, s->State, "code-1", 8);
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(base::Is(*r.Error, github::ErrNotYours));
  // The organisation is filled in on failure too, because the state has already told where the
  // install was started.
  EXPECT_EQ(r.OrgID, "org1");
}

// Where browsers reach the callback from anywhere, an install finishes only
// for the browser or the session that started it: an organisation-b person
// finishing an organisation-a member's state links nothing and leaves the
// state for its owner, who then links.
TEST_P(GitHubToolsTest, AnInstallFinishesOnlyForItsStarter) {
  if (!db) GTEST_SKIP();
  links->WithBrowserBinding(true);
  auto mine = links->Start(ctx, "org-a", "member");
  auto other = links->Start(ctx, "org-b", "person");
  // Both starts must exist, because the second one's binding and session are used against the
  // first one's state below.
  ASSERT_TRUE(mine && other);
  EXPECT_EQ(mine->Bind.size(), 32u);
  EXPECT_EQ(db->Get<domain::Setting>(ctx, {"org-a", "member", "gh_state:" + mine->State})
                .value_or(std::nullopt)->Value.find(mine->Bind), std::string::npos) << "the row keeps only a digest";
  struct Case {
    const char* who;
    // Says who is finishing: OrgID and UserID come from a signed-in session, Bind from the
    // browser. Either may be left out.
    github::Links::Finisher by;
  } refused[] = {
      {"the other organisation's person", {.OrgID = "org-b", .UserID = "person"}},
      {"the same user id in the other organisation", {.OrgID = "org-b", .UserID = "member"}},
      {"another member of the organisation", {.OrgID = "org-a", .UserID = "someone"}},
      {"a browser without the binding", {}},
      {"a browser with a made-up binding", {.Bind = std::string(32, 'a')}},
      {"a browser with another start's binding", {.Bind = other->Bind}},
      {"a session of another person with the right binding", {.OrgID = "org-b", .UserID = "person", .Bind = mine->Bind}},
  };
  for (const auto& c : refused) {
    // The same code is offered on every pass and still works for byBrowser afterwards, so the
    // starter is checked before the code is spent.
    auto r = links->Finish(ctx, mine->State, "code-1", 7, c.by);
    ASSERT_TRUE(r.Error) << c.who;
    EXPECT_TRUE(base::Is(*r.Error, github::ErrNotStarter)) << c.who << ": " << r.Error->What();
    EXPECT_TRUE(db->Get<domain::Setting>(ctx, {"org-a", "member", "gh_state:" + mine->State}).value_or(std::nullopt))
        << c.who << ": the state stays for its owner";
  }
  // The fallback of -1 makes a failed query fail the check instead of passing as zero links.
  EXPECT_EQ(db->Count<domain::Setting>(ctx, "WHERE key LIKE 'gh_inst:%'").value_or(-1), 0);
  // The starting browser links; so does the starting person's session.
  auto byBrowser = links->Finish(ctx, mine->State, "code-1", 7, {.Bind = mine->Bind});
  ASSERT_FALSE(byBrowser.Error) << byBrowser.Error->What();
  EXPECT_TRUE(links->Linked(ctx, "org-a", "member", 7));
  auto bySession = links->Finish(ctx, other->State, "code-2", 7, {.OrgID = "org-b", .UserID = "person"});
  ASSERT_FALSE(bySession.Error) << bySession.Error->What();
  EXPECT_TRUE(links->Linked(ctx, "org-b", "person", 7));
  // One row for each person, though both link installation 7.
  EXPECT_EQ(db->Count<domain::Setting>(ctx, "WHERE key LIKE 'gh_inst:%'").value_or(-1), 2);
  // Without browser binding (a local server) the callback finishes alone,
  // but a session still finishes only its own person's install.
  links->WithBrowserBinding(false);
  auto local = links->Start(ctx, "org-a", "member");
  auto swapped = links->Finish(ctx, local->State, "code-3", 7, {.OrgID = "org-b", .UserID = "person"});
  ASSERT_TRUE(swapped.Error);
  EXPECT_TRUE(base::Is(*swapped.Error, github::ErrNotStarter));
  // The same state and code succeed after the refusal just above, so the wrong session used up
  // neither.
  EXPECT_FALSE(links->Finish(ctx, local->State, "code-3", 7).Error);
}

TEST_P(GitHubToolsTest, EachToolOnARealRepository) {
  if (!db) GTEST_SKIP();
  ASSERT_FALSE(installThroughPage("u1").Error);
  // The review and comment scopes name #1 because the pull request opened further down is the
  // repository's first and gets that number.
  auto p = approved({"github.repo.read:Octo/Alpha", "github.code.search:Octo/Alpha",
                     "github.branch.create:Octo/Alpha@fenwy/*", "github.contents.write:Octo/Alpha@fenwy/*",
                     "github.issue.create:Octo/Alpha", "github.pr.create:Octo/Alpha", "github.pr.review:Octo/Alpha#1",
                     "github.issue.comment:Octo/Alpha#1"});
  std::string mainBefore = git("rev-parse main");

  auto [read, readErr] = run(p, "github.read_file", {{"repo", "Octo/Alpha"}, {"path", "README.md"}});
  ASSERT_FALSE(readErr) << readErr->What();
  EXPECT_EQ(read.Decision, "allow");
  EXPECT_EQ(read.Data["content"], "hello needle\n");
  EXPECT_TRUE(read.Untrusted);
  auto [bin, binErr] = run(p, "github.read_file", {{"repo", "Octo/Alpha"}, {"path", "bin.dat"}, {"ref", "main"}});
  ASSERT_FALSE(binErr);
  // The bytes FF and FE each become one U+FFFD, written EF BF BD in UTF-8. The literal is split
  // before "end" because "e" is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(bin.Data["content"], "ok\xEF\xBF\xBD\xEF\xBF\xBD" "end");
  EXPECT_TRUE(json::accept(bin.Data.dump()));

  auto [found, foundErr] = run(p, "github.search_code", {{"repo", "Octo/Alpha"}, {"query", "needle"}});
  ASSERT_FALSE(foundErr) << foundErr->What();
  ASSERT_EQ(found.Data.size(), 1u);
  EXPECT_EQ(found.Data[0]["path"], "README.md");
  EXPECT_TRUE(found.Untrusted);

  auto [branch, branchErr] = run(p, "github.create_branch", {{"repo", "Octo/Alpha"}, {"branch", "fenwy/x"}});
  ASSERT_FALSE(branchErr) << branchErr->What();
  // No "from" was given, so the tool had to look up the default branch and report the one it used.
  EXPECT_EQ(branch.Data["from"], "main");
  EXPECT_EQ(branch.Data["sha"], mainBefore);

  auto [c1, c1Err] = run(p, "github.commit_file", {{"repo", "Octo/Alpha"}, {"branch", "fenwy/x"}, {"path", "new/file.txt"},
                                                   {"content", "fresh\n"}, {"message", "add a file"}});
  ASSERT_FALSE(c1Err) << c1Err->What();
  auto [c2, c2Err] = run(p, "github.commit_file", {{"repo", "Octo/Alpha"}, {"branch", "fenwy/x"}, {"path", "README.md"},
                                                   {"content", "changed\n"}, {"message", "edit the readme"}});
  ASSERT_FALSE(c2Err) << c2Err->What();
  // The sha returned is that of the commit, not of the file, so it equals the tip of the branch.
  EXPECT_EQ(c2.Data["sha"], git("rev-parse fenwy/x"));
  EXPECT_EQ(git("log --format=%s fenwy/x"), "edit the readme\nadd a file\ninit");
  // The file ends in a newline, which sh strips from the output.
  EXPECT_EQ(git("show fenwy/x:README.md"), "changed");
  EXPECT_EQ(git("rev-parse main"), mainBefore) << "the default branch is unchanged";
  // The new file's PUT carried no "sha", the existing one's the branch's blob.
  std::vector<json> puts;
  // Only commit_file sends PUT, so these are the two commits in the order they were made.
  for (auto& r : session.Requests())
    if (r["method"] == "PUT") puts.push_back(r["body"]);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_FALSE(puts[0].contains("sha"));
  // The branch was cut from main and its first commit did not touch README.md, so the blob
  // replaced is still the one on main.
  EXPECT_EQ(puts[1]["sha"], git("rev-parse main:README.md"));

  auto [pr, prErr] = run(p, "github.open_pr", {{"repo", "Octo/Alpha"}, {"head", "fenwy/x"}, {"title", "T"}});
  ASSERT_FALSE(prErr) << prErr->What();
  EXPECT_EQ(pr.Data["number"], 1);
  // The call left "base" out, so the tool filled in the default branch.
  EXPECT_EQ(session.Control("/state")["pulls"][0]["base"], "main");

  // Has to follow github.open_pr, which created number 1; the comment after it goes to the same
  // number.
  auto [rv, rvErr] = run(p, "github.review_pr", {{"repo", "Octo/Alpha"}, {"number", 1}, {"event", "COMMENT"}, {"body", "b"}});
  ASSERT_FALSE(rvErr) << rvErr->What();
  auto [cm, cmErr] = run(p, "github.comment", {{"repo", "Octo/Alpha"}, {"number", 1}, {"body", "hi"}});
  ASSERT_FALSE(cmErr) << cmErr->What();
  auto [is, isErr] = run(p, "github.create_issue", {{"repo", "Octo/Alpha"}, {"title", "bug"}, {"body", "b"}});
  ASSERT_FALSE(isErr) << isErr->What();
  EXPECT_TRUE(is.Data.contains("html_url"));

  auto after = store->Get(ctx, "org1", p.ID);
  ASSERT_TRUE(after.has_value());
  // Ten calls have succeeded by now: two reads, a search, a branch, two commits, a pull request, a
  // review, a comment and an issue.
  EXPECT_EQ(after->UsedSteps, 10);
  bool sawDone = false;
  for (const auto& e : history())
    if (e.Reason == "done: github.contents.write:Octo/Alpha@fenwy/x") sawDone = true;
  EXPECT_TRUE(sawDone);
  // Ten calls shared one token, so it is kept for the passport and not requested anew each time.
  EXPECT_EQ(session.Control("/state")["tokens"].size(), 2u) << "one counting token and one for the passport";

  // A failure is recorded with its text and counts nothing.
  auto [dirRead, dirErr] = run(p, "github.read_file", {{"repo", "Octo/Alpha"}, {"path", "docs"}});
  ASSERT_TRUE(dirErr);
  EXPECT_EQ(dirRead.Decision, "deny");
  // "docs" is a directory, so the answer is an array and perform refuses it as not a file.
  EXPECT_TRUE(dirErr->What().starts_with("github: decode ")) << dirErr->What();
  EXPECT_EQ(history().back().Reason, "failed: " + dirErr->What());
  EXPECT_EQ(store->Get(ctx, "org1", p.ID)->UsedSteps, 10);

  // Refused before any request; no raw target ever held a dot segment.
  size_t before = session.Requests().size();
  for (auto [tool, args] : std::vector<std::pair<std::string, json>>{
           {"github.read_file", {{"repo", "Octo/.."}, {"path", "a"}}},
           {"github.read_file", {{"repo", "../x"}, {"path", "a"}}},
           {"github.read_file", {{"repo", "Octo/x?y"}, {"path", "a"}}},
           {"github.commit_file",
            {{"repo", "Octo/Alpha"}, {"branch", "fenwy/x"}, {"path", "../pulls/1/merge"}, {"content", "x"}, {"message", "m"}}},
           {"github.read_file", {{"repo", "Octo/Alpha"}, {"path", "a/../../b"}}},
           {"github.create_branch", {{"repo", "Octo/Alpha"}, {"branch", "fenwy/../main"}}},
           {"github.search_code", {{"repo", "Octo/Alpha"}, {"query", "x repo:o/other"}}},
           {"github.review_pr", {{"repo", "Octo/Alpha"}, {"number", 1}, {"event", "APPROVE"}}},
       }) {
    auto [r, err] = run(p, tool, args);
    ASSERT_TRUE(err) << tool << " " << args.dump();
    EXPECT_EQ(r.Decision, "deny");
    EXPECT_TRUE(base::Is(*err, github::ErrBadArgs)) << err->What();
  }
  // Equal counts show that the arguments were refused before a token was asked for or a path was
  // built.
  EXPECT_EQ(session.Requests().size(), before);
  for (const auto& t : session.Control("/targets")) {
    // The query is cut off first, since dots there do not change which resource is addressed.
    std::string path = t.get<std::string>().substr(0, t.get<std::string>().find('?'));
    EXPECT_EQ(path.find("/./"), std::string::npos) << path;
    EXPECT_EQ(path.find("/../"), std::string::npos) << path;
    EXPECT_FALSE(path.ends_with("/..") || path.ends_with("/.")) << path;
  }

  // Ending the passport revokes its token at GitHub.
  ASSERT_TRUE(store->Revoke(ctx, "org1", p.ID, "u1").has_value());
  // Covers both tokens: the counting one was revoked at linking, the passport's own by the line
  // above.
  for (const auto& t : session.Control("/state")["tokens"]) EXPECT_TRUE(t["revoked"].get<bool>()) << t.dump();
}

TEST_P(GitHubToolsTest, AskMakesNoRequestAndUnlinkedIsAdvised) {
  if (!db) GTEST_SKIP();
  // The passport approved below covers creating issues, so it is this rule alone that turns the
  // call into "ask".
  domain::PolicyRule rule{.ID = "r-ask", .OrgID = "org1", .Name = "issues need a person", .Priority = 1,
                          .CelExpr = R"(tool == "github.create_issue")", .Effect = "ask"};
  ASSERT_TRUE(db->Insert(ctx, rule).has_value());
  auto p = approved({"github.issue.create:Octo/Alpha", "github.repo.read:Octo/Alpha"});
  size_t before = session.Requests().size();
  auto [r, err] = run(p, "github.create_issue", {{"repo", "Octo/Alpha"}, {"title", "t"}});
  // Waiting for a person is a decision and not a failure, so the error stays empty.
  EXPECT_FALSE(err);
  EXPECT_EQ(r.Decision, "ask");
  EXPECT_EQ(session.Requests().size(), before);

  // Not linked: the token failure is recorded and returned.
  auto [u, uErr] = run(p, "github.read_file", {{"repo", "Octo/Alpha"}, {"path", "README.md"}});
  ASSERT_TRUE(uErr);
  // installThroughPage is not called in this test, so u1 has no link even though the server has an
  // installation for Octo.
  EXPECT_TRUE(base::Is(*uErr, github::ErrNotLinked));
  EXPECT_EQ(u.Decision, "deny");
  EXPECT_EQ(history().back().Reason, "failed: Fenwy Passport is installed there, but not connected for you");
}

TEST_P(GitHubToolsTest, AnswersAreCutAt8MiB) {
  if (!db) GTEST_SKIP();
  ASSERT_FALSE(installThroughPage("u1").Error);
  auto p = approved({"github.repo.read:Octo/Alpha", "github.contents.write:Octo/Alpha@fenwy/*",
                     "github.branch.create:Octo/Alpha@fenwy/*"});
  ASSERT_FALSE(run(p, "github.create_branch", {{"repo", "Octo/Alpha"}, {"branch", "fenwy/big"}}).second);
  // 6 MiB of text is 8 MiB and more as base64 in the answer.
  std::string big(6 * 1024 * 1024 + 16, 'a');
  auto [put, putErr] = run(p, "github.commit_file", {{"repo", "Octo/Alpha"}, {"branch", "fenwy/big"}, {"path", "big.txt"},
                                                     {"content", big}, {"message", "big"}});
  // Sending is not held to the limit, only the answer is. Encoded, the 6291472 bytes become
  // 8388632 characters, 24 more than the 8388608 of 8 MiB, before the rest of the JSON is counted.
  ASSERT_FALSE(putErr) << putErr->What();
  auto [small, smallErr] = run(p, "github.read_file", {{"repo", "Octo/Alpha"}, {"path", "README.md"}, {"ref", "fenwy/big"}});
  // A small file from the same branch still reads, so it is the size and not the branch that makes
  // the next read fail.
  EXPECT_FALSE(smallErr);
  auto [r, err] = run(p, "github.read_file", {{"repo", "Octo/Alpha"}, {"path", "big.txt"}, {"ref", "fenwy/big"}});
  ASSERT_TRUE(err);
  // An answer cut short is no longer valid JSON, so the failure shows up as a decode error naming
  // the request. The slash inside the ref is escaped as %2F, while those of the path stay.
  EXPECT_TRUE(err->What().starts_with("github: decode /repos/Octo/Alpha/contents/big.txt?ref=fenwy%2Fbig: "))
      << err->What();
  EXPECT_EQ(r.Decision, "deny");
}

// TEST_P only defines the tests; they run once the suite is instantiated with its parameters.
MURVO_DB_TEST_SUITE(GitHubToolsTest);

}  // namespace
