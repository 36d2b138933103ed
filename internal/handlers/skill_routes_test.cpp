#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "internal/handlers/skills.hpp"
#include "internal/skills/stage.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

// A completion scripted by the test: answers in turn, and what it was asked.
class ScriptedCompletion : public skills::Completion {
 public:
  // Mutable because CompleteJSON is const, yet has to take answers off the queue and record its
  // calls.
  mutable std::vector<std::string> answers;
  mutable std::vector<std::pair<std::string, std::string>> asked;
  bool enabled = true;
  base::Result<std::string> CompleteJSON(const base::Context&, const std::string& system, const std::string& user,
                                         const std::string&, const std::string&, const std::string&) const override {
    // Recorded before the queue is checked, so asked also counts calls that then fail for want of
    // an answer.
    asked.emplace_back(system, user);
    if (answers.empty()) return base::Fail(base::Error("smart-router returned 500: no answer"));
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  bool Enabled() const override { return enabled; }
};

// Each test gets its own app, store, scripted model and handler, all joined in SetUp.
class SkillRoutesTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database the rest of the setup is skipped, and store, handler and api stay null.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    store = std::make_shared<skills::Store>(db);
    model = std::make_shared<ScriptedCompletion>();
    handler = std::make_unique<SkillsHandler>(db, store);
    handler->WithCompletion(model);
    // Takes the place of real sign-in: each request acts as user "u1", and the X-Org header picks
    // the organisation, with "o1" when it is missing. The group must exist before RegisterRoutes,
    // which hangs the routes on it.
    api = std::make_unique<web::Router>(app.Group("/api/v1", {[](web::Ctx& c) {
      c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = c.Get("X-Org").empty() ? "o1" : c.Get("X-Org")});
      c.Locals("userID", std::string("u1"));
      c.Next();
    }}));
    handler->RegisterRoutes(*api);
  }
  std::pair<int, json> call(std::string method, std::string path, std::string body = "", std::string org = "o1") {
    auto res = app.Test({.Method = method, .Target = "/api/v1" + path, .Headers = {{"X-Org", org}}, .Body = body});
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so a test
    // fails on its own expectation and not on a parse error.
    return {res.Status, json::parse(res.Body, nullptr, false)};
  }
  // Looks only in organisation "o1"; a missing skill throws from value() and so fails the test.
  domain::Skill stored(const std::string& slug) { return store->Get(ctx, "o1", slug).value(); }
  std::vector<domain::SkillFile> files(const std::string& slug) { return store->Files(ctx, stored(slug).ID).value(); }
  // Inserts the row directly, so a test can own an agent in any organisation without going through
  // an agent route.
  std::string agent(std::string org = "o1") {
    domain::Agent a{.ID = base::NewUUID(), .OrgID = org, .Name = "Ada", .Role = "developer", .Status = "active"};
    EXPECT_TRUE(db->Insert(ctx, a));
    return a.ID;
  }

  web::App app;
  std::unique_ptr<web::Router> api;
  std::shared_ptr<skills::Store> store;
  std::shared_ptr<ScriptedCompletion> model;
  std::unique_ptr<SkillsHandler> handler;
};

// A description that passes the lint, for tests where the description is not what is being
// checked.
const std::string kDesc = "Fills in tax forms. Use when someone asks for a tax return.";

