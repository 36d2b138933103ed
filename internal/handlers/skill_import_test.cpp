#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "internal/handlers/skills.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/git_fixture.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

// A scanner of this test: it records every request and answers the
// recommendation set, so the routes' use of it can be seen.
struct RecordingScanner : skills::Scanner {
  // Its size is the number of real scans, so a verdict served from a cache shows as an unchanged
  // count.
  std::vector<skills::ScanRequest> scanned;
  std::string recommendation = "SAFE";
  // Verdicts are cached per scanner version, so a test changes this to force a new scan. An empty
  // version makes the scanner unavailable.
  std::string version = "1.4.0";
  bool Available(const base::Context&) override { return !version.empty(); }
  std::string Version(const base::Context&) override { return version; }
  base::Result<skills::Report> Scan(const base::Context&, const skills::ScanRequest& req) override {
    scanned.push_back(req);
    // The field n is the count after this request, 1 for the first scan, so the reports of two
    // scans differ even when the recommendation is the same.
    return skills::ParseReport(json({{"risk_assessment", {{"score", 12}, {"severity", "LOW"},
                                                          {"recommendation", recommendation}}},
                                     {"n", scanned.size()}}).dump());
  }
};

// Builds a SKILL.md with front matter. An empty desc leaves the description line out altogether,
// which is how a test gets a skill that cannot be imported without a description from the caller.
std::string skillMD(const std::string& name, const std::string& desc, const std::string& body = "Body.") {
  return "---\nname: " + name + "\n" + (desc.empty() ? "" : "description: " + desc + "\n") + "---\n" + body + "\n";
}

// Fixture for the repository routes. A test fills repo, commits, calls open() with the scanners it
// wants, then uses call(). The store and the session outlast a second open(), so a test can change
// scanners while keeping its skills.
class SkillImportTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database the rest stays unset.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    store = std::make_shared<skills::Store>(db);
    scanner = std::make_shared<RecordingScanner>();
  }
  // Builds a new handler and app around the given scanners. The default is no scanner at all; the
  // fixture's own recording scanner takes part only when it is passed in.
  void open(std::shared_ptr<skills::Scanner> withScanner = nullptr, std::shared_ptr<skills::Forwarder> cloud = nullptr) {
    // The session is made on the first call only, so addresses stored with a skill still match
    // after a later open().
    if (session.ID().empty()) {
      session = standins::GitHubHost().NewSession({{"repos", {{"acme/tools", {{"dir", repo.gitDir()}}}}}});
    }
    const std::string b = session.BaseURL();
    roots = {.API = b, .Raw = b + "/raw", .Web = b + "/web"};
    handler = std::make_unique<SkillsHandler>(db, store, roots);
    handler->WithScanners(withScanner, std::move(cloud));
    app = std::make_unique<web::App>();
    // Takes the place of sign-in: every request is user u1 in organisation o1, which is why the
    // tests look in the store under o1.
    auto api = app->Group("/api/v1", {[](web::Ctx& c) {
                            c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = "o1"});
                            c.Locals("userID", std::string("u1"));
                            c.Next();
                          }});
    handler->RegisterRoutes(api);
  }
  // Sends a JSON body, an empty object by default, and returns status and answer. With exceptions
  // switched off, an answer that is not JSON comes back as a discarded value and does not throw.
  std::pair<int, json> call(std::string method, std::string path, json body = json::object()) {
    auto res = app->Test({.Method = method, .Target = "/api/v1" + path, .Body = body.dump()});
    return {res.Status, json::parse(res.Body, nullptr, false)};
  }
  std::string url(std::string rest = "acme/tools") { return roots.Web + "/" + rest; }

  testsupport::GitFixture repo;
  standins::Session session;
  skills::GitHubAddresses roots;
  std::shared_ptr<skills::Store> store;
  std::shared_ptr<RecordingScanner> scanner;
  // Declared before app, so app and the routes that use the handler are destroyed first.
  std::unique_ptr<SkillsHandler> handler;
  std::unique_ptr<web::App> app;
};

