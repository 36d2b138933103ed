/*
 * Exercises the drive, run, artifact, computer and project routes against a test database and
 * temporary folders. A database case builds a FleetHandler, wraps it in an app whose middleware
 * turns the X-Org and X-User headers into claims, sends requests through Call and compares
 * replies, rows and files on disk. The handler is declared before its app because the routes keep
 * a pointer to it. Upload limits are tested over a real loopback connection with the server on its
 * own thread. Cases that need the database skip themselves when none is available.
 */
#include "internal/handlers/fleet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>

#include <set>

#include <thread>

#include <gtest/gtest.h>

#include "internal/drive/test_util.hpp"
#include "internal/handlers/task_drives.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/result.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/support/ports.hpp"

namespace murvo::handlers {
namespace {

namespace fs = std::filesystem;
using drive::testutil::Git;
using drive::testutil::MakeRepo;
using drive::testutil::ReadFile;
using drive::testutil::TempDir;
using drive::testutil::WriteFile;
using nlohmann::json;

// Shared setup of the database cases: the migrated tables, a fresh data directory, and helpers
// that build a handler, an app around it and requests to that app.
class FleetTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Returning here ends only SetUp; the test body still runs. That is why each database case
    // begins with its own check of db and skips.
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&domain::Setting::Schema(), &domain::Drive::Schema(), &domain::Task::Schema(),
                                  &domain::Run::Schema(), &domain::StepRun::Schema(), &domain::Artifact::Schema(),
                                  &domain::Computer::Schema(), &domain::Project::Schema(), &domain::Grant::Schema()}));
  }

  // An app whose callers belong to the organisation named by "X-Org" (org-1 by default).
  FleetHandler Handler(bool hostFolders = false, std::shared_ptr<artifacts::Store> store = nullptr) {
    // The data directory is the fixture's temporary folder, so managed drives land in
    // data_/drives/<org>/<slug> and staged uploads in data_/staging/<org>.
    return FleetHandler(db, std::move(store), data_.path(), hostFolders);
  }
  std::unique_ptr<web::App> AppFor(FleetHandler& h, bool worker = false, web::Config cfg = {}) {
    auto app = std::make_unique<web::App>(cfg);
    // Stands in for sign-in and must run before the handlers, which read the organisation from the
    // claims. A missing X-Org means org-1, and the word "none" gives a caller without an
    // organisation.
    auto api = app->Group("/api/v1", {[](web::Ctx& c) {
                            std::string org = c.Get("X-Org");
                            if (org.empty()) org = "org-1";
                            if (org == "none") org = "";
                            std::string user = c.Get("X-User");
                            c.Locals("claims", middleware::Claims{.UserID = user.empty() ? "u-1" : user, .OrgID = org});
                            c.Next();
                          }});
    // An app gets one of the two route sets, not both, so a case about uploads or exports has to
    // ask for the worker set.
    if (worker) {
      h.RegisterWorkerRoutes(api);
    } else {
      h.RegisterRoutes(api);
    }
    return app;
  }

  // The reply in several forms. body is a discarded JSON value when the response is no JSON, so
  // downloads are compared through raw or res.Body.
  struct Reply {
    int status;
    json body;
    std::string raw;
    web::TestResponse res;
  };
  // A null body is sent as no bytes at all. Any other value is sent as its JSON text, so the
  // string "x" travels as three bytes, quotes included.
  Reply Call(web::App& app, const std::string& method, const std::string& target, const json& body = nullptr,
             const std::string& org = "org-1", const std::string& user = "u-1") {
    auto res = app.Test({.Method = method,
                         .Target = "/api/v1" + target,
                         .Headers = {{"Content-Type", "application/json"}, {"X-Org", org}, {"X-User", user}},
                         .Body = body.is_null() ? "" : body.dump()});
    // Parsing with exceptions turned off lets file contents pass through here without ending the
    // test.
    return {res.Status, json::parse(res.Body, nullptr, false), res.Body, res};
  }

  // Writes a row directly, past CreateDrive, so a case can set fields the route does not take,
  // such as ID or LockedByRunID. Nothing is made on disk.
  domain::Drive Insert(domain::Drive d) {
    EXPECT_TRUE(db->Insert(ctx, d));
    return d;
  }

  // Each test has its own, since GoogleTest builds a new fixture object per test.
  TempDir data_;
};

// Follows drives from creation to listing, then repeats the requests as org-2, which must learn
// nothing about them.
TEST_P(FleetTest, CreateListAndTheOrganisationBoundary) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler(true);
  auto app = AppFor(h);
  auto a = Call(*app, "POST", "/drives", {{"name", "Q3 Report"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["drive"]["Slug"], "q3-report");
  EXPECT_TRUE(a.body["drive"]["ParentID"].is_null());
  std::string id = a.body["drive"]["ID"];
  // The same name again: the first drive holds q3-report, so this one receives the suffix -2. The
  // parent is accepted because it belongs to the same organisation.
  auto child = Call(*app, "POST", "/drives", {{"name", "Q3 Report"}, {"parent_id", id}});
  EXPECT_EQ(child.body["drive"]["Slug"], "q3-report-2");
  EXPECT_EQ(child.body["drive"]["ParentID"], id);
  // A name with no character usable in a slug falls back to the word "drive".
  EXPECT_EQ(Call(*app, "POST", "/drives", {{"name", "!!!"}}).body["drive"]["Slug"], "drive");
  // A parent that is not the caller's own drive: 404, and nothing is made.
  for (auto [parent, org] : {std::pair{id, "org-2"}, {"p-1", "org-1"}}) {
    // The first pair names a real drive of another organisation, the second a drive that does not
    // exist. The answers must match, or the route would reveal which ids are taken.
    auto r = Call(*app, "POST", "/drives", {{"name", "Stray"}, {"parent_id", parent}}, org);
    EXPECT_EQ(r.status, 404) << parent << " " << org;
    EXPECT_EQ(r.body.value("error", ""), "drive not found");
  }
  EXPECT_EQ(db->Count<domain::Drive>(ctx, "WHERE name = ?", {"Stray"}).value(), 0);
  EXPECT_FALSE(fs::exists(data_ / "drives/org-2/stray"));
  // The managed folder is made at once.
  EXPECT_TRUE(fs::is_directory(data_ / "drives/org-1/q3-report"));

  TempDir t;
  WriteFile(t / "file.txt", "x");
  // Refused bodies with the exact message. A JSON string in place of an object reads as a missing
  // name, and a regular file as host_path is refused like a folder that does not exist.
  struct Case {
    json body;
    std::string want;
  } refusals[] = {
      {{{"name", "  "}}, "name is required"},
      {"not an object", "name is required"},
      {{{"name", "x"}, {"host_path", "relative/x"}}, "the folder must be an absolute path"},
      {{{"name", "x"}, {"host_path", "/no/such/folder"}}, "that folder does not exist"},
      {{{"name", "x"}, {"host_path", t / "file.txt"}}, "that folder does not exist"},
  };
  for (const auto& c : refusals) {
    auto r = Call(*app, "POST", "/drives", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body.value("error", ""), c.want) << c.body;
  }

  auto list = Call(*app, "GET", "/drives");
  ASSERT_EQ(list.status, 200);
  // The drives are q3-report, q3-report-2 and drive; the stray and refused requests added none.
  ASSERT_EQ(list.body["drives"].size(), 3u);
  const json& view = list.body["drives"][2];  // the oldest last
  EXPECT_EQ(view["ID"], id);
  // The stored HostPath of a managed drive is empty. The view shows the resolved folder instead.
  EXPECT_EQ(view["host_path"], data_ / "drives/org-1/q3-report");
  EXPECT_EQ(view["locked"], false);
  EXPECT_EQ(view["size_bytes"], 0);

  // Another organisation sees none of it.
  EXPECT_EQ(Call(*app, "GET", "/drives", nullptr, "org-2").body["drives"].size(), 0u);
  // Each route for a single drive, asked by the wrong organisation. The file request is included
  // because the drive lookup has to come before any look at the path.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"DELETE", ""}, {"POST", "/restore-original"}, {"POST", "/discard-backup"},
           {"GET", "/files"}, {"GET", "/file?path=x"}}) {
    auto r = Call(*app, method, "/drives/" + id + path, nullptr, "org-2");
    EXPECT_EQ(r.status, 404) << method << path;
    EXPECT_EQ(r.body.value("error", ""), "drive not found");
  }
  // Still there for its owner, so the DELETE sent by org-2 removed nothing.
  EXPECT_EQ(Call(*app, "GET", "/drives/" + id).status, 200);
}