TEST_P(SkillRoutesTest, SaveCreatesAnAuthoredSkillAndChecksIt) {
  // No slug, body or files are sent: the slug must come from the name, and the missing body must
  // lead to a warning and not a refusal.
  auto [st, j] = call("POST", "/skills", json({{"name", "Tax Forms"}, {"description", kDesc}}).dump());
  ASSERT_EQ(st, 200) << j.dump();
  auto v = j["skill"];
  EXPECT_EQ(v["slug"], "tax-forms");
  EXPECT_EQ(v["trust"], "authored");
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["file_count"], 0);
  // Nothing has scanned the skill, so this is skillView's fallback for an empty recommendation,
  // and the gate asks for an override on that basis.
  EXPECT_EQ(v["scan"]["recommendation"], "NOT_SCANNED");
  EXPECT_EQ(v["scan"]["needs_override"], true);
  EXPECT_FALSE(v["scan"].contains("scanned_at"));
  // The body warning comes back with the saved skill.
  ASSERT_TRUE(j["findings"].is_array());
  EXPECT_EQ(j["findings"][0]["field"], "body");

  // Refusals: the lint's first error with all findings; nothing stored.
  struct Case {
    std::string body;
    std::string error;
  };
  // The cases stop at different steps. The first two have a slug, from the name or the body, and
  // are refused by the lint. "!!!" yields no slug and is refused before the lint, so its missing
  // description is not mentioned. The last two fail while the body is being decoded.
  for (const Case& c : std::vector<Case>{
           {json({{"name", "No Desc"}, {"description", ""}}).dump(),
            "A skill needs a description saying when to use it. It is the only part always in an agent's context, and "
            "it is how the agent decides to load this skill at all."},
           {json({{"slug", "no-name"}, {"description", kDesc}}).dump(),
            "A skill needs a name. It is what an agent calls load_skill with."},
           {json({{"name", "!!!"}}).dump(), "a skill needs a name"},
           {"[]", "invalid body"},
           {R"({"name":"x","files":"no"})", "invalid body"},
       }) {
    std::tie(st, j) = call("POST", "/skills", c.body);
    EXPECT_EQ(st, 400) << c.body;
    EXPECT_EQ(j["error"], c.error) << c.body;
  }
  // "no-desc" is the slug that the name "No Desc" would have been saved under.
  EXPECT_FALSE(store->Get(ctx, "o1", "no-desc"));
  EXPECT_FALSE(store->Get(ctx, "o1", "no-name"));
}

