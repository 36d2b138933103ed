/*
 * Drives the settings handler through an in-process web app and checks status, JSON answer and
 * stored rows together. The fixture supplies a migrated settings table and a temporary folder, so
 * paths that must exist really do. Each database case builds its app with AppFor and most send
 * requests through Call; driveRootFor is called directly. A last plain test runs the handler with
 * no database at all.
 */
#include "internal/handlers/settings.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/domain/frame_records.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace fs = std::filesystem;

namespace murvo::handlers {
namespace {

using nlohmann::json;

// Holds what one case needs: the temporary folder, the handler and the helpers for sending
// requests.
class SettingsTest : public orm::testdb::DBTest {
 protected:
  // The base set-up runs first because it provides db. Returning early here does not stop the test
  // body, which is why each database case begins with its own skip when db is null.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&domain::Setting::Schema()}));
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/murvo-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // dir_ stays empty when SetUp stopped before making the folder, and then there is nothing to
  // remove.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    DBTest::TearDown();
  }

  // An app whose sign-in stand-in makes every caller a member of org.
  std::unique_ptr<web::App> AppFor(std::shared_ptr<orm::DB> database, std::string org) {
    auto app = std::make_unique<web::App>();
    auto api = app->Group("/api/v1", {[org](web::Ctx& c) {
                            c.Locals("claims", middleware::Claims{.UserID = "u-1", .OrgID = org});
                            c.Locals("userID", std::string("u-1"));
                            c.Next();
                          }});
    // The routes hold a bare pointer to the handler, so the fixture keeps it alive. A second
    // AppFor call replaces handler_ and destroys the earlier one; after that, requests may go only
    // to the newest app.
    handler_ = std::make_unique<SettingsHandler>(std::move(database));
    handler_->RegisterRoutes(api);
    return app;
  }

  // Returns the status and the parsed body. A body that is not JSON comes back as a discarded
  // value instead of throwing out of the test.
  std::pair<int, json> Call(web::App& app, const std::string& method, const std::string& body = "") {
    auto res = app.Test({.Method = method,
                         .Target = "/api/v1/settings",
                         .Headers = {{"Content-Type", "application/json"}},
                         .Body = body});
    return {res.Status, json::parse(res.Body, nullptr, false)};
  }

  std::string dir_;
  std::unique_ptr<SettingsHandler> handler_;
};

TEST_P(SettingsTest, PutRefusesWhatIsNotAnExistingFolder) {
  if (!db) GTEST_SKIP();
  auto app = AppFor(db, "org-1");
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // first request. It gives a path that exists without being a folder.
  std::ofstream(dir_ + "/file.txt") << "x";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"drive_root": "relative/path"})", 400, "the folder must be an absolute path"},
      {R"({"drive_root": "~/Drives"})", 400, "the folder must be an absolute path"},
      {R"({"drive_root": ")" + dir_ + R"(/file.txt"})", 400, "that folder does not exist"},
      {R"({"drive_root": ")" + dir_ + R"(/missing"})", 400, "that folder does not exist"},
      // A NUL would end the path for the folder check ("/tmp") while the
      // whole text is stored; no control character is taken.
      {R"({"drive_root": "/tmp\u0000/../../etc"})", 400, "the folder path must not contain control characters"},
      {R"({"drive_root": "/tmp\u001b[2J"})", 400, "the folder path must not contain control characters"},
      {R"({"drive_root": "/tmp/a\nb"})", 400, "the folder path must not contain control characters"},
      {R"({"drive_root": "/tmp\u007f"})", 400, "the folder path must not contain control characters"},
      {R"({"drive_root": "/tmp\u0085"})", 400, "the folder path must not contain control characters"},
      {R"({"drive_root": "rel\u0000"})", 400, "the folder path must not contain control characters"},
      {R"({})", 400, "drive_root is required"},
      {R"({"drive_root": null})", 400, "drive_root is required"},
      {R"({"drive_root": 42})", 400, "invalid body"},
      {R"(not json)", 400, "invalid body"},
      {R"(["/tmp"])", 400, "invalid body"},
      {"", 400, "invalid body"},
  };
  // The request body is printed with a failure, since all cases share these two expectations.
  for (const auto& c : cases) {
    auto [status, body] = Call(*app, "PUT", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(body.value("error", ""), c.error) << c.body;
  }
  // No refused body may leave a row behind. A failed count becomes -1, so it cannot pass for zero.
  EXPECT_EQ(db->Count<domain::Setting>(ctx).value_or(-1), 0);
}