// With host folders off, both creating a share and inspecting one are refused.
TEST_P(FleetTest, HostFoldersOnlyOnTheLocalServer) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler(false);  // an api server
  auto app = AppFor(h);
  TempDir t;
  // The folder exists and its path is absolute, so the refusal can come only from the handler's
  // setting.
  auto c = Call(*app, "POST", "/drives", {{"name", "x"}, {"host_path", t.path()}});
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body["error"], kHostFoldersLocalOnly);
  auto i = Call(*app, "POST", "/drives/inspect", {{"path", t.path()}});
  EXPECT_EQ(i.status, 400);
  EXPECT_EQ(i.body["error"], kHostFoldersLocalOnly);
  // value_or(-1) makes a failed count differ from zero, so a database error cannot pass for an
  // empty table.
  EXPECT_EQ(db->Count<domain::Drive>(ctx).value_or(-1), 0);
}

// Takes a git repository and then a plain folder through inspect, create, restore, discard and
// delete.
TEST_P(FleetTest, SharingWithPrepare) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler(true);
  auto app = AppFor(h);
  TempDir t;
  std::string repo = t / "repo";
  MakeRepo(repo);
  // Asks about a subfolder: the answer names the repository's root and marks the path as nested.
  // The expected root goes through canonical because the temporary path may itself contain links.
  auto inspect = Call(*app, "POST", "/drives/inspect", {{"path", repo + "/sub"}});
  ASSERT_EQ(inspect.status, 200) << inspect.raw;
  EXPECT_EQ(inspect.body, (json{{"kind", "git"}, {"git_root", fs::canonical(repo).string()},
                                {"nested_in_parent", true},
                                {"preview", "Inside repo \u00b7 will share the repo and branch there"}}));

  auto ok = Call(*app, "POST", "/drives", {{"name", "Fix it"}, {"host_path", repo + "/sub"}, {"prepare", true}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // The drive holds the whole repository although only its subfolder was named. The work branch
  // takes the slug of the drive's name: "Fix it" becomes murvo/fix-it.
  EXPECT_EQ(ok.body["drive"]["HostPath"], fs::canonical(repo).string());
  EXPECT_EQ(ok.body["drive"]["WorkBranch"], "murvo/fix-it");

  // Deleting a drive over a git share leaves the repository and its files.
  std::string id = ok.body["drive"]["ID"];
  EXPECT_EQ(Call(*app, "DELETE", "/drives/" + id).status, 200);
  EXPECT_TRUE(fs::exists(repo + "/README.md"));
  EXPECT_TRUE(fs::exists(repo + "/.git"));
  EXPECT_EQ(db->Count<domain::Drive>(ctx).value_or(-1), 0);

  // An untracked file is enough to make the working tree dirty, and preparation then refuses it.
  WriteFile(repo + "/dirty.txt", "x");
  auto dirty = Call(*app, "POST", "/drives", {{"name", "x"}, {"host_path", repo}, {"prepare", true}});
  EXPECT_EQ(dirty.status, 400);
  EXPECT_EQ(dirty.body["error"], "commit or stash your changes, or share a copy");
  // The first drive was deleted above and the refused one was not stored, so the table is empty
  // again.
  EXPECT_EQ(db->Count<domain::Drive>(ctx).value_or(-1), 0);

  // A folder that is no repository itself but contains one is refused, and the reply lists the
  // inner repository relative to the folder asked about.
  MakeRepo(t / "outer/proj-a");
  auto inner = Call(*app, "POST", "/drives/inspect", {{"path", t / "outer"}});
  EXPECT_EQ(inner.status, 400);
  EXPECT_EQ(inner.body["inner_repos"], json::array({"proj-a"}));
  EXPECT_EQ(inner.body["preview"], "Contains git at proj-a");

  // Under a drive root, prepare shares the new, empty folder.
  domain::Setting root{.OrgID = "org-1", .Key = "drive_root", .Value = t / "Drives", .UpdatedAt = base::Time::Now()};
  fs::create_directories(t / "Drives");
  ASSERT_TRUE(db->Upsert(ctx, root, domain::SettingUpsert()));
  // The request has no host_path, yet prepare applies: the handler fills in the folder under the
  // drive root first. An empty folder outside git becomes a shadow share.
  auto shadow = Call(*app, "POST", "/drives", {{"name", "Notes"}, {"prepare", true}});
  ASSERT_EQ(shadow.status, 200) << shadow.raw;
  EXPECT_EQ(shadow.body["drive"]["HostPath"], t / "Drives/notes");
  EXPECT_EQ(shadow.body["drive"]["ShareKind"], "shadow");
  std::string sid = shadow.body["drive"]["ID"];

  // Restore, discard, and then no snapshot any more.
  WriteFile(t / "Drives/notes/agent.md", "x");
  EXPECT_EQ(Call(*app, "POST", "/drives/" + sid + "/restore-original").status, 200);
  auto discard = Call(*app, "POST", "/drives/" + sid + "/discard-backup");
  EXPECT_EQ(discard.status, 200) << discard.raw;
  // The backup lies beside the shared folder under a hidden name built from the slug, not inside
  // it.
  EXPECT_FALSE(fs::exists(t / "Drives/.notes.murvo-backup"));
  // Discarding turns the share into a plain host folder, which is why the next restore finds no
  // snapshot.
  EXPECT_EQ(Call(*app, "GET", "/drives/" + sid).body["share_kind"], "host");
  auto again = Call(*app, "POST", "/drives/" + sid + "/restore-original");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "this drive has no original snapshot");
  // Its folder was made under the drive root for it: deleting removes it.
  EXPECT_EQ(Call(*app, "DELETE", "/drives/" + sid).status, 200);
  // After the discard the kind is "host", and the path equals the drive root joined with the slug,
  // so DeleteDrive counts the folder as its own.
  EXPECT_FALSE(fs::exists(t / "Drives/notes"));
}