TEST_P(SkillRoutesTest, TheFilesFormKeepsAddsAndRefuses) {
  json base = {{"name", "Notes"}, {"description", kDesc}, {"body", "Write notes."}};
  json withFiles = base;
  // One file for each way a role is chosen: the scripts folder, the fallback to reference, the
  // assets folder, and an extension whose capitals must not matter.
  withFiles["files"] = {{{"path", "scripts/run.sh"}, {"content", "echo hi"}},
                        {{"path", "notes.txt"}, {"content", "n"}},
                        {{"path", "assets/logo.svg"}, {"content", "<svg/>"}},
                        {{"path", "lib/tool.PY"}, {"content", "print()"}}};
  auto [st, j] = call("POST", "/skills", withFiles.dump());
  ASSERT_EQ(st, 200) << j.dump();
  std::map<std::string, std::pair<std::string, int64_t>> roles;
  // Read from the store and not from the answer, because skillView does not show the mode.
  for (const auto& f : files("notes")) roles[f.Path] = {f.Role, f.Mode};
  EXPECT_EQ(roles["scripts/run.sh"], std::pair(std::string("script"), int64_t(0755)));
  EXPECT_EQ(roles["notes.txt"], std::pair(std::string("reference"), int64_t(0644)));
  EXPECT_EQ(roles["assets/logo.svg"].first, "asset");
  EXPECT_EQ(roles["lib/tool.PY"].first, "script");
  EXPECT_EQ(j["skill"]["file_details"].size(), 4u);
  // The files do have content; Save asks skillView not to report the total, so it shows 0.
  EXPECT_EQ(j["skill"]["bytes"], 0);

  // Without "files" everything stays; a kept file and a new one replace the rest.
  std::tie(st, j) = call("PUT", "/skills/notes", base.dump());
  ASSERT_EQ(st, 200);
  EXPECT_EQ(files("notes").size(), 4u);
  json keep = base;
  // "/notes.txt" loses its leading slash and so matches the stored "notes.txt". The other three
  // files are not mentioned and must go.
  keep["files"] = {{{"path", "/notes.txt"}, {"keep", true}}, {{"path", "b.md"}, {"content", "b"}}};
  std::tie(st, j) = call("PUT", "/skills/notes", keep.dump());
  ASSERT_EQ(st, 200) << j.dump();
  std::vector<std::string> paths;
  for (const auto& f : files("notes")) paths.push_back(f.Path);
  // The form sent notes.txt first, so this order is the store's and not the form's.
  EXPECT_EQ(paths, (std::vector<std::string>{"b.md", "notes.txt"}));
  json none = base;
  // An empty list, unlike the missing key tested above, removes the files.
  none["files"] = json::array();
  std::tie(st, j) = call("PUT", "/skills/notes", none.dump());
  EXPECT_TRUE(files("notes").empty());

  struct Case {
    json files;
    std::string error;
  };
  json many = json::array();
  // One more than the limit of 40, each with a path that would be refused by itself. Getting the
  // count message proves that the count is checked first.
  for (int i = 0; i < 41; i++) many.push_back({{"path", "../x"}});
  // The skill has no files left at this point, so "gone.txt" cannot be kept. 262145 is one byte
  // over the limit, and "a//b" collides with "a/b" only because paths are compared after cleaning.
  for (const Case& c : std::vector<Case>{
           {{{{"path", "../x"}}}, R"("../x" is not a path inside the skill)"},
           {{{{"path", "/../x"}}}, R"("/../x" is not a path inside the skill)"},
           {{{{"path", "  "}}}, "a file needs a path"},
           {{{{"path", "skill.md"}}}, "SKILL.md is the skill's instructions; edit those above"},
           {{{{"path", "a//b"}, {"content", "1"}}, {{"path", "a/b"}, {"content", "2"}}}, "a/b is listed twice"},
           {{{{"path", "gone.txt"}, {"keep", true}}}, "gone.txt is not in this skill to keep"},
           {{{{"path", "big.txt"}, {"content", std::string(262145, 'x')}}},
            "big.txt is over 256 KB; import large files from a repository instead"},
           {many, "a skill can hold at most 40 files here"},
       }) {
    json body = base;
    body["files"] = c.files;
    std::tie(st, j) = call("PUT", "/skills/notes", body.dump());
    EXPECT_EQ(st, 400) << c.error;
    EXPECT_EQ(j["error"], c.error);
  }
}