// Covers the listing of several skills, the optional fields, and each of the three failures
// readRepoSkills can answer.
TEST_P(SkillImportTest, PreviewListsWithoutStoring) {
  repo.write("skills/alpha/SKILL.md", skillMD("alpha", "Alpha work. Use when alpha."));
  repo.write("skills/beta/SKILL.md", skillMD("beta", "Beta work. Use when beta."));
  repo.write("skills/beta/scripts/run.sh", "echo");
  repo.write("skills/gamma/SKILL.md", skillMD("gamma", "Gamma work. Use when gamma."));
  // Makes beta reachable by a second path. It must still be listed once, with the extra path in
  // also_at, so three skills are expected below and not four.
  repo.link("beta", "skills/beta");
  const std::string sha = repo.commit();
  // Stored beforehand so that exists is true for beta alone, and so that the count of one
  // afterwards shows that preview saved nothing.
  ASSERT_TRUE(store->Save(ctx, "o1", {.Slug = "beta", .Name = "beta", .Description = "mine"}));
  open(scanner);
  auto [st, j] = call("POST", "/skills/preview", {{"url", url()}});
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["repo"], "acme/tools");
  EXPECT_EQ(j["sha"], sha);
  EXPECT_EQ(j["license"], "MIT");
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["can_scan"], true);
  ASSERT_EQ(j["skills"].size(), 3u);
  EXPECT_EQ(j["skills"][0]["dir"], "skills/alpha");
  EXPECT_EQ(j["skills"][0]["exists"], false);
  EXPECT_FALSE(j["skills"][0].contains("also_at"));
  json beta = j["skills"][1];
  EXPECT_EQ(beta["exists"], true);
  EXPECT_EQ(beta["also_at"], json({"beta"}));
  EXPECT_EQ(beta["scripts"], 1);
  // SKILL.md and scripts/run.sh.
  EXPECT_EQ(beta["file_count"], 2);
  EXPECT_EQ(store->List(ctx, "o1")->size(), 1u);
  EXPECT_TRUE(scanner->scanned.empty());

  // With neither a scanner nor a forwarder the listing still works; only can_scan changes.
  open(nullptr);
  std::tie(st, j) = call("POST", "/skills/preview", {{"url", url()}});
  EXPECT_EQ(j["can_scan"], false);
  const std::string other = "https://gitlab.com/acme/tools";
  std::tie(st, j) = call("POST", "/skills/preview", {{"url", other}});
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "not a GitHub repository URL: \"" + other + "\"");
  std::tie(st, j) = call("POST", "/skills/preview", {{"url", url("acme/missing")}});
  EXPECT_EQ(st, 502);
  EXPECT_EQ(j["error"], "not found on GitHub, or not public");
  // The address narrows the search to the docs folder. The repository has three skills, but none
  // there, so the answer is 404.
  std::tie(st, j) = call("POST", "/skills/preview", {{"url", url("acme/tools/tree/main/docs")}});
  EXPECT_EQ(st, 404);
}