// Two drives deleted the same way: one over a folder that was there before, one managed by the
// system.
TEST_P(FleetTest, DeleteRemovesOnlyFoldersTheSystemMade) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler(true);
  auto app = AppFor(h);
  TempDir t;
  WriteFile(t / "mine/keep.md", "mine");
  // The slug equals the folder's name on purpose. No drive_root is set, so the match of names
  // alone must not make the folder count as the system's.
  auto shared = Insert({.ID = "d-host", .OrgID = "org-1", .Name = "m", .Slug = "mine", .HostPath = t / "mine",
                        .ShareKind = "host"});
  // An empty HostPath marks a managed drive; the next line puts a file in the folder that
  // drive::Root gives it.
  auto managed = Insert({.ID = "d-man", .OrgID = "org-1", .Name = "x", .Slug = "x"});
  WriteFile(data_ / "drives/org-1/x/f.txt", "x");
  EXPECT_EQ(Call(*app, "DELETE", "/drives/d-host").status, 200);
  EXPECT_EQ(ReadFile(t / "mine/keep.md"), "mine");
  EXPECT_EQ(Call(*app, "DELETE", "/drives/d-man").status, 200);
  EXPECT_FALSE(fs::exists(data_ / "drives/org-1/x"));
  EXPECT_EQ(db->Count<domain::Drive>(ctx).value_or(-1), 0);
}

// A lock stops deleting, restoring and discarding with 409, while reading the drive still works.
TEST_P(FleetTest, ARunHoldingTheDriveBlocksChanges) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler();
  auto app = AppFor(h);
  // The row is a shadow share with a backup path, so without the lock neither snapshot route would
  // stop at its check of the kind. The 409 therefore comes from the lock.
  Insert({.ID = "d-1", .OrgID = "org-1", .Name = "n", .Slug = "n", .ShareKind = "shadow", .BackupPath = "/x",
          .LockedByRunID = std::string("run-1")});
  WriteFile(data_ / "drives/org-1/n/a.txt", "x");
  for (const char* path : {"", "/restore-original", "/discard-backup"}) {
    // An empty suffix stands for the drive itself and is sent as DELETE; the two actions are sent
    // as POST.
    auto r = Call(*app, std::string(path).empty() ? "DELETE" : "POST", std::string("/drives/d-1") + path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body["error"], "drive is in use by a run");
  }
  EXPECT_TRUE(fs::exists(data_ / "drives/org-1/n/a.txt"));
  EXPECT_EQ(Call(*app, "GET", "/drives").body["drives"][0]["locked"], true);
  // One byte, from the file a.txt written above: viewing a locked drive still measures its folder.
  EXPECT_EQ(Call(*app, "GET", "/drives/d-1").body["size_bytes"], 1);
}

// Lists folders and previews files, at the size limit and with paths and links that lead out of
// the drive.
TEST_P(FleetTest, FilesAndPreviews) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler();
  auto app = AppFor(h);
  Insert({.ID = "d-1", .OrgID = "org-1", .Name = "n", .Slug = "n"});
  std::string root = data_ / "drives/org-1/n";
  WriteFile(root + "/notes.md", "# hi");
  // This file and the next lie on either side of the limit: kMaxPreviewBytes must be served, and
  // one byte more must be refused.
  WriteFile(root + "/exact.bin", std::string(kMaxPreviewBytes, 'e'));
  WriteFile(root + "/over.bin", std::string(kMaxPreviewBytes + 1, 'o'));
  WriteFile(root + "/sub/a.txt", "a");
  TempDir t;
  WriteFile(t / "secret.txt", "secret");
  // Two links out of the drive, one to a file and one to a folder. Their targets exist and can be
  // read, so a preview that followed them would succeed.
  ASSERT_EQ(::symlink((t / "secret.txt").c_str(), (root + "/leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink(t.path().c_str(), (root + "/leakdir").c_str()), 0);

  auto top = Call(*app, "GET", "/drives/d-1/files");
  ASSERT_EQ(top.status, 200);
  EXPECT_EQ(top.body["path"], "");
  // notes.md, exact.bin, over.bin, sub, leak.txt and leakdir: links are listed as entries even
  // though they are not opened.
  EXPECT_EQ(top.body["entries"].size(), 6u);
  auto sub = Call(*app, "GET", "/drives/d-1/files?path=sub");
  // Entry paths are relative to the drive's root, not to the listed folder, so a client can pass
  // them straight back as path.
  EXPECT_EQ(sub.body["entries"][0]["path"], "sub/a.txt");
  // A folder that does not exist lists as empty instead of failing.
  EXPECT_EQ(Call(*app, "GET", "/drives/d-1/files?path=missing").body["entries"], json::array());

  auto md = Call(*app, "GET", "/drives/d-1/file?path=notes.md");
  EXPECT_EQ(md.status, 200);
  EXPECT_EQ(md.res.Body, "# hi");
  EXPECT_EQ(md.res.Header("Content-Type"), "text/markdown; charset=utf-8");
  auto exact = Call(*app, "GET", "/drives/d-1/file?path=exact.bin");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.res.Body.size(), static_cast<size_t>(kMaxPreviewBytes));
  // Requests that must fail. Paths leaving the drive give 400, whether by an absolute path, by
  // ".." or through a link; a missing file inside the drive gives 404.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"files?path=/x", 400, "path is outside the drive"},
      {"files?path=leakdir", 400, "path is outside the drive"},
      {"file?path=over.bin", 413, "file too large to preview"},
      {"file?path=", 400, "path is required"},
      {"file?path=../x", 400, "path is outside the drive"},
      {"file?path=leak.txt", 400, "path is outside the drive"},
      {"file?path=leakdir/secret.txt", 400, "path is outside the drive"},
      {"file?path=sub", 400, "path is a directory"},
      {"file?path=nope.md", 404, "file not found"},
  };
  for (const auto& c : cases) {
    auto r = Call(*app, "GET", "/drives/d-1/" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.query;
    // The word is both the content and part of the name of the file outside the drive, so this
    // catches a leaked body as well as a message that repeats the path.
    EXPECT_EQ(r.raw.find("secret"), std::string::npos);
  }
}

// --------------------------------------------------------------- worker routes

int Dial(int port) { return testsupport::DialLoopback(port, 30); }

// Uploads n zero bytes over a real connection; the status line's code.
int Upload(int port, const std::string& target, int64_t n) {
  // Writes the request by hand over one socket, because the body is too large to build as a single
  // string.
  int fd = Dial(port);
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string zeros(1 << 20, '\0');
  // The server may refuse and close before the whole body is sent. A failed send then only ends
  // the loop, and the answer already given is still read below.
  for (int64_t left = n; left > 0;) {
    // Sends at most 1 MiB at a time, and just the remainder in the last round. MSG_NOSIGNAL turns
    // a closed connection into an error return where SIGPIPE would end the test process.
    ssize_t w = send(fd, zeros.data(), static_cast<size_t>(std::min<int64_t>(left, zeros.size())), MSG_NOSIGNAL);
    if (w <= 0) break;
    left -= w;
  }
  char buf[4096];
  ssize_t got = recv(fd, buf, sizeof buf, 0);
  close(fd);
  // In "HTTP/1.1 200 OK" the code starts at index 9. More than 12 bytes must have arrived, so atoi
  // stops at the space after the digits and does not run past the received data. A shorter answer
  // or a failed recv gives 0.
  return got > 12 ? std::atoi(buf + 9) : 0;
}

// Covers the upload size limit to the byte, the sweep of old uploads, uploads without an
// organisation, and the cleaning of ids used in file names.
TEST_P(FleetTest, StagingUploadsAtTheLimitAndSweeping) {
  // The upload route reads no records; half a gibibyte through it once is enough.
  if (!db || postgres()) GTEST_SKIP();
  FleetHandler h = Handler();
  // The app's body limit of 537919488 bytes is 513 MiB, so a body of half a gibibyte fits under it
  // with 1 MiB to spare.
  auto app = AppFor(h, true, {.BodyLimit = 537919488, .StreamRequestBody = true});
  std::string staging = data_ / "staging";
  // An old upload of this organisation is swept; another organisation's stays.
  WriteFile(staging + "/org-1/old-run.tar.gz", "old");
  WriteFile(staging + "/org-2/old-run.tar.gz", "old");
  struct utimbuf past {};
  // Both files are dated 25 hours back. Their age is the same, so only the organisation can
  // explain why one is swept and the other stays.
  past.actime = past.modtime = ::time(nullptr) - 25 * 3600;
  ::utime((staging + "/org-1/old-run.tar.gz").c_str(), &past);
  ::utime((staging + "/org-2/old-run.tar.gz").c_str(), &past);

  // Port 0 lets the system choose a free port, which is read back for the clients.
  auto ln = web::Listen("127.0.0.1", "0");
  ASSERT_TRUE(ln);
  int port = ln->Port();
  // The listener is moved into the thread, which then owns it. Serve blocks, so it needs its own
  // thread while the uploads run here.
  std::thread serving([&, l = std::move(*ln)]() mutable { (void)app->Serve(std::move(l)); });
  EXPECT_EQ(Upload(port, "/api/v1/runs/run-1/drive", drive::MaxSyncBytes), 200);
  EXPECT_EQ(fs::file_size(staging + "/org-1/run-1.tar.gz"), static_cast<uintmax_t>(drive::MaxSyncBytes));
  // The upload itself triggered the sweep; nothing else touched the folder in between.
  EXPECT_FALSE(fs::exists(staging + "/org-1/old-run.tar.gz"));
  EXPECT_TRUE(fs::exists(staging + "/org-2/old-run.tar.gz"));
  // Frees the disk space and keeps this file from counting against the same person's next upload.
  fs::remove(staging + "/org-1/run-1.tar.gz");
  // One byte over the limit: refused, and no partial file may stay in the staging folder.
  EXPECT_EQ(Upload(port, "/api/v1/runs/run-2/drive", drive::MaxSyncBytes + 1), 413);
  EXPECT_FALSE(fs::exists(staging + "/org-1/run-2.tar.gz"));
  (void)app->Shutdown();
  // Shutdown makes Serve return. The thread has to be joined before it is destroyed, since
  // destroying a joinable std::thread ends the process.
  serving.join();

  auto small = Call(*app, "POST", "/runs/run-9/drive", "x");
  EXPECT_EQ(small.status, 200) << small.raw;
  EXPECT_EQ(small.body, (json{{"staged", true}, {"bytes", 3}}));  // the JSON text "x" with its quotes
  EXPECT_TRUE(fs::exists(staging + "/org-1/run-9.tar.gz"));
  // "none" becomes an empty organisation in the test middleware.
  auto anonymous = Call(*app, "POST", "/runs/r/drive", "x", "none");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body["error"], "authentication required");
  // sanitizeID turns an empty id into "_", so an upload accepted without an organisation would
  // have made this folder.
  EXPECT_FALSE(fs::exists(staging + "/_"));

  // Only the last path component of an id is used, so "../../etc" becomes etc.tar.gz inside the
  // organisation's folder. Ids with nothing usable, such as "" and "..", become "_".
  EXPECT_EQ(stagedDrivePath("/d", "org-1", "../../etc"), "/d/staging/org-1/etc.tar.gz");
  EXPECT_EQ(sanitizeID(""), "_");
  EXPECT_EQ(sanitizeID(".."), "_");
  EXPECT_EQ(sanitizeID("a/b"), "b");
  EXPECT_EQ(sanitizeID("abc"), "abc");
}