TEST_P(SkillRoutesTest, AnEditedImportedSkillStagesItsNewBody) {
  // The stored file carries a version key that the form has no field for, which shows whether an
  // edit keeps front matter it does not know about.
  skills::Draft d{.Slug = "pdf",
                  .Name = "pdf",
                  .Description = "Reads PDFs. Use when a PDF must be read.",
                  .Body = "Old body.",
                  .Trust = "imported",
                  .Source = "https://github.com/acme/tools",
                  .SourceRef = std::string(40, 'a'),
                  .SourceDir = "skills/pdf",
                  .Files = {{.Path = "SKILL.md", .Role = "body",
                             .Content = "---\nname: pdf\ndescription: Reads PDFs.\nversion: '2'\n---\nOld body.\n"}}};
  ASSERT_TRUE(store->Save(ctx, "o1", d));
  // No "files" key is sent, so the stored SKILL.md is carried over and then written again from the
  // new name, description and body.
  auto [st, j] = call("PUT", "/skills/pdf",
                      json({{"name", "pdf"}, {"description", "Reads PDFs well. Use when a PDF must be read."},
                            {"body", "New body."}}).dump());
  ASSERT_EQ(st, 200) << j.dump();
  auto s = stored("pdf");
  EXPECT_EQ(s.Body, "New body.");
  EXPECT_EQ(s.Source, "");  // a save drops where it came from
  EXPECT_EQ(s.SourceDir, "");
  // Trust is read from the stored skill, so an edit through the form does not make it "authored".
  EXPECT_EQ(s.Trust, "imported");
  auto fs = files("pdf");
  // The rewrite replaces the instruction file in place and must not add a second one.
  ASSERT_EQ(fs.size(), 1u);
  auto parsed = skills::ParseSKILL(fs[0].Content);
  EXPECT_EQ(parsed.Body, "New body.");
  EXPECT_EQ(parsed.Front.Description, "Reads PDFs well. Use when a PDF must be read.");
  EXPECT_EQ(parsed.Front.Version, "2");  // other keys stay

  // The random suffix keeps runs that share a temporary directory apart.
  auto ws = std::filesystem::temp_directory_path() / ("skws-" + base::RandomHex(6));
  std::filesystem::create_directories(ws);
  // Staging is what puts the files in front of an agent. The old text must be absent as well,
  // since a stale SKILL.md would show there even when the row's body is right.
  ASSERT_TRUE(skills::Stage(ctx, store.get(), ws.string(), {s}));
  std::ifstream in(ws / ".murvo/skills/pdf/SKILL.md");
  std::string staged((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(staged.find("New body."), std::string::npos);
  EXPECT_EQ(staged.find("Old body."), std::string::npos);
  std::filesystem::remove_all(ws);
}

TEST_P(SkillRoutesTest, ListSeedsReadDeleteAndEnable) {
  auto [st, j] = call("GET", "/skills");
  ASSERT_EQ(st, 200);
  // The organisation starts without skills, so the whole list comes from the seeding that List
  // does first.
  ASSERT_EQ(j["skills"].size(), skills::BuiltinFiles().size());
  for (const auto& v : j["skills"]) {
    // List gives skillView no files, so a count above 0 can only come from its separate size
    // query.
    EXPECT_GT(v["file_count"].get<int>(), 0);
    EXPECT_FALSE(v.contains("body"));
  }
  std::tie(st, j) = call("GET", "/skills/code-review");
  ASSERT_EQ(st, 200);
  EXPECT_TRUE(j["skill"].contains("body"));
  // The instruction file is in the path list although it is left out of the details.
  EXPECT_EQ(j["skill"]["files"][0], "SKILL.md");
  EXPECT_FALSE(j["skill"].contains("file_details"));  // the body file is not a detail
  std::tie(st, j) = call("GET", "/skills/code-review", "", "o2");
  EXPECT_EQ(st, 404);  // another organisation has its own copies, seeded by its own listing
  std::tie(st, j) = call("GET", "/skills/nope");
  EXPECT_EQ(st, 404);
  EXPECT_EQ(j["error"], "no such skill");

  std::tie(st, j) = call("DELETE", "/skills/code-review");
  EXPECT_EQ(j, json({{"removed", "code-review"}}));
  // The second delete finds nothing, which shows that the first really removed the row.
  std::tie(st, j) = call("DELETE", "/skills/code-review");
  EXPECT_EQ(st, 404);
  std::tie(st, j) = call("GET", "/skills");
  bool back = false;
  // The listing seeds the deleted built-in again, and it comes back switched on.
  for (const auto& v : j["skills"]) back = back || (v["slug"] == "code-review" && v["enabled"] == true);
  EXPECT_TRUE(back);

  // An imported, unscanned skill needs an override to be switched on.
  ASSERT_TRUE(store->Save(ctx, "o1", {.Slug = "ext", .Name = "ext", .Description = kDesc, .Trust = "imported"}));
  // Leaving out "override" counts as false, so the request is well formed and is held back by the
  // gate with a 409, not a 400.
  std::tie(st, j) = call("POST", "/skills/ext/enabled", R"({"enabled":true})");
  EXPECT_EQ(st, 409);
  EXPECT_EQ(j["needs_override"], true);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("this skill needs a deliberate override to enable: Not scanned."));
  std::tie(st, j) = call("POST", "/skills/ext/enabled", R"({"enabled":true,"override":true})");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j, json({{"slug", "ext"}, {"enabled", true}}));
  // The user comes from the fixture's middleware, by way of the handler's call to GetUserID.
  EXPECT_EQ(stored("ext").EnabledBy, "u1");
  std::tie(st, j) = call("POST", "/skills/nope/enabled", R"({"enabled":false})");
  EXPECT_EQ(st, 404);
  // A string is not accepted for a boolean, and this is found before the store is asked.
  std::tie(st, j) = call("POST", "/skills/ext/enabled", R"({"enabled":"yes"})");
  EXPECT_EQ(st, 400);
}