// Follows one import from an ambiguous request to a stored and vetted skill, then imports again to
// show replacement, the verdict cache and the case without a scanner.
TEST_P(SkillImportTest, ImportChoosesDescribesStoresAndVets) {
  // No description here, so a first import has to ask for one.
  repo.write("skills/pdf/SKILL.md", skillMD("pdf", "", "Read the PDF."));
  // 20 << 20 is 20,971,520 bytes, big enough for the asset to be deferred and counted in
  // deferred_assets.
  repo.write("skills/pdf/assets/big.bin", std::string(20 << 20, 'b'));
  repo.write("skills/other/SKILL.md", skillMD("other", "Other work. Use when other."));
  const std::string sha = repo.commit();
  open(scanner);
  auto [st, j] = call("POST", "/skills/import", {{"url", url()}});
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "this repository holds several skills; say which one to import");
  // The second slug differs from a real one only by a trailing space, which must not match.
  for (std::string slug : {"nope", "pdf "}) {
    std::tie(st, j) = call("POST", "/skills/import", {{"url", url()}, {"slug", slug}});
    EXPECT_EQ(st, 404);
    EXPECT_EQ(j["error"], "that repository has no skill called " + slug);
  }
  std::tie(st, j) = call("POST", "/skills/import", {{"url", url()}, {"slug", "pdf"}});
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["needs_description"], true);
  // The refusal comes before the save, so nothing is left behind.
  EXPECT_FALSE(store->Get(ctx, "o1", "pdf"));

  std::tie(st, j) =
      call("POST", "/skills/import", {{"url", url()}, {"slug", "pdf"}, {"description", " Turns PDFs into text "}});
  ASSERT_EQ(st, 201) << j.dump();
  EXPECT_EQ(j["deferred_assets"], 1);
  EXPECT_FALSE(j.contains("scan_error"));
  auto v = j["skill"];
  EXPECT_EQ(v["description"], "Turns PDFs into text");
  EXPECT_EQ(v["trust"], "imported");
  EXPECT_EQ(v["enabled"], false);
  EXPECT_EQ(v["source"], url());
  EXPECT_EQ(v["source_ref"], sha);
  EXPECT_EQ(v["body"], "Read the PDF.");
  EXPECT_EQ(v["scan"]["recommendation"], "SAFE");
  // Neither file of the bundle counts: the instruction text is held as the skill's body and the
  // big asset is deferred.
  EXPECT_EQ(v["file_count"], 0);
  // Vetted by reference: the repository and its commit, no files.
  ASSERT_EQ(scanner->scanned.size(), 1u);
  EXPECT_EQ(scanner->scanned[0].Source, url());
  EXPECT_EQ(scanner->scanned[0].Ref, sha);
  EXPECT_TRUE(scanner->scanned[0].Files.empty());
  EXPECT_EQ(scanner->scanned[0].Digest.size(), 64u);
  auto s = store->Get(ctx, "o1", "pdf").value();
  EXPECT_EQ(s.SourceDir, "skills/pdf");
  // The digest kept with the skill is the one the scanner was given, and a later rescan sends it
  // again.
  EXPECT_EQ(s.ScanDigest, scanner->scanned[0].Digest);

  // The same slug again: one skill, switched off again, its description from the front matter replaced.
  ASSERT_TRUE(store->SetEnabled(ctx, "o1", "pdf", "u1", true, false));
  std::tie(st, j) = call("POST", "/skills/import",
                         {{"url", url()}, {"slug", "other"}, {"description", "Mine now."}, {"llm", true}});
  ASSERT_EQ(st, 201);
  EXPECT_EQ(j["skill"]["description"], "Mine now.");
  EXPECT_TRUE(scanner->scanned.back().LLM);
  // The same bundle at the same scanner version: the cached verdict, no scan.
  std::tie(st, j) = call("POST", "/skills/import", {{"url", url()}, {"slug", "pdf"}, {"description", "Again."}});
  ASSERT_EQ(st, 201);
  // One scan for pdf and one for other; this third import adds none. Its description differs from
  // the first import's, so a description given by the caller does not change the digest.
  EXPECT_EQ(scanner->scanned.size(), 2u);
  // It was enabled above, so importing again must have switched it off.
  EXPECT_EQ(store->Get(ctx, "o1", "pdf")->Enabled, false);
  // Three successful imports, but only two slugs.
  EXPECT_EQ(store->List(ctx, "o1")->size(), 2u);

  // Without any scanner the import stands, unscanned, and says why; the
  // same with the forwarder of a server that has no worker.
  class noWorker : public skills::Forwarder {
   public:
    base::Result<std::pair<int, std::string>> Forward(const base::Context&, const std::string&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      const std::string&) override {
      return base::Fail(base::Error("cloud is not connected for this organization"));
    }
  };
  // The first case has no cloud scanner at all, the second has one whose forwarder refuses each
  // call. Both must end in the same message.
  for (auto fwd : {std::shared_ptr<skills::Forwarder>(), std::shared_ptr<skills::Forwarder>(new noWorker)}) {
    open(nullptr, fwd);
    std::tie(st, j) = call("POST", "/skills/import", {{"url", url()}, {"slug", "other"}});
    ASSERT_EQ(st, 201);
    // This skill had a verdict from its earlier import; saving it again clears that, so an old
    // SAFE does not stand for newly imported content.
    EXPECT_EQ(j["skill"]["scan"]["recommendation"], "NOT_SCANNED");
    EXPECT_EQ(j["scan_error"],
              "no scanner available: skills cannot be vetted on this machine, and the cloud is not connected");
  }
}