TEST_P(SettingsTest, PutStoresTheTrimmedFolderAndGetAnswersIt) {
  if (!db) GTEST_SKIP();
  auto app = AppFor(db, "org-1");
  auto [s0, unset] = Call(*app, "GET");
  EXPECT_EQ(s0, 200);
  EXPECT_EQ(unset, (json{{"drive_root", ""}, {"configured", false}}));

  // The blanks and the tab around the path are trimmed before storing, and the unknown key "other"
  // is ignored rather than refused.
  auto [s1, put] = Call(*app, "PUT", json{{"drive_root", "  " + dir_ + "\t"}, {"other", 1}}.dump());
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(put, (json{{"drive_root", dir_}, {"configured", true}}));
  auto [s2, got] = Call(*app, "GET");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(got, (json{{"drive_root", dir_}, {"configured", true}}));
  EXPECT_EQ(driveRootFor(db.get(), "org-1"), dir_);

  // Saving again replaces the one organisation-wide row.
  fs::create_directory(dir_ + "/second");
  // The new folder is created first, because the handler refuses a path that does not exist.
  EXPECT_EQ(Call(*app, "PUT", json{{"drive_root", dir_ + "/second"}}.dump()).first, 200);
  EXPECT_EQ(db->Count<domain::Setting>(ctx).value_or(-1), 1);
  // The key is organisation, user and setting name; the empty middle part is the organisation-wide
  // row.
  auto row = db->Get<domain::Setting>(ctx, {"org-1", "", "drive_root"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Value, dir_ + "/second");

  // An empty root is stored too: drives go back to the default location,
  // while the setting still counts as configured.
  auto [s3, cleared] = Call(*app, "PUT", R"({"drive_root": "   "})");
  EXPECT_EQ(s3, 200);
  EXPECT_EQ(cleared, (json{{"drive_root", ""}, {"configured", true}}));
  EXPECT_EQ(Call(*app, "GET").second, (json{{"drive_root", ""}, {"configured", true}}));
  EXPECT_EQ(driveRootFor(db.get(), "org-1"), "");

  // Other organisations see nothing of it.
  auto other = AppFor(db, "org-2");
  EXPECT_EQ(Call(*other, "GET").second, (json{{"drive_root", ""}, {"configured", false}}));
}

// The per-user row is inserted first, so a read by insertion order would give the wrong row. The
// query sorts by user id, and "" comes before "u-9".
TEST_P(SettingsTest, DriveRootForPrefersTheOrganisationWideRow) {
  if (!db) GTEST_SKIP();
  domain::Setting perUser{.OrgID = "org-1", .UserID = "u-9", .Key = "drive_root", .Value = "/per/user"};
  domain::Setting orgWide{.OrgID = "org-1", .UserID = "", .Key = "drive_root", .Value = " /org/wide "};
  domain::Setting otherKey{.OrgID = "org-1", .UserID = "", .Key = "voice:u-1", .Value = "x"};
  ASSERT_TRUE(db->Insert(ctx, perUser));
  // With no organisation-wide row yet, the per-user value is used.
  EXPECT_EQ(driveRootFor(db.get(), "org-1"), "/per/user");
  ASSERT_TRUE(db->Insert(ctx, orgWide));
  ASSERT_TRUE(db->Insert(ctx, otherKey));
  // The stored " /org/wide " comes back trimmed, and the row under another key has no effect.
  EXPECT_EQ(driveRootFor(db.get(), "org-1"), "/org/wide");
  EXPECT_EQ(driveRootFor(db.get(), "org-2"), "");
  EXPECT_EQ(driveRootFor(nullptr, "org-1"), "");
}

TEST(Settings, WithoutADatabase) {
  web::App app;
  SettingsHandler h(nullptr);
  auto api = app.Group("/api/v1", {[](web::Ctx& c) {
                         // Only the organisation is set, since neither settings handler reads the
                         // user id.
                         c.Locals("claims", middleware::Claims{.OrgID = "org-1"});
                         c.Next();
                       }});
  h.RegisterRoutes(api);
  auto get = app.Test({.Method = "GET", .Target = "/api/v1/settings"});
  EXPECT_EQ(get.Status, 200);
  EXPECT_EQ(json::parse(get.Body), (json{{"drive_root", ""}, {"configured", false}}));
  // An empty root needs no existing folder, so the request passes validation and the 500 comes
  // from the missing database.
  auto put = app.Test({.Method = "PUT", .Target = "/api/v1/settings", .Body = R"({"drive_root": ""})"});
  EXPECT_EQ(put.Status, 500);
  EXPECT_EQ(json::parse(put.Body), (json{{"error", "failed to save"}}));
}

// TEST_P cases run only for an instantiated suite, which is done here; the plain TEST above does
// not depend on it.
MURVO_DB_TEST_SUITE(SettingsTest);

}  // namespace
}  // namespace murvo::handlers