// The limits on waiting uploads apply per person within an organisation, so one person filling
// theirs does not block anybody else.
TEST_P(FleetTest, UploadsForRunsThatNeverComeFailNoOneElsesHandOff) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler();
  auto app = AppFor(h, true, {.BodyLimit = 1 << 20, .StreamRequestBody = true});
  std::string staging = data_ / "staging";
  // Sends an upload for a run id that need not exist. The body goes out as JSON text, two bytes
  // longer than the string given.
  auto upload = [&](const std::string& run, const std::string& body, const std::string& user = "u-1",
                    const std::string& org = "org-1") {
    return Call(*app, "POST", "/runs/" + run + "/drive", body, org, user);
  };
  // Fills the person's allowance with runs that have no row in the database.
  for (int i = 0; i < kMaxStagedDrives; i++) EXPECT_EQ(upload("made-up-" + std::to_string(i), "x").status, 200);
  // One more of the same person is refused and leaves nothing; the same run
  // again replaces its own.
  auto over = upload("made-up-9", "x");
  // Refused for the number of waiting uploads, since these bodies are only a few bytes long.
  EXPECT_EQ(over.status, 507);
  EXPECT_TRUE(over.body["error"].get<std::string>().starts_with("you already have 4 drives waiting")) << over.raw;
  EXPECT_FALSE(fs::exists(staging + "/org-1/made-up-9.tar.gz"));
  // The same run id replaces the file already waiting, so the number stays at the limit and the
  // upload passes.
  EXPECT_EQ(upload("made-up-0", "xy").status, 200);
  // A real hand-off of the organisation still stages: another person's,
  // another organisation's, and the same person's for a run that arrived.
  EXPECT_EQ(upload("real-1", "x", "u-2").status, 200);
  EXPECT_EQ(upload("made-up-9", "x", "u-1", "org-2").status, 200);
  // A stored task and run make r-arrived a run the server knows, and uploads for such runs pass
  // even while the person is at the limit.
  domain::Task task{.ID = "t-arrived", .OrgID = "org-1"};
  domain::Run run{.ID = "r-arrived", .TaskID = "t-arrived"};
  ASSERT_TRUE(db->Insert(ctx, task) && db->Insert(ctx, run));
  EXPECT_EQ(upload("r-arrived", "x").status, 200);
  // An upload the hand-off took counts no more.
  fs::remove(staging + "/org-1/made-up-1.tar.gz");
  EXPECT_EQ(upload("made-up-5", "x").status, 200);
  // The bytes are bounded per person too: a person's others count against a new upload.
  ::truncate((staging + "/org-1/made-up-2.tar.gz").c_str(), kMaxStagedBytes - 2);
  // With this one gone, made-up-0, made-up-2 and made-up-5 are left, which is below the limit on
  // their number. The refusal that follows must therefore come from the bytes.
  fs::remove(staging + "/org-1/made-up-3.tar.gz");
  auto big = upload("made-up-6", "0123456789");
  EXPECT_EQ(big.status, 507) << big.raw;
  EXPECT_FALSE(fs::exists(staging + "/org-1/made-up-6.tar.gz"));
  // The same body from another person passes, so the bytes are added up per person as well.
  EXPECT_EQ(upload("real-2", "0123456789", "u-2").status, 200);
}