// Rescans one authored and one imported skill, since they reach the scanner in different ways,
// then checks both for updates.
TEST_P(SkillImportTest, RescanAndUpdateCheck) {
  repo.write(".claude/skills/review/SKILL.md", skillMD("review", "Reviews. Use when reviewing."));
  repo.write(".claude/skills/review/notes.md", "notes");
  repo.commit();
  open(scanner);
  // No slug is needed, because the repository holds a single skill.
  auto [st, j] = call("POST", "/skills/import", {{"url", url()}});
  ASSERT_EQ(st, 201) << j.dump();

  // An authored skill is rescanned by its files, with a rendered instruction file.
  ASSERT_TRUE(store->Save(ctx, "o1", {.Slug = "mine", .Name = "Mine", .Description = "Mine. Use when mine.",
                                      .Body = "Do mine.", .Files = {{.Path = "ref.md", .Role = "reference",
                                                                     .Content = "r"}}}));
  // Differs from the verdict so far, so the answer below can only come from a new scan.
  scanner->recommendation = "CAUTION";
  std::tie(st, j) = call("POST", "/skills/mine/scan");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["skill"]["scan"]["recommendation"], "CAUTION");
  // Rescan answers with the view without the body, unlike import.
  EXPECT_FALSE(j["skill"].contains("body"));
  // Refers into the scanner's vector, so it must not be used after the next scan, which may move
  // the elements.
  const auto& req = scanner->scanned.back();
  EXPECT_TRUE(req.Source.empty());
  // The stored ref.md, then the SKILL.md rendered from the skill's name, description and body; the
  // rendered one comes last.
  ASSERT_EQ(req.Files.size(), 2u);
  EXPECT_EQ(req.Files[1].Path, "SKILL.md");
  EXPECT_EQ(skills::ParseSKILL(req.Files[1].Content).Body, "Do mine.");
  // An imported one names its repository's tree at the commit (a new
  // scanner version passes the cached verdict by).
  scanner->version = "1.5.0";
  std::tie(st, j) = call("POST", "/skills/review/scan", {{"llm", true}});
  ASSERT_EQ(st, 200);
  EXPECT_EQ(scanner->scanned.back().Source, url());
  EXPECT_EQ(scanner->scanned.back().Ref, store->Get(ctx, "o1", "review")->SourceRef);
  std::tie(st, j) = call("POST", "/skills/nope/scan");
  EXPECT_EQ(st, 404);
  // With no scanner the rescan fails with 503, and the verdict recorded before must survive.
  open(nullptr);
  std::tie(st, j) = call("POST", "/skills/mine/scan");
  EXPECT_EQ(st, 503);
  EXPECT_EQ(store->Get(ctx, "o1", "mine")->ScanRecommendation, "CAUTION");

  std::tie(st, j) = call("GET", "/skills/mine/update");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "this skill did not come from a repository");
  // The repository has not changed since the import. The app now has no scanner, which an update
  // check does not need.
  std::tie(st, j) = call("GET", "/skills/review/update");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["update"]["available"], false);
  // The folder it came from, under another skill root, is the one compared.
  repo.write(".claude/skills/review/notes.md", "longer notes");
  // Changed in the same commit but outside the skill's folder, so it must not turn up in changed.
  repo.write("skills/unrelated/x.md", "x");
  repo.commit();
  std::tie(st, j) = call("GET", "/skills/review/update");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j["update"]["available"], true);
  EXPECT_EQ(j["update"]["changed"], json({"notes.md"}));
}