TEST_P(SkillRoutesTest, AgentSkillsAndTheLint) {
  const std::string mine = agent(), theirs = agent("o2");
  // The agent exists but belongs to "o2", while the call is made as "o1"; the answer must not
  // differ from that for an unknown agent.
  auto [st, j] = call("GET", "/agents/" + theirs + "/skills");
  EXPECT_EQ(st, 404);
  EXPECT_EQ(j["error"], "agent not found");
  std::tie(st, j) = call("GET", "/agents/" + mine + "/skills");
  // An agent without skills gives an empty array, whereas empty findings are null.
  EXPECT_EQ(j, json({{"skills", json::array()}}));
  call("GET", "/skills");  // seeds
  std::tie(st, j) = call("PUT", "/agents/" + mine + "/skills", R"({"skills":["tech-docs","code-review"]})");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["skills"].size(), 2u);
  // An unknown slug is a fault in the request body and gives 400; the 404 is kept for the agent in
  // the path.
  std::tie(st, j) = call("PUT", "/agents/" + mine + "/skills", R"({"skills":["nope"]})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "no such skill");
  // The missing key reads as an empty list and detaches the two skills set above.
  std::tie(st, j) = call("PUT", "/agents/" + mine + "/skills", "{}");
  EXPECT_EQ(j, json({{"skills", json::array()}}));

  std::tie(st, j) = call("POST", "/skills/lint",
                         json({{"name", "tidy-notes"}, {"description", "Tidies notes; use when notes are messy ok"},
                               {"body", "Sort the notes."}}).dump());
  // A draft with nothing to report gives null findings, not an empty list.
  EXPECT_EQ(j, json({{"findings", nullptr}, {"blocking", false}}));
  // An empty object is a valid request, so the lint runs on empty fields and reports its findings
  // with status 200.
  std::tie(st, j) = call("POST", "/skills/lint", "{}");
  EXPECT_EQ(j["blocking"], true);
  EXPECT_EQ(j["findings"].size(), 3u);
  std::tie(st, j) = call("POST", "/skills/lint", "nope");
  EXPECT_EQ(st, 400);
}

TEST_P(SkillRoutesTest, WithoutAStoreOnlyTheLintAnswers) {
  // Both the database and the store are null, so a handler that reached for either before its
  // availability check would crash here.
  SkillsHandler bare(nullptr, nullptr);
  web::App other;
  auto r = other.Group("/api/v1");
  bare.RegisterRoutes(r);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/skills"}, {"POST", "/skills/import"}, {"GET", "/skills/x/rehearse"},
           {"POST", "/tasks/t/distill"}, {"GET", "/agents/a/skills"}, {"DELETE", "/skills/x/adapt"}}) {
    // None of these skills, tasks or agents exist. A 503 and not a 404 shows that availability is
    // checked before any lookup.
    auto res = other.Test({.Method = method, .Target = "/api/v1" + path, .Body = "{}"});
    EXPECT_EQ(res.Status, 503) << path;
    EXPECT_EQ(json::parse(res.Body)["error"], "skills are not available on this server");
  }
  auto res = other.Test({.Method = "POST", .Target = "/api/v1/skills/lint", .Body = "{}"});
  EXPECT_EQ(res.Status, 200);
}