// Covers both directions of a hand-off on a worker: the drive goes out as an archive, and a staged
// upload is unpacked into the drive's folder.
TEST_P(FleetTest, ExportAndUnpackOfARunsDrive) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler();
  auto app = AppFor(h, true);
  domain::Task withDrive{.ID = "t-1", .OrgID = "org-1", .DriveID = std::string("d-1")};
  domain::Task noDrive{.ID = "t-2", .OrgID = "org-1"};
  // An organisation's task that names another organisation's drive. Its run must answer "run not
  // found" to a caller from org-1.
  domain::Task foreign{.ID = "t-3", .OrgID = "org-2", .DriveID = std::string("d-1")};
  for (auto* t : {&withDrive, &noDrive, &foreign}) ASSERT_TRUE(db->Insert(ctx, *t));
  domain::Run r1{.ID = "r-1", .TaskID = "t-1"}, r2{.ID = "r-2", .TaskID = "t-2"}, r3{.ID = "r-3", .TaskID = "t-3"};
  for (auto* r : {&r1, &r2, &r3}) ASSERT_TRUE(db->Insert(ctx, *r));
  // A host path from elsewhere names nothing on a worker.
  Insert({.ID = "d-1", .OrgID = "org-1", .Name = "n", .Slug = "n", .HostPath = "/etc"});

  // The drive has no files yet, and the export is still a valid archive with nothing in it, not an
  // error.
  auto empty = Call(*app, "GET", "/runs/r-1/drive");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.res.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(empty.res.Header("Content-Disposition"), "attachment; filename=\"drive.tar.gz\"");
  TempDir t;
  base::StringReader er(empty.res.Body);
  auto none = drive::Unpack(t / "empty", er);
  // Err is a status that is true on success, so this line expects the unpacking to have worked.
  EXPECT_TRUE(none.Err);
  EXPECT_EQ(none.Files, 0);

  EXPECT_EQ(Call(*app, "GET", "/runs/r-2/drive").body["error"], "this run has no drive");
  EXPECT_EQ(Call(*app, "GET", "/runs/r-3/drive").body["error"], "run not found");
  EXPECT_EQ(Call(*app, "GET", "/runs/nope/drive").status, 404);

  // A hand-off without an upload goes ahead; a bad upload fails and is gone.
  domain::Drive snap{.ID = "d-1", .OrgID = "org-x", .Slug = "n", .HostPath = "/etc"};
  auto noUpload = unpackStagedDrive(data_.path(), "org-1", "r-1", snap);
  EXPECT_TRUE(noUpload.Err);
  // No staged file counts as success with zero files, so a run can start without an upload.
  EXPECT_EQ(noUpload.Files, 0);
  WriteFile(stagedDrivePath(data_.path(), "org-1", "r-1"), "not gzip");
  auto bad = unpackStagedDrive(data_.path(), "org-1", "r-1", snap);
  ASSERT_FALSE(bad.Err);
  EXPECT_EQ(bad.Err.error().What(), "drive archive: gzip: invalid header");
  // The staged file is removed even though unpacking failed, so a broken upload is not met again
  // on the next attempt.
  EXPECT_FALSE(fs::exists(stagedDrivePath(data_.path(), "org-1", "r-1")));

  // A good upload lands in the worker's own folder of the drive and exports again.
  WriteFile(t / "src/report.md", "report");
  base::StringWriter packed;
  // Packs a real folder to get a valid archive, which then takes the place of the broken upload.
  ASSERT_TRUE(drive::Pack(t / "src", packed));
  WriteFile(stagedDrivePath(data_.path(), "org-1", "r-1"), packed.str());
  auto good = unpackStagedDrive(data_.path(), "org-1", "r-1", snap);
  ASSERT_TRUE(good.Err) << good.Err.error().What();
  EXPECT_EQ(good.Files, 1);
  EXPECT_EQ(ReadFile(data_ / "drives/org-1/n/report.md"), "report");
  // Exporting the drive again and unpacking the result must give back the same file, which closes
  // the circle from upload to download.
  auto back = Call(*app, "GET", "/runs/r-1/drive");
  base::StringReader br(back.res.Body);
  ASSERT_TRUE(drive::Unpack(t / "back", br).Err);
  EXPECT_EQ(ReadFile(t / "back/report.md"), "report");
}

// An artifact's URI points either into the task's drive ("drive:/...") or to a file of the
// artifact store. Both are downloaded here, along with missing, oversized and unfollowable ones.
TEST_P(FleetTest, ArtifactDownloads) {
  if (!db) GTEST_SKIP();
  TempDir store;
  auto fsStore = std::make_shared<artifacts::FSStore>(store.path());
  FleetHandler h = Handler(false, fsStore);
  auto app = AppFor(h, true);
  domain::Task task{.ID = "t-1", .OrgID = "org-1", .DriveID = std::string("d-1")};
  ASSERT_TRUE(db->Insert(ctx, task));
  domain::Run run{.ID = "r-1", .TaskID = "t-1"};
  ASSERT_TRUE(db->Insert(ctx, run));
  domain::StepRun sr{.ID = "s-1", .RunID = "r-1", .StepID = "x", .Status = "completed"};
  ASSERT_TRUE(db->Insert(ctx, sr));
  Insert({.ID = "d-1", .OrgID = "org-1", .Name = "n", .Slug = "n"});
  WriteFile(data_ / "drives/org-1/n/out/chart.csv", "a,b\n");
  auto stored = fsStore->Put("s-1", "log.txt", "stored bytes");
  ASSERT_TRUE(stored);
  // Larger than the store takes today, as older stores may hold.
  std::string big = store / "s-1/big.bin";
  // Written straight to disk, because Put would not accept a file of this size.
  WriteFile(big, std::string(kMaxPreviewBytes + 1, 'b'));
  // The path after "drive:" is read relative to the task's drive, so this one names out/chart.csv
  // in the folder filled above.
  domain::Artifact inDrive{.ID = "a-1", .StepRunID = "s-1", .Kind = "file", .URI = "drive:/out/chart.csv"};
  domain::Artifact gone{.ID = "a-2", .StepRunID = "s-1", .Kind = "file", .URI = "drive:/out/gone.csv"};
  // Put returned the location of the stored file, and the record keeps it as the URI.
  domain::Artifact inStore{.ID = "a-3", .StepRunID = "s-1", .Kind = "log", .URI = *stored};
  domain::Artifact tooBig{.ID = "a-4", .StepRunID = "s-1", .Kind = "log", .URI = big};
  for (auto* a : {&inDrive, &gone, &inStore, &tooBig}) ASSERT_TRUE(db->Insert(ctx, *a));

  auto d = Call(*app, "GET", "/artifacts/a-1");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.res.Body, "a,b\n");
  EXPECT_EQ(d.res.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(Call(*app, "GET", "/artifacts/a-2").body["error"], "this file is no longer in the task's drive");
  auto s = Call(*app, "GET", "/artifacts/a-3");
  EXPECT_EQ(s.res.Body, "stored bytes");
  EXPECT_EQ(s.res.Header("Content-Disposition"), "attachment; filename=\"log.txt\"");
  EXPECT_EQ(Call(*app, "GET", "/artifacts/a-4").status, 413);
  // The organisation is reached through step, run and task, and a foreign artifact looks like a
  // missing one.
  EXPECT_EQ(Call(*app, "GET", "/artifacts/a-1", nullptr, "org-2").body["error"], "artifact not found");

  // Exactly the limit downloads (written beside the store: Put stops at 4 MiB).
  std::string edge = store / "s-1/edge.bin";
  WriteFile(edge, std::string(kMaxPreviewBytes, 'e'));
  domain::Artifact atLimit{.ID = "a-5", .StepRunID = "s-1", .Kind = "log", .URI = edge};
  ASSERT_TRUE(db->Insert(ctx, atLimit));
  auto e = Call(*app, "GET", "/artifacts/a-5");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.res.Body.size(), static_cast<size_t>(kMaxPreviewBytes));

  // A link or a FIFO planted where a drive file was is not followed or
  // waited on: the file is simply gone.
  std::string root = data_ / "drives/org-1/n";
  // The link's target is a readable file of exactly the allowed size, so only the refusal to
  // follow links can explain the 404.
  ASSERT_EQ(::symlink(edge.c_str(), (root + "/out/link.bin").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((root + "/out/pipe").c_str(), 0600), 0);
  domain::Artifact link{.ID = "a-6", .StepRunID = "s-1", .Kind = "file", .URI = "drive:/out/link.bin"};
  domain::Artifact fifo{.ID = "a-7", .StepRunID = "s-1", .Kind = "file", .URI = "drive:/out/pipe"};
  for (auto* a : {&link, &fifo}) {
    ASSERT_TRUE(db->Insert(ctx, *a));
    auto start = std::chrono::steady_clock::now();
    auto r = Call(*app, "GET", "/artifacts/" + a->ID);
    EXPECT_EQ(r.status, 404) << a->ID;
    EXPECT_EQ(r.body["error"], "this file is no longer in the task's drive") << a->ID;
    // The bound shows that the handler answered without waiting on the FIFO.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << a->ID;
  }
}

