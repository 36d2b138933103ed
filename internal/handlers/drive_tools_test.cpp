/*
 * Runs an agent's three drive tools (list, read and save) against a migrated database and a
 * temporary directory, comparing the text each one answers. The fixture stores one agent without a
 * drive; the first call that needs the drive makes its row and folder and notes its id on the
 * agent. Tests call the tools with JSON arguments, and also write files, links and a pipe straight
 * into the drive folder to set up what the tools must show or refuse. Successful saves are
 * collected in a vector handed to the tools. Each test skips when the fixture has no database.
 */
#include "internal/handlers/drive_tools.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/domain/frame_records.hpp"
#include "internal/drive/drive.hpp"
#include "internal/handlers/settings.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace fs = std::filesystem;

namespace murvo::handlers {
namespace {

using nlohmann::json;

class DriveToolsTest : public orm::testdb::DBTest {
 protected:
  // The base set-up has to run first, because it provides db. Without a database this returns
  // early and leaves dir empty, which TearDown checks for.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&domain::Agent::Schema(), &domain::Drive::Schema(), &domain::Setting::Schema()}));
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/murvo-drivetools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // No drive id is set, so the first agentDrive call has to make the drive. The name comes back
    // in the expected drive name and slug, and the ids in later lookups.
    agent = domain::Agent{.ID = "a-1", .OrgID = "o-1", .Name = "Ada", .Role = "writer", .Status = "active"};
    ASSERT_TRUE(db->Insert(ctx, agent));
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
    DBTest::TearDown();
  }
  // The data directory is a child of dir, so a test can put other folders beside it that share the
  // clean-up yet lie outside the drive.
  DriveToolDeps Deps() { return {db.get(), dir + "/data"}; }
  // Arguments pass through dump(), so a tool sees JSON text and parses it itself. An unknown name
  // gives "no tool", which fails the caller's comparison.
  std::string Run(std::vector<managerTool>& tools, const std::string& name, const json& args) {
    for (auto& t : tools)
      if (t.def.Function.Name == name) return t.run(ctx, args.dump()).Text;
    return "no tool";
  }
  // Works on a copy because agentDrive writes the drive's id into the agent it is given. The
  // failure is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  std::string Folder() {
    domain::Agent a = agent;
    auto d = agentDrive(ctx, Deps(), a);
    EXPECT_TRUE(d) << d.error().What();
    return d ? d->second : "";
  }
  std::string dir;
  domain::Agent agent;
};

// The cases run in order against one drive, so the last finds the file the first one made and is
// answered with "Updated" where the first got "Saved".
TEST_P(DriveToolsTest, SavesCleanedPathsAndRefusesWithTheirTexts) {
  if (!db) GTEST_SKIP();
  std::vector<SavedFile> saved;
  auto tools = driveTools(Deps(), agent, &saved);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].def.Function.Name, "list_files");
  EXPECT_EQ(tools[1].def.Function.Name, "read_file");
  EXPECT_EQ(tools[2].def.Function.Name, "save_file");
  EXPECT_EQ(json(tools[2].def)["function"]["parameters"]["required"], (json{"path", "content"}));

  // Exactly the limit, 2097152 bytes, is still accepted; one byte more is refused.
  const std::string big(maxSavedFileBytes, 'x');
  struct Case {
    std::string path, content, want;
  };
  const std::string cannot = " files can't be written as text; save it as .md, .html or .csv instead";
  const Case cases[] = {
      {"/reports/q3.md", "q3", "Saved reports/q3.md in your drive (2 bytes)."},
      {"a\\b.md", "ab", "Saved a/b.md in your drive (2 bytes)."},
      {" ./c//d.csv ", "1,2", "Saved c/d.csv in your drive (3 bytes)."},
      {"Report.MD", "r", "Saved Report.MD in your drive (1 bytes)."},
      {"../x.md", "x", "not saved: the path must stay inside your drive"},
      {"a/../b.md", "x", "not saved: the path must stay inside your drive"},
      {"notes", "x", "not saved: " + cannot},
      {"page.docx", "x", "not saved: .docx" + cannot},
      {"  /  ", "x", "not saved: a path is needed"},
      {"big.txt", big, "Saved big.txt in your drive (2097152 bytes)."},
      {"bigger.txt", big + "x", "not saved: the file is over 2 MB"},
      {"reports/q3.md", "again", "Updated reports/q3.md in your drive (5 bytes)."},
  };
  for (const auto& c : cases) {
    // Only the beginning of the answer is compared, so text a tool adds after it does not matter
    // here.
    std::string got = Run(tools, "save_file", {{"path", c.path}, {"content", c.content}});
    EXPECT_TRUE(got.starts_with(c.want)) << c.path << " -> " << got;
  }
  // Six of the twelve cases succeed and a refusal leaves no record. Index 0 is therefore the first
  // save of reports/q3.md and index 5 the one that replaced it, with the last field true.
  ASSERT_EQ(saved.size(), 6u);
  std::string driveID = saved[0].DriveID;
  EXPECT_FALSE(driveID.empty());
  EXPECT_EQ(saved[0], (SavedFile{driveID, "reports/q3.md", 2, false}));
  EXPECT_EQ(saved[5], (SavedFile{driveID, "reports/q3.md", 5, true}));
  std::string folder = Folder();
  std::ifstream in(folder + "/reports/q3.md");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "again");
  // No file with the suffix ".saving" may stay behind beside the finished one.
  EXPECT_FALSE(fs::exists(folder + "/reports/q3.md.saving"));
  // Called directly because Run can only produce valid JSON. Arguments that do not parse get the
  // same answer as an empty path.
  EXPECT_EQ(tools[2].run(ctx, "not json").Text, "not saved: a path is needed");
  // Invalid UTF-8 cannot come through JSON arguments; the save refuses it all the same.
  auto bad = saveDriveFile(folder, "bad.txt", "a\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "the content is not valid text");
}