TEST_P(SkillRoutesTest, AdaptApplyRevertAndRehearse) {
  // The length makes the limit easy to read: half of 1000 is 500, so an answer of 499 is refused
  // and one of 500 passes.
  const std::string body(1000, 'b');
  ASSERT_TRUE(store->Save(ctx, "o1", {.Slug = "long", .Name = "long", .Description = kDesc, .Body = body,
                                      .Requirements = {"docker"}, .Source = "https://example.org/x"}));
  // Half the body, rounded down, is the least an adaptation may keep.
  model->answers = {json({{"body", std::string(499, 'a')}}).dump(), json({{"body", std::string(500, 'a')}}).dump()};
  auto [st, j] = call("POST", "/skills/long/adapt");
  EXPECT_EQ(st, 502);
  EXPECT_EQ(j["error"],
            "the model returned 499 characters for a 1000-character skill, which is a rewrite rather than an "
            "adaptation; the skill is unchanged");
  ASSERT_EQ(model->asked.size(), 1u);
  EXPECT_EQ(model->asked[0].first, skills::AdaptPrompt());
  // Pins the user prompt to the letter: slug or name, purpose and source first, then a rule and
  // the whole body.
  EXPECT_EQ(model->asked[0].second,
            "Skill: long\nWhat it is for: " + kDesc + "\nImported from: https://example.org/x\n\n---\n\n" + body);
  // Uses the second scripted answer, of exactly 500 characters. The skill's body is one long line,
  // so the diff is one removal and one addition.
  std::tie(st, j) = call("POST", "/skills/long/adapt");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["adaptation"]["unchanged"], false);
  // The scripted answer has no "changes" key, and that is allowed; a value of the wrong type,
  // tried next, is not.
  EXPECT_TRUE(j["adaptation"]["changes"].is_null());
  EXPECT_EQ(j["diff"], json::parse(R"([{"kind":"removed","text":")" + body + R"("},{"kind":"added","text":")" +
                                   std::string(500, 'a') + R"("}])"));
  model->answers = {R"({"body":"x","changes":"not a list"})"};
  std::tie(st, j) = call("POST", "/skills/long/adapt");
  EXPECT_EQ(st, 502);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("the model's answer was not an adaptation: ")) << j.dump();
  model->answers = {"not json"};
  std::tie(st, j) = call("POST", "/skills/long/adapt");
  EXPECT_EQ(st, 502);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("the model's answer was not an adaptation: "));

  std::tie(st, j) = call("PUT", "/skills/long/adapt", R"({"body":"  "})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "an adaptation cannot be empty");
  // Refused although an adaptation was produced above, which shows that POST only proposes one and
  // that PUT is what stores it.
  std::tie(st, j) = call("DELETE", "/skills/long/adapt");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "this skill has not been adapted");
  // Seven characters replace a thousand here, so the half-length limit applies to the model's
  // answers and not to a body sent by the user.
  std::tie(st, j) = call("PUT", "/skills/long/adapt", R"({"body":"adapted"})");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j["skill"]["body"], "adapted");
  EXPECT_EQ(j["skill"]["adapted"], true);
  std::tie(st, j) = call("DELETE", "/skills/long/adapt");
  // The body from before the adaptation must come back whole.
  EXPECT_EQ(j["skill"]["body"], body);

  // Rehearsal: no stored files gives one instruction file; the class brings the requirements warning.
  std::tie(st, j) = call("GET", "/skills/long/rehearse?class=base");
  ASSERT_EQ(st, 200);
  auto r = j["rehearsal"];
  ASSERT_EQ(r["files"].size(), 1u);
  // With a single file, its size must equal the total that would be loaded.
  EXPECT_EQ(r["files"][0], json({{"path", "SKILL.md"}, {"role", "body"}, {"call", "load_skill(name: \"long\")"},
                                 {"bytes", r["loaded_bytes"]}}));
  bool warned = false;
  // The skill requires docker. Rehearsing it with class "base" brings a finding on that field, and
  // the same rehearsal without a class, just below, does not.
  for (const auto& f : r["findings"]) warned = warned || f["field"] == "requirements";
  EXPECT_TRUE(warned);
  std::tie(st, j) = call("GET", "/skills/long/rehearse");
  for (const auto& f : j["rehearsal"]["findings"]) EXPECT_NE(f["field"], "requirements");

  ASSERT_TRUE(store->Save(ctx, "o1", {.Slug = "blank", .Name = "blank", .Description = kDesc, .Body = "  "}));
  // Taken before the call, to show that a skill with a blank body is refused without asking the
  // model.
  const size_t before = model->asked.size();
  std::tie(st, j) = call("POST", "/skills/blank/adapt");
  EXPECT_EQ(st, 502);
  EXPECT_EQ(j["error"], "this skill has no body to adapt");
  EXPECT_EQ(model->asked.size(), before);
  model->enabled = false;
  // The slug does not exist either, so a 503 shows that the model is checked before the skill is
  // looked up.
  std::tie(st, j) = call("POST", "/skills/nope/adapt");
  EXPECT_EQ(st, 503);
  EXPECT_EQ(j["error"], "no model is configured to adapt a skill");
}