// The worker's copy of an artifact, counting how often it is asked for.
class WorkerArtifacts : public RemoteArtifacts {
 public:
  base::Result<std::unique_ptr<base::Reader>> FetchArtifact(const base::Context&, std::string_view,
                                                            std::string_view id) override {
    // Recorded before the outcome is decided, so failed fetches are in the list as well.
    asked.emplace_back(id);
    // This one id plays a worker that cannot be reached.
    if (id == "a-away") return base::Fail(base::Error("worker unreachable: connection refused"));
    // The content names the artifact, so a reply shows which copy was served.
    return std::unique_ptr<base::Reader>(std::make_unique<base::StringReader>("worker copy of " + std::string(id)));
  }
  // The ids in the order they were requested; a repeated id would mean that a copy was not kept.
  std::vector<std::string> asked;
};

// Records of a cloud run can name paths and computers that exist only on the worker. Their URIs
// must not open files of this host, and their computers must not be handled here.
TEST_P(FleetTest, ACloudRunsArtifactsAndComputersAreTheWorkers) {
  if (!db) GTEST_SKIP();
  TempDir store;
  auto fsStore = std::make_shared<artifacts::FSStore>(store.path());
  fleet::Registry none;
  WorkerArtifacts worker;
  // The registry and the worker are passed as plain pointers, so both are declared before the
  // handler and outlive it.
  FleetHandler h(db, fsStore, data_.path(), true, &none, nullptr, &worker);
  h.WithCloudCopies(true);
  auto app = AppFor(h);
  domain::Task task{.ID = "t-1", .OrgID = "org-1"};
  ASSERT_TRUE(db->Insert(ctx, task));
  domain::Run local{.ID = "r-local", .TaskID = "t-1"};
  // The placement is what separates the two runs; they share one task and one organisation.
  domain::Run cloud{.ID = "r-cloud", .TaskID = "t-1", .Placement = "cloud"};
  ASSERT_TRUE(db->Insert(ctx, local));
  ASSERT_TRUE(db->Insert(ctx, cloud));
  // The steps tie the computers to the runs: c-here belongs to the local run and c-worker to the
  // cloud run.
  domain::StepRun mine{.ID = "s-local", .RunID = "r-local", .StepID = "x", .ComputerID = "c-here"};
  domain::StepRun theirs{.ID = "s-cloud", .RunID = "r-cloud", .StepID = "x", .ComputerID = "c-worker"};
  ASSERT_TRUE(db->Insert(ctx, mine));
  ASSERT_TRUE(db->Insert(ctx, theirs));
  auto secret = fsStore->Put("s-local", "secret.txt", "a local step's file");
  ASSERT_TRUE(secret);
  ASSERT_TRUE(fsStore->Put("s-local", "other.txt", "another local file"));
  // Replayed rows: the URI names the local step's file (lexically and by
  // climbing out of the cloud step's folder), or a worker path.
  std::vector<domain::Artifact> arts = {
      {.ID = "a-aimed", .StepRunID = "s-cloud", .Kind = "log", .URI = *secret},
      {.ID = "a-climb", .StepRunID = "s-cloud", .Kind = "log", .URI = store / "s-cloud/../s-local/other.txt"},
      {.ID = "a-away", .StepRunID = "s-cloud", .Kind = "log", .URI = "/srv/worker/artifacts/s-cloud/gone.txt"},
      {.ID = "a-local", .StepRunID = "s-local", .Kind = "log", .URI = *secret}};
  for (auto& a : arts) ASSERT_TRUE(db->Insert(ctx, a));

  for (std::string id : {"a-aimed", "a-climb"}) {
    auto r = Call(*app, "GET", "/artifacts/" + id);
    EXPECT_EQ(r.status, 200) << id;
    // Both URIs lead to files of the local step, yet the worker's copy comes back, so a cloud
    // step's URI was not opened on this host.
    EXPECT_EQ(r.res.Body, "worker copy of " + id) << id;
  }
  // Fetched once: the copy now sits in the cloud step's own folder.
  EXPECT_EQ(Call(*app, "GET", "/artifacts/a-aimed").res.Body, "worker copy of a-aimed");
  // a-aimed was requested twice but fetched once; the second reply came from the kept copy.
  EXPECT_EQ(worker.asked, (std::vector<std::string>{"a-aimed", "a-climb"}));
  // The kept copies must not have overwritten the local files at which the URIs were aimed.
  EXPECT_EQ(ReadFile(store / "s-local/secret.txt"), "a local step's file");
  EXPECT_EQ(ReadFile(store / "s-local/other.txt"), "another local file");
  auto away = Call(*app, "GET", "/artifacts/a-away");
  // A worker that cannot be reached gives 404 with a general message, and the connection error
  // stays out of the reply.
  EXPECT_EQ(away.status, 404);
  EXPECT_EQ(away.body["error"], "artifact content unavailable");
  // A local run's artifact still opens where its record says.
  EXPECT_EQ(Call(*app, "GET", "/artifacts/a-local").res.Body, "a local step's file");

  // The two rows agree in all but their ID, so the different answers below come from the runs
  // whose steps used them.
  std::vector<domain::Computer> comps = {
      {.ID = "c-worker", .OrgID = "org-1", .Class = "base", .Provider = "podman", .Status = "active"},
      {.ID = "c-here", .OrgID = "org-1", .Class = "base", .Provider = "podman", .Status = "active"}};
  for (auto& c : comps) ASSERT_TRUE(db->Insert(ctx, c));
  for (std::string action : {"suspend", "resume", "terminate"}) {
    auto r = Call(*app, "POST", "/computers/c-worker/" + action);
    EXPECT_EQ(r.status, 409) << action;
    EXPECT_EQ(r.body["error"], "this computer is on the Murvo worker; pause or stop its run instead") << action;
    // This host's own computer goes on to its provider.
    EXPECT_EQ(Call(*app, "POST", "/computers/c-here/" + action).body["error"],
              action + " failed: provider \"podman\" not found");
  }
  // The refused actions left the worker's computer as it was.
  EXPECT_EQ((*db->Get<domain::Computer>(ctx, {"c-worker"}))->Status, "active");
}