// The files are planted directly in the folder, so the read tool also meets things the save tool
// refuses to write or cannot create.
TEST_P(DriveToolsTest, ReadsTextBeneathTheDriveWithoutWaiting) {
  if (!db) GTEST_SKIP();
  std::vector<SavedFile> saved;
  auto tools = driveTools(Deps(), agent, &saved);
  std::string folder = Folder();
  // Parent folders are made first, since ofstream does not create them, and binary mode keeps the
  // bytes unchanged.
  auto put = [&](const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(folder + "/" + rel).parent_path());
    std::ofstream(folder + "/" + rel, std::ios::binary) << content;
  };
  // 60000 characters of three bytes each, 180000 bytes. The file comes back whole, so the 60000
  // limit counts characters and not bytes; long.md is one character over and gets cut.
  std::string euro;
  for (int i = 0; i < 60000; i++) euro += "€";
  put("long.md", std::string(60001, 'l'));
  put("euro.md", euro);
  put("bin.txt", "\xff\xfe");
  put("ok.md", "fine");
  fs::create_directories(dir + "/outside");
  std::ofstream(dir + "/outside/secret.txt") << "server secret";
  // The first two links lead out of the drive, one to a file and one to a folder, and must be
  // refused. The third is relative, stays inside and is followed.
  fs::create_symlink(dir + "/outside/secret.txt", folder + "/link.txt");
  fs::create_symlink(dir + "/outside", folder + "/escape");
  fs::create_symlink("ok.md", folder + "/inner.md");
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // The tool must answer as if no file were there.
  ASSERT_EQ(::mkfifo((folder + "/pipe.md").c_str(), 0644), 0);
  {
    int fd = ::open((folder + "/huge.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);  // 1 GiB, sparse
    ::close(fd);
  }
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"long.md", std::string(60000, 'l') + "\n[Only the first 60000 characters are shown.]"},
      {"euro.md", euro},
      {"bin.txt", "bin.txt is not a text file"},
      {"/ok.md", "fine"},
      {"inner.md", "fine"},
      {"missing.md", "no file at missing.md; list_files shows what is there"},
      {"link.txt", "path is outside the drive"},
      {"escape/secret.txt", "path is outside the drive"},
      {"../outside/secret.txt", "the path must stay inside your drive"},
      {"pipe.md", "no file at pipe.md; list_files shows what is there"},
      {"reports", "no file at reports; list_files shows what is there"},
      {"", "a path is needed"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(tools, "read_file", {{"path", c.path}}), c.want) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;
  }
  auto start = std::chrono::steady_clock::now();
  std::string huge = Run(tools, "read_file", {{"path", "huge.txt"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The hole in the sparse file reads as zero bytes, which are valid UTF-8, so it counts as text.
  // Only the first 60000 characters come back, within the time bound.
  EXPECT_EQ(huge, std::string(60000, '\0') + "\n[Only the first 60000 characters are shown.]");

  // Saving through a planted link writes nothing outside.
  EXPECT_EQ(Run(tools, "save_file", {{"path", "escape/x.md"}, {"content", "pwned"}}),
            "not saved: path is outside the drive");
  // Saving over a link replaces the link, never what it points to.
  EXPECT_EQ(Run(tools, "save_file", {{"path", "link.txt"}, {"content", "mine"}}).rfind("Updated link.txt", 0), 0u);
  std::ifstream secret(dir + "/outside/secret.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(secret)), {}), "server secret");
  EXPECT_FALSE(fs::exists(dir + "/outside/x.md"));
}

TEST_P(DriveToolsTest, ListsVisibleFilesUpTo200Lines) {
  if (!db) GTEST_SKIP();
  std::vector<SavedFile> saved;
  auto tools = driveTools(Deps(), agent, &saved);
  EXPECT_EQ(Run(tools, "list_files", json::object()), "Your drive is empty.");
  std::string folder = Folder();
  fs::create_directories(folder + "/.murvo");
  std::ofstream(folder + "/.murvo/run.json") << "{}";
  std::ofstream(folder + "/.hidden") << "x";
  fs::create_directories(folder + "/.git/objects");
  std::ofstream(folder + "/.git/objects/a") << "x";
  // A leading dot hides a file, and a folder with everything beneath it: .git/objects/a stays out
  // although its own name has no dot.
  EXPECT_EQ(Run(tools, "list_files", json::object()), "Your drive is empty.");
  std::ofstream(folder + "/b.md") << "abc";
  fs::create_directories(folder + "/docs");
  std::ofstream(folder + "/docs/a.md") << "";
  EXPECT_EQ(Run(tools, "list_files", json::object()), "b.md (3 bytes)\ndocs/a.md (0 bytes)");
  // Makes 252 visible files against a cap of 200 lines. Padding to three digits keeps name order
  // the same as number order.
  for (int i = 0; i < 250; i++) std::ofstream(fmt::format("{}/docs/f{:03}.txt", folder, i)) << "x";
  std::string list = Run(tools, "list_files", json::object());
  // The list has no newline at its end, so the number of lines is the newlines plus one.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n') + 1, 200);
  EXPECT_TRUE(list.starts_with("b.md (3 bytes)\ndocs/a.md (0 bytes)\ndocs/f000.txt (1 bytes)")) << list.substr(0, 80);

  // A tree nested far deeper than anyone writes is walked only so deep.
  fs::remove_all(folder + "/docs");
  std::string deep = folder;
  for (int i = 0; i < 200; i++) deep += "/d";
  fs::create_directories(deep);
  std::ofstream(deep + "/bottom.md") << "x";
  std::ofstream(folder + "/d/top.md") << "x";
  // top.md lies one folder down and is listed; bottom.md lies 200 down and is left out without an
  // error.
  EXPECT_EQ(Run(tools, "list_files", json::object()), "b.md (3 bytes)\nd/top.md (1 bytes)");
}

TEST_P(DriveToolsTest, FindsOrMakesTheAgentsDriveOnce) {
  if (!db) GTEST_SKIP();
  domain::Agent a = agent;
  auto first = agentDrive(ctx, Deps(), a);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->first.Name, "Ada's drive");
  // The slug is the name in lower case with the apostrophe and the space each turned into a
  // hyphen.
  EXPECT_EQ(first->first.Slug, "ada-s-drive");
  EXPECT_EQ(first->second, drive::Root(dir + "/data", "o-1", "ada-s-drive", ""));
  EXPECT_TRUE(fs::is_directory(first->second));
  // The id lands both in the caller's agent and in the stored row, checked next.
  EXPECT_EQ(a.DriveID, first->first.ID);
  auto stored = db->Get<domain::Agent>(ctx, {"a-1"});
  EXPECT_EQ((*stored)->DriveID, first->first.ID);
  auto again = agentDrive(ctx, Deps(), a);
  EXPECT_EQ(again->first.ID, first->first.ID);

  // A second call that started before the first stored its drive takes the
  // first one's and leaves no drive of its own.
  domain::Agent stale = agent;  // still without a drive id
  auto loser = agentDrive(ctx, Deps(), stale);
  ASSERT_TRUE(loser);
  EXPECT_EQ(loser->first.ID, first->first.ID);
  EXPECT_EQ(stale.DriveID, first->first.ID);
  // A failed count becomes -1 and so cannot pass for the expected one drive.
  EXPECT_EQ(db->Count<domain::Drive>(ctx).value_or(-1), 1);

  // The drive deleted: a new one at the next call, under the drive root.
  ASSERT_TRUE(db->Delete<domain::Drive>(ctx, "WHERE id = ?", {first->first.ID}));
  domain::Setting root{.OrgID = "o-1", .UserID = "", .Key = std::string(kDriveRootKey), .Value = dir + "/root"};
  ASSERT_TRUE(db->Insert(ctx, root));
  std::vector<SavedFile> saved;
  // This agent still carries the deleted drive's id, so the tool has to notice that the row is
  // gone, make another drive and store its id.
  auto tools = driveTools(Deps(), a, &saved);
  EXPECT_TRUE(Run(tools, "save_file", {{"path", "n.md"}, {"content", "n"}}).starts_with("Saved n.md"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].DriveID, first->first.ID);
  EXPECT_EQ((*db->Get<domain::Agent>(ctx, {"a-1"}))->DriveID, saved[0].DriveID);
  // With a drive root set, the folder lies directly under it by slug and no longer in the data
  // directory.
  EXPECT_TRUE(fs::exists(dir + "/root/ada-s-drive/n.md"));

  // Held by a run: reading and listing work, saving refuses.
  ASSERT_TRUE(db->UpdateColumns<domain::Drive>(ctx, {{"locked_by_run_id", "r-1"}}, "WHERE id = ?", {saved[0].DriveID}));
  EXPECT_EQ(Run(tools, "read_file", {{"path", "n.md"}}), "n");
  EXPECT_EQ(Run(tools, "list_files", json::object()), "n.md (1 bytes)");
  EXPECT_EQ(Run(tools, "save_file", {{"path", "m.md"}, {"content", "m"}}),
            "your drive is in use by a running task; nothing was saved. Say so, and try again when it finishes.");
  // The refused save added no record.
  EXPECT_EQ(saved.size(), 1u);
}

MURVO_DB_TEST_SUITE(DriveToolsTest);

}  // namespace
}  // namespace murvo::handlers