// A verdict that cannot be recorded leaves the import standing, unscanned,
// and is logged with the skill: here the skill's row is renamed while it is
// being scanned, so the verdict's update finds no row.
TEST_P(SkillImportTest, AVerdictThatCannotBeRecordedIsLogged) {
  repo.write("skills/pdf/SKILL.md", skillMD("pdf", "Turns PDFs into text. Use when reading PDFs."));
  repo.commit();
  // Import saves the skill, scans it, then records the verdict by slug. Renaming the row inside
  // Scan lands exactly between the save and the recording.
  struct renamingScanner : RecordingScanner {
    std::shared_ptr<orm::DB> db;
    base::Result<skills::Report> Scan(const base::Context& ctx, const skills::ScanRequest& req) override {
      EXPECT_TRUE(db->Exec(ctx, "UPDATE skills SET slug = ? WHERE slug = ?", {std::string("moved"), std::string("pdf")}));
      // The report itself is good, so the scan counts as a success and only the recording fails.
      return RecordingScanner::Scan(ctx, req);
    }
  };
  auto renaming = std::make_shared<renamingScanner>();
  renaming->db = db;
  std::vector<std::string> lines;
  std::mutex mu;
  // Serves as both writers of the logger, so the line is caught whichever one it goes to. The lock
  // guards lines here and in the search below.
  auto keep = [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
    return true;
  };
  auto log = logger::NewWithWriters({"info", "console"}, keep, keep);
  ASSERT_TRUE(log);
  open(renaming);
  // Must follow open(), which replaces the handler.
  handler->WithLogger(*log);
  auto [st, j] = call("POST", "/skills/import", {{"url", url()}});
  ASSERT_EQ(st, 201) << j.dump();
  // scan_error is for a scan that failed; a verdict that could not be stored shows only in the
  // log.
  EXPECT_FALSE(j.contains("scan_error"));
  auto moved = store->Get(ctx, "o1", "moved");
  ASSERT_TRUE(moved);
  // The stored value is empty for a skill without a verdict; NOT_SCANNED appears only in the view
  // sent to clients.
  EXPECT_EQ(moved->ScanRecommendation, "");
  std::lock_guard g(mu);
  // Message, skill and organisation must stand in one line. The skill is named pdf, the slug at
  // import, although the row is called moved by now.
  auto hit = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("scan verdict not recorded") != std::string::npos && l.find("\"pdf\"") != std::string::npos &&
           l.find("\"o1\"") != std::string::npos;
  });
  EXPECT_NE(hit, lines.end());
}

// Fixture for the service that receives scan requests and runs them on its own scanner. No claims
// are set up, as these routes are called here without a signed-in user.
class ScanServiceTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    scanner = std::make_shared<RecordingScanner>();
    handler = std::make_unique<ScanHandler>(scanner, db);
    auto api = app.Group("/api/v1");
    handler->RegisterRoutes(api);
  }
  // Returns the raw response, because the tests need the cache header and the exact body.
  web::TestResponse post(const json& body) {
    return app.Test({.Method = "POST", .Target = "/api/v1/skills/scan", .Body = body.dump()});
  }
  web::App app;
  std::shared_ptr<RecordingScanner> scanner;
  std::unique_ptr<ScanHandler> handler;
};