// Lists of runs, steps and artifacts contain only the caller's organisation and keep a fixed
// order: runs newest first, steps and artifacts oldest first.
TEST_P(FleetTest, RunsStepsAndArtifactsStayInTheOrganisation) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler();
  auto app = AppFor(h);
  for (auto [task, org] : {std::pair{"t-1", "org-1"}, std::pair{"t-2", "org-2"}}) {
    domain::Task t{.ID = task, .OrgID = org};
    ASSERT_TRUE(db->Insert(ctx, t));
  }
  // Fixed times one second or more apart make the expected order independent of the clock.
  auto at = [](int sec) { return base::Time::FromUnix(1700000000 + sec); };
  std::vector<domain::Run> runs = {{.ID = "r-old", .TaskID = "t-1", .CreatedAt = at(1)},
                                   {.ID = "r-new", .TaskID = "t-1", .CreatedAt = at(2)},
                                   {.ID = "r-other", .TaskID = "t-2", .CreatedAt = at(3)}};
  for (auto& r : runs) ASSERT_TRUE(db->Insert(ctx, r));
  // s-2 is inserted before s-1 although it was created later, so a list in order of insertion
  // would fail the check.
  std::vector<domain::StepRun> steps = {{.ID = "s-2", .RunID = "r-new", .CreatedAt = at(5)},
                                        {.ID = "s-1", .RunID = "r-new", .CreatedAt = at(4)},
                                        {.ID = "s-x", .RunID = "r-other", .CreatedAt = at(4)}};
  for (auto& sr : steps) ASSERT_TRUE(db->Insert(ctx, sr));
  std::vector<domain::Artifact> arts = {{.ID = "a-2", .StepRunID = "s-2", .CreatedAt = at(7)},
                                        {.ID = "a-1", .StepRunID = "s-1", .CreatedAt = at(6)},
                                        {.ID = "a-x", .StepRunID = "s-x", .CreatedAt = at(6)}};
  for (auto& a : arts) ASSERT_TRUE(db->Insert(ctx, a));

  auto list = Call(*app, "GET", "/runs");
  ASSERT_EQ(list.status, 200);
  // r-other is the newest run of all and is missing here because its task belongs to org-2.
  ASSERT_EQ(list.body["runs"].size(), 2u);
  EXPECT_EQ(list.body["runs"][0]["ID"], "r-new");
  EXPECT_EQ(list.body["runs"][1]["ID"], "r-old");
  auto st = Call(*app, "GET", "/runs/r-new/steps");
  ASSERT_EQ(st.body["steps"].size(), 2u);
  EXPECT_EQ(st.body["steps"][0]["ID"], "s-1");
  auto ar = Call(*app, "GET", "/runs/r-new/artifacts");
  ASSERT_EQ(ar.body["artifacts"].size(), 2u);
  EXPECT_EQ(ar.body["artifacts"][0]["ID"], "a-1");
  // Compared as raw text to make sure that an empty result is written as [] and not as null.
  EXPECT_EQ(Call(*app, "GET", "/runs/r-old/artifacts").raw, R"({"artifacts":[]})");
  // Another organisation's run and a run that does not exist must get the same answer.
  for (std::string path : {"/runs/r-other/steps", "/runs/r-other/artifacts", "/runs/nope/steps"}) {
    auto r = Call(*app, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["error"], "run not found") << path;
  }
  EXPECT_EQ(Call(*app, "GET", "/runs", nullptr, "org-3").raw, R"({"runs":[]})");
}

// Computer actions when the provider is unknown or the server has no registry. Each refusal has
// its own message, and the stored status stays as it was.
TEST_P(FleetTest, ComputersWithoutTheirProvider) {
  if (!db) GTEST_SKIP();
  // An empty registry and no registry are different cases: the first answers that the provider was
  // not found, the second that the server has no compute providers.
  fleet::Registry none;  // a local server knows no "gce"
  FleetHandler h(db, nullptr, data_.path(), false, &none);
  auto app = AppFor(h);
  FleetHandler bare = Handler();  // no registry at all
  auto bareApp = AppFor(bare);
  std::vector<domain::Computer> rows = {
      {.ID = "c-vm", .OrgID = "org-1", .Class = "desktop", .Provider = "gce", .Status = "active"},
      {.ID = "c-gone", .OrgID = "org-1", .Class = "base", .Provider = "podman", .Status = "terminated"},
      {.ID = "c-view", .OrgID = "org-1", .Class = "desktop", .Provider = "podman", .Status = "active",
       .ViewEndpoint = "vnc://10.0.0.9:5900"}};
  for (auto& c : rows) ASSERT_TRUE(db->Insert(ctx, c));
  // The app is part of the case, since the expected message depends on which of the two handlers
  // answers.
  struct Case {
    web::App* app;
    std::string method, path, org;
    int status;
    std::string error;
  };
  // c-gone uses podman, which is not registered either. Its message speaks of the deleted
  // computer, so the status is checked before the provider is looked up.
  std::vector<Case> cases = {
      {app.get(), "POST", "/computers/c-vm/suspend", "org-1", 409, "suspend failed: provider \"gce\" not found"},
      {app.get(), "POST", "/computers/c-vm/terminate", "org-1", 409, "terminate failed: provider \"gce\" not found"},
      {bareApp.get(), "POST", "/computers/c-vm/resume", "org-1", 409, "resume failed: this server has no compute providers"},
      {app.get(), "POST", "/computers/c-gone/resume", "org-1", 409, "this computer was deleted and cannot be restarted"},
      {app.get(), "POST", "/computers/c-gone/suspend", "org-1", 409, "this computer was deleted and cannot be restarted"},
      {app.get(), "POST", "/computers/c-vm/suspend", "org-2", 404, "computer not found"},
      {app.get(), "GET", "/computers/c-vm/view", "org-1", 409,
       "this computer has no view endpoint; headless classes are not watchable"},
      {app.get(), "POST", "/fleet/prune", "org-1", 400, "this deployment has no local image store"},
  };
  for (const auto& tc : cases) {
    auto r = Call(*tc.app, tc.method, tc.path, nullptr, tc.org);
    EXPECT_EQ(r.status, tc.status) << tc.path;
    EXPECT_EQ(r.body["error"], tc.error) << tc.path;
  }
  auto view = Call(*app, "GET", "/computers/c-view/view");
  // Viewing needs only the endpoint stored in the row, so it works without the provider.
  EXPECT_EQ(view.body, json({{"id", "c-view"}, {"view_endpoint", "vnc://10.0.0.9:5900"}, {"status", "active"}}));
  // Nothing was recorded for the refused actions.
  auto vm = db->Get<domain::Computer>(ctx, {"c-vm"});
  // Read from the database again, because a status changed before the provider failed would not
  // show in the reply.
  EXPECT_EQ((*vm)->Status, "active");
  auto storage = Call(*bareApp, "GET", "/fleet/storage");
  EXPECT_EQ(storage.status, 200);
  // Without a registry the route still answers 200: no image storage is reported, but the figures
  // of the machine's own disk are there.
  EXPECT_EQ(storage.body["supported"], false);
  EXPECT_EQ(storage.body["usage"], json::array());
  EXPECT_TRUE(storage.body["host"].is_null());
  EXPECT_GT(storage.body["machine"]["disk_total"].get<int64_t>(), 0);
}