TEST_P(SkillRoutesTest, DistillFromATask) {
  // The brief is longer than the prompt takes: of its 5000 characters, 4000 reach the model,
  // followed by an ellipsis.
  domain::Task t{.ID = base::NewUUID(), .OrgID = "o1", .Title = "Fix login flow", .Brief = std::string(5000, 'x')};
  ASSERT_TRUE(db->Insert(ctx, t));
  auto [st, j] = call("POST", "/tasks/" + t.ID + "/distill");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "this task has no finished steps to learn from yet");
  std::tie(st, j) = call("POST", "/tasks/" + t.ID + "/distill", "", "o2");
  EXPECT_EQ(st, 404);
  // The summary alone is enough to make the task usable. No finished step is added, which is why
  // step_count is still 0 below.
  domain::TaskSummary sum{.ID = base::NewUUID(), .TaskID = t.ID, .RunID = "r", .Body = "It went well."};
  ASSERT_TRUE(db->Insert(ctx, sum));
  // The name gives no slug, so the draft's slug must come from the task title. The padding around
  // the other texts shows that they are trimmed.
  model->answers = {R"({"name":"!!!","description":" Fixes logins. ","body":" Do it. "})"};
  std::tie(st, j) = call("POST", "/tasks/" + t.ID + "/distill");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["draft"], json({{"slug", "fix-login-flow"}, {"name", "!!!"}, {"description", "Fixes logins."},
                              {"body", "Do it."}}));
  EXPECT_EQ(j["step_count"], 0);
  EXPECT_EQ(j["from_task"], "Fix login flow");
  // Index 0 is the successful call, so the two refused requests before it did not reach the model.
  EXPECT_EQ(model->asked[0].first, skills::DistillPrompt());
  EXPECT_EQ(model->asked[0].second, "# What was asked for: Fix login flow\n\n" + std::string(4000, 'x') +
                                        "…\n\n## How it went\n\nIt went well.");
  // A missing description is held against the model's answer and gives 502, since the caller's
  // request was in order.
  model->answers = {R"({"name":"ok name","body":"b"})"};
  std::tie(st, j) = call("POST", "/tasks/" + t.ID + "/distill");
  EXPECT_EQ(st, 502);
  EXPECT_EQ(j["error"], "the model wrote no description, and a skill without one is never chosen");
}