// Checks what the service refuses, which key it files a verdict under, and when a repeated request
// is served from the cache.
TEST_P(ScanServiceTest, KeysByWhatItScannedAndRefusesOddTargets) {
  auto res = app.Test({.Method = "GET", .Target = "/api/v1/skills/scan/version"});
  EXPECT_EQ(json::parse(res.Body), json({{"version", "1.4.0"}}));
  // A digest alone names no content, so there is nothing to scan.
  res = post({{"digest", "d"}});
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(json::parse(res.Body)["error"], "nothing to scan");
  res = app.Test({.Method = "POST", .Target = "/api/v1/skills/scan", .Body = "[1"});
  EXPECT_EQ(json::parse(res.Body)["error"], "invalid scan request");

  // Sources that start with a dash, name another host or carry a tree path, and refs that start
  // with a dash, contain a ".." step or have an option after a space.
  for (json bad : {json{{"source", "-v"}}, json{{"source", "--help"}},
                   json{{"source", "https://internal.example/acme/tools"}},
                   json{{"source", "https://github.com/acme/tools/tree/main"}},
                   json{{"source", "https://github.com/acme/tools"}, {"ref", "-x"}},
                   json{{"source", "https://github.com/acme/tools"}, {"ref", "a/../b"}},
                   json{{"source", "https://github.com/acme/tools"}, {"ref", "main --output=/x"}}}) {
    res = post(bad);
    EXPECT_EQ(res.Status, 400) << bad.dump();
    EXPECT_EQ(json::parse(res.Body)["error"], "invalid scan request") << bad.dump();
  }
  // All of the requests above were turned down before reaching the scanner.
  EXPECT_TRUE(scanner->scanned.empty());

  // Organisation A sends a clean bundle under B's digest: nothing is kept under B's digest.
  const std::string bDigest(64, 'b');
  json clean = {{"digest", bDigest}, {"files", {{{"Path", "SKILL.md"}, {"Role", "body"}, {"Content", "clean"}}}}};
  res = post(clean);
  ASSERT_EQ(res.Status, 200);
  // The first request has no cache header, so it was really scanned.
  EXPECT_FALSE(!res.Header("X-Scan-Cache").empty());
  skills::DBCache cache(db);
  // The digest in a request is only the sender's claim, so a verdict must not be found under it.
  EXPECT_FALSE(cache.Lookup(ctx, bDigest, "1.4.0"));
  auto req = skills::ParseScanRequest(clean.dump()).value();
  EXPECT_TRUE(cache.Lookup(ctx, scanKey(req), "1.4.0"));
  skills::ScanRequest plain{.Files = {{.Path = "SKILL.md", .Content = "clean"}}};
  // The plain request has no digest and no role, yet gives the same key, so neither of them is
  // part of it.
  EXPECT_EQ(scanKey(req), scanKey(plain));
  // The same bundle again, whatever digest it names: from the cache.
  auto again = post({{"digest", "whatever"}, {"files", clean["files"]}});
  EXPECT_EQ(again.Header("X-Scan-Cache"), "hit");
  // The recording scanner numbers its reports, so an equal body means the stored report was
  // returned.
  EXPECT_EQ(again.Body, res.Body);
  EXPECT_EQ(scanner->scanned.size(), 1u);

  // By reference: a commit id is a key, a branch is not.
  json atCommit = {{"source", "https://github.com/acme/tools"}, {"ref", std::string(40, 'c')}};
  post(atCommit);
  EXPECT_EQ(post(atCommit).Header("X-Scan-Cache"), "hit");
  json atBranch = {{"source", "https://github.com/acme/tools"}, {"ref", "release/1.x"}};
  post(atBranch);
  // A branch can move to other content, so its verdict is not reused and the second request is
  // scanned again.
  EXPECT_FALSE(!post(atBranch).Header("X-Scan-Cache").empty());
  // One scan by files, one for the commit and two for the branch.
  EXPECT_EQ(scanner->scanned.size(), 4u);
  EXPECT_EQ(scanner->scanned.back().Ref, "release/1.x");

  // Without a scanner the routes are still registered and answer 503, so a caller can tell this
  // from an unknown path.
  ScanHandler none(nullptr, db);
  web::App other;
  auto r = other.Group("/api/v1");
  none.RegisterRoutes(r);
  for (auto [m, p] : {std::pair{"GET", "/api/v1/skills/scan/version"}, std::pair{"POST", "/api/v1/skills/scan"}}) {
    auto out = other.Test({.Method = m, .Target = p, .Body = "{}"});
    EXPECT_EQ(out.Status, 503);
    EXPECT_EQ(json::parse(out.Body)["error"], "no scanner on this server");
  }
}

// Tests written with TEST_P run only once their suite is instantiated, so a new fixture in this
// style needs a line here too.
MURVO_DB_TEST_SUITE(SkillImportTest);
MURVO_DB_TEST_SUITE(ScanServiceTest);

}  // namespace
}  // namespace murvo::handlers