// Follows a grant from its inferred form to the confirmed one, and checks which parts come from
// the repository URL and which from the folder.
TEST_P(FleetTest, ProjectsAndTheirGrants) {
  if (!db) GTEST_SKIP();
  FleetHandler h = Handler(/*hostFolders=*/true);
  auto app = AppFor(h);
  TempDir folder;
  // The two manifests should add the npm and the Python registry, while the directory named go.mod
  // should add nothing.
  WriteFile(folder / "package.json", "{}");
  WriteFile(folder / "pyproject.toml", "");
  WriteFile(folder / "go.mod/inner", "");  // a folder of that name is no manifest
  auto made = Call(*app, "POST", "/projects",
                   {{"name", "Site"}, {"repo_url", "git@code.example.test:team/site.git"},
                    {"default_branch", "main"}, {"local_path", folder.path()}});
  ASSERT_EQ(made.status, 201) << made.raw;
  json grant = made.body["grant"];
  // The repository's host plus two registries; a third registry would mean that the go.mod folder
  // had counted.
  ASSERT_EQ(grant["Hosts"].size(), 3u);
  EXPECT_EQ(grant["Hosts"][0], "code.example.test");
  // Compared as a set, so the order of the registries is left open. The repository's host is
  // expected first because it is added before the folder is looked at.
  std::set<std::string> registries = {grant["Hosts"][1], grant["Hosts"][2]};
  EXPECT_EQ(registries, (std::set<std::string>{"registry.npmjs.org", "pypi.org"}));
  EXPECT_EQ(grant["Paths"], json::array({folder.path()}));
  EXPECT_EQ(grant["Tools"], json::array({"shell", "read", "write", "edit", "find", "grep", "tasks", "think", "finish"}));
  EXPECT_EQ(grant["MCPServers"], json::array());
  EXPECT_EQ(grant["Source"], "inferred");
  EXPECT_EQ(made.body["project"]["GrantID"], grant["ID"]);
  EXPECT_EQ(made.body["project"]["CreatedBy"], "");  // the test sign-in sets no user id
  std::string id = made.body["project"]["ID"];
  // An api or worker server does not look at its host's folders: the same
  // project there infers from the repository alone.
  {
    // The same folder is sent to a handler with host folders off. CreateProject clears the path
    // there, so neither registries nor Paths may appear.
    FleetHandler remote = Handler(/*hostFolders=*/false);
    auto remoteApp = AppFor(remote);
    auto elsewhere = Call(*remoteApp, "POST", "/projects",
                          {{"name", "Site"}, {"repo_url", "git@code.example.test:team/site.git"},
                           {"local_path", folder.path()}});
    ASSERT_EQ(elsewhere.status, 201) << elsewhere.raw;
    EXPECT_EQ(elsewhere.body["grant"]["Hosts"], json::array({"code.example.test"}));
    EXPECT_EQ(elsewhere.body["grant"]["Paths"], json::array());
    // Removes this extra project so that the list further down holds just Site and Notes.
    ASSERT_TRUE(db->Delete<domain::Project>(ctx, "WHERE id = ?", {elsewhere.body["project"]["ID"].get<std::string>()}));
  }

  EXPECT_EQ(Call(*app, "POST", "/projects", {{"name", " \t "}}).body["error"], "name is required");
  // A number where a string belongs is a malformed body, which is answered before the check for an
  // empty name.
  EXPECT_EQ(Call(*app, "POST", "/projects", {{"name", 5}}).body["error"], "invalid body");
  // With neither a repository nor a folder there is nothing to infer hosts or paths from.
  auto bare = Call(*app, "POST", "/projects", {{"name", "Notes"}});
  EXPECT_EQ(bare.body["grant"]["Hosts"], json::array());
  EXPECT_EQ(bare.body["grant"]["Paths"], json::array());

  auto list = Call(*app, "GET", "/projects");
  ASSERT_EQ(list.body["projects"].size(), 2u);
  EXPECT_EQ(Call(*app, "GET", "/projects", nullptr, "org-2").raw, R"({"projects":[]})");
  EXPECT_EQ(Call(*app, "GET", "/projects/" + id + "/grant").body["grant"]["ID"], grant["ID"]);
  EXPECT_EQ(Call(*app, "GET", "/projects/" + id + "/grant", nullptr, "org-2").body["error"], "project not found");

  // Sends two of the four lists; the other two are saved empty.
  auto saved = Call(*app, "PUT", "/projects/" + id + "/grant", {{"hosts", {"pypi.org"}}, {"tools", {"read"}}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["grant"]["Hosts"], json::array({"pypi.org"}));
  EXPECT_EQ(saved.body["grant"]["Paths"], json::array());  // a missing key empties its list
  EXPECT_EQ(saved.body["grant"]["Source"], "confirmed");
  // Reads the grant back from the database to show that the change was stored and not merely
  // echoed in the reply.
  auto again = db->Get<domain::Grant>(ctx, {grant["ID"].get<std::string>()});
  EXPECT_EQ((*again)->Tools, std::vector<std::string>{"read"});
  // A single string is not accepted in place of a list of strings.
  EXPECT_EQ(Call(*app, "PUT", "/projects/" + id + "/grant", {{"hosts", "x"}}).body["error"], "invalid body");

  // One project without a grant id and one whose id leads to no row. They get different messages,
  // since the lookups fail at different steps.
  domain::Project noGrant{.ID = "p-bare", .OrgID = "org-1", .Name = "x"};
  domain::Project lost{.ID = "p-lost", .OrgID = "org-1", .Name = "y", .GrantID = std::string("g-none")};
  ASSERT_TRUE(db->Insert(ctx, noGrant));
  ASSERT_TRUE(db->Insert(ctx, lost));
  EXPECT_EQ(Call(*app, "GET", "/projects/p-bare/grant").body["error"], "project has no grant");
  EXPECT_EQ(Call(*app, "GET", "/projects/p-lost/grant").body["error"], "grant not found");
}

// A plain TEST, because hostOf works on text alone and needs no database.
TEST(FleetProjects, HostOfRepositoryURLs) {
  // Each URL with the host expected from it, covering schemes, ports, scp-style addresses,
  // surrounding blanks and empty input.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"https://code.example.test/team/site.git", "code.example.test"},
      {"http://code.example.test:8080/x", "code.example.test"},
      {"git@code.example.test:team/site.git", "code.example.test"},
      {"  ssh-git@host.test:x  ", "host.test"},
      {"user@host.test/x", "user@host.test"},  // no "git" before the at sign: kept
      {"code.example.test", "code.example.test"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(hostOf(url), host) << url;
}

// TEST_P cases run only for a suite that has been instantiated with parameters, so the fixture is
// registered here, after the last of them.
MURVO_DB_TEST_SUITE(FleetTest);

}  // namespace
}  // namespace murvo::handlers