// The router client against the model-router and key-service stand-ins: the
// system prompts arrive as written, before the prompt clock line, and every
// key minted for a call is revoked after it.
TEST_P(SkillRoutesTest, AuthoringThroughTheRouter) {
  // Real HTTP clients talk to these sessions, so this test covers the request format and key
  // handling that the scripted completion skips.
  auto routerSession = standins::ModelRouter().NewSession();
  auto keys = standins::KeyService().NewSession({{"internal_token", "svc"}});
  auto rc = router::NewClient(routerSession.BaseURL(), "", "", nullptr);
  rc->WithKeySource(router::NewQuendelKeySource(quendel::NewClient(keys.BaseURL(), "svc")));
  // Takes the place of the scripted completion that SetUp installed, so the answers below come
  // from the router session.
  handler->WithModel(rc);
  ASSERT_TRUE(store->Save(ctx, "o1", {.Slug = "s", .Name = "s", .Description = kDesc, .Body = "Use the `Bash` tool."}));
  domain::Task t{.ID = base::NewUUID(), .OrgID = "o1", .Title = "Ship it"};
  ASSERT_TRUE(db->Insert(ctx, t));
  domain::TaskSummary summary{.ID = base::NewUUID(), .TaskID = t.ID, .Body = "done"};
  ASSERT_TRUE(db->Insert(ctx, summary));
  // Replies are used in order: the first adapt, the second adapt, which must fail on text that is
  // not JSON, and the distillation.
  routerSession.Script(json::array({{{"content", R"({"body":"Use the `shell` tool.","changes":["Bash to shell"]})"}},
                                    {{"content", "not json at all"}},
                                    {{"content", R"({"name":"ship-it","description":"Ships. Use when shipping.","body":"b"})"}}}));
  auto [st, j] = call("POST", "/skills/s/adapt");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["adaptation"]["adapted"], "Use the `shell` tool.");
  EXPECT_EQ(j["adaptation"]["changes"], json({"Bash to shell"}));
  std::tie(st, j) = call("POST", "/skills/s/adapt");
  EXPECT_EQ(st, 502);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("the model's answer was not an adaptation: ")) << j.dump();
  std::tie(st, j) = call("POST", "/tasks/" + t.ID + "/distill");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["draft"]["slug"], "ship-it");
  auto requests = routerSession.Requests();
  // Three calls made three requests, so the unreadable answer was not retried.
  ASSERT_EQ(requests.size(), 3u);
  // The system prompt is the first message of each request.
  auto system = [&](int i) { return requests[i]["body"]["messages"][0]["content"].get<std::string>(); };
  EXPECT_TRUE(system(0).starts_with(skills::AdaptPrompt() + "\n")) << system(0);
  EXPECT_TRUE(system(2).starts_with(skills::DistillPrompt() + "\n")) << system(2);
  // The 1 stands for the newline after the prompt; anything longer means that more text follows
  // it.
  EXPECT_GT(system(0).size(), skills::AdaptPrompt().size() + 1);  // the clock line follows
  // No key is left live, although one of the three calls ended in an error.
  EXPECT_TRUE(keys.Keys()["live"].empty());
}

TEST(SkillDiff, Examples) {
  // A changed line appears as its removal followed by its addition, between the lines that stayed
  // the same.
  auto d = skills::Diff("a\nb\nc", "a\nx\nc");
  EXPECT_EQ(skills::DiffJSON(d), json::parse(R"([{"kind":"same","text":"a"},{"kind":"removed","text":"b"},
    {"kind":"added","text":"x"},{"kind":"same","text":"c"}])"));
  // An empty text counts as one empty line, so it shows up as a removed "" and not as nothing.
  EXPECT_EQ(skills::DiffJSON(skills::Diff("", "x")),
            json::parse(R"([{"kind":"removed","text":""},{"kind":"added","text":"x"}])"));
  EXPECT_EQ(skills::DiffJSON(skills::Diff("a\nb", "a\nb")),
            json::parse(R"([{"kind":"same","text":"a"},{"kind":"same","text":"b"}])"));
}

// TEST_P cases run only when their suite is instantiated with parameters; SkillDiff is a plain
// TEST and does not depend on this.
MURVO_DB_TEST_SUITE(SkillRoutesTest);

}  // namespace
}  // namespace murvo::handlers
