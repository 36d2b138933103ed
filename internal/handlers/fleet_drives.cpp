// The drive API: the drives of the caller's organisation, their files, and
// the shares of host folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/handlers/json_body.hpp"
#include "internal/drive/beneath.hpp"
#include "internal/drive/drive.hpp"
#include "internal/handlers/fleet.hpp"
#include "internal/handlers/settings.hpp"
#include "internal/handlers/task_drives.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "internal/handlers/respond.hpp"

namespace murvo::handlers {

namespace {

using respond::kDriveOfOrg;
// Most recently updated first. ListDrives is its one user here and binds the organisation id to
// the single placeholder.
constexpr std::string_view kDrivesOfOrg = "WHERE org_id = ? ORDER BY updated_at DESC";

using respond::Fail;

// The folder name drive::Root receives for a drive. It falls back to the ID, so a record without a
// slug still names a folder of its own.
std::string SlugOrID(const domain::Drive& d) { return d.Slug.empty() ? d.ID : d.Slug; }

// A null run id and an empty one both mean unlocked, so the callers need not tell the two apart.
bool Locked(const domain::Drive& d) { return d.LockedByRunID && !d.LockedByRunID->empty(); }

// The fields every view of a drive adds to its record.
nlohmann::json View(const domain::Drive& d, const std::string& root) {
  // The record's own fields keep the names of its JSON conversion (ID, Slug, HostPath). The
  // snake_case keys added below sit beside them, and host_path is the resolved root, which is
  // filled even where the stored HostPath is empty.
  nlohmann::json j = d;
  j["size_bytes"] = drive::Size(root);
  j["locked"] = Locked(d);
  j["host_path"] = root;
  j["share_kind"] = d.ShareKind;
  j["work_branch"] = d.WorkBranch;
  j["backup_path"] = d.BackupPath;
  return j;
}

// Returns an empty string for a missing key and for a value of another type, so {"name": 5} reads
// the same as no name at all.
std::string StringField(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The NUL check comes first because stat stops at the first NUL: "/tmp\0x" would be tested as
// "/tmp" while the longer string went on to be stored. stat follows links, so a link to a folder
// counts as a folder.
bool IsFolder(const std::string& p) {
  struct stat st {};
  return p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Media types of previews by file-name extension.
std::string contentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},   {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".pdf", "application/pdf"},          {".zip", "application/zip"},
      {".gz", "application/gzip"},           {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},                 {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},                {".wav", "audio/wav"},
  };
  // Only the last path component is searched for a dot. For "a.b/readme" the leaf is "readme",
  // which has no extension and falls to application/octet-stream.
  size_t slash = name.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = leaf.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Takes the text from the last dot on and lowers its case, so "Photo.JPG" matches ".jpg" and
  // "x.tar.gz" matches ".gz".
  std::string ext = base::ToLower(leaf.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

// Sends an open file as the streamed body.
void sendFile(web::Ctx& c, int fd, std::string_view name) {
  c.Set("Content-Type", contentTypeFor(name));
  // The descriptor belongs to this object from here on. The stream callback holds a shared
  // reference, so the file stays open after sendFile returns and closes when the last reference
  // goes.
  auto file = std::make_shared<drive::detail::Fd>(fd);
  c.SendStream([file](base::Writer& w) -> base::Status {
    // A 64 KiB buffer on the heap, reused for each round, keeps memory use constant whatever the
    // file's size.
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    while (true) {
      ssize_t n = ::read(file->get(), buf.get(), 1 << 16);
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Failf("read: {}", drive::detail::ErrnoText(errno));
      if (n == 0) return base::Ok();
      // A failed write ends the stream at once, and its error is passed on instead of reading the
      // rest of the file.
      if (auto st = w.Write(std::string_view(buf.get(), static_cast<size_t>(n))); !st) return st;
    }
  });
}

// The lambdas keep the raw this pointer, so the handler has to outlive the router that holds these
// routes.
void FleetHandler::RegisterDriveRoutes(web::Router& r) {
  r.Get("/drives", [this](web::Ctx& c) { ListDrives(c); });
  r.Post("/drives", [this](web::Ctx& c) { CreateDrive(c); });
  r.Post("/drives/inspect", [this](web::Ctx& c) { InspectShare(c); });
  r.Get("/drives/:id", [this](web::Ctx& c) { GetDrive(c); });
  r.Delete("/drives/:id", [this](web::Ctx& c) { DeleteDrive(c); });
  r.Post("/drives/:id/restore-original", [this](web::Ctx& c) { RestoreShare(c); });
  r.Post("/drives/:id/discard-backup", [this](web::Ctx& c) { DiscardShareBackup(c); });
  r.Get("/drives/:id/files", [this](web::Ctx& c) { ListDriveFiles(c); });
  r.Get("/drives/:id/file", [this](web::Ctx& c) { ReadDriveFile(c); });
}

void FleetHandler::RegisterRoutes(web::Router& r) {
  r.Get("/runs", [this](web::Ctx& c) { ListRuns(c); });
  r.Get("/runs/:id/steps", [this](web::Ctx& c) { ListRunSteps(c); });
  r.Get("/runs/:id/artifacts", [this](web::Ctx& c) { ListRunArtifacts(c); });
  r.Get("/artifacts/:id", [this](web::Ctx& c) { DownloadArtifact(c); });
  r.Post("/computers/:id/suspend", [this](web::Ctx& c) { SuspendComputer(c); });
  r.Post("/computers/:id/resume", [this](web::Ctx& c) { ResumeComputer(c); });
  r.Post("/computers/:id/terminate", [this](web::Ctx& c) { TerminateComputer(c); });
  r.Get("/computers/:id/view", [this](web::Ctx& c) { ViewComputer(c); });
  r.Get("/fleet/storage", [this](web::Ctx& c) { HostStorage(c); });
  r.Post("/fleet/prune", [this](web::Ctx& c) { PruneImages(c); });
  RegisterDriveRoutes(r);
  r.Post("/projects", [this](web::Ctx& c) { CreateProject(c); });
  r.Get("/projects", [this](web::Ctx& c) { ListProjects(c); });
  r.Get("/projects/:id/grant", [this](web::Ctx& c) { GetGrant(c); });
  r.Put("/projects/:id/grant", [this](web::Ctx& c) { ConfirmGrant(c); });
}

// The shared first step of the handlers for a single drive. An empty result means the error
// response is already written, so the caller must return without answering again. Both the id and
// the caller's organisation go into the query, which makes another organisation's drive look the
// same as a missing one: 404.
std::optional<domain::Drive> FleetHandler::driveForOrg(web::Ctx& c) {
  if (!DB) {
    Fail(c, 500, "failed to load drive");
    return std::nullopt;
  }
  auto d = DB->SelectOne<domain::Drive>(c.Context(), kDriveOfOrg, {c.Params("id"), middleware::GetActiveOrgID(c)});
  if (!d) {
    Fail(c, 500, "failed to load drive");
    return std::nullopt;
  }
  // The outer result tells whether the query ran, the inner optional whether a row matched. That
  // is why a database failure is 500 and an absent row 404.
  if (!*d) {
    Fail(c, 404, "drive not found");
    return std::nullopt;
  }
  return **d;
}

void FleetHandler::ListDrives(web::Ctx& c) {
  if (!DB) return Fail(c, 500, "failed to list drives");
  auto rows = DB->Select<domain::Drive>(c.Context(), kDrivesOfOrg, {middleware::GetActiveOrgID(c)});
  if (!rows) return Fail(c, 500, "failed to list drives");
  nlohmann::json list = nlohmann::json::array();
  // The size is taken from the folder on disk for each drive in the list, so the cost of this
  // route grows with the drives and their contents.
  for (const auto& d : *rows) list.push_back(View(d, drive::Root(dataDir(), d.OrgID, SlugOrID(d), d.HostPath)));
  c.JSON({{"drives", list}});
}

// Validates the request, settles the slug and the folder, optionally prepares a share, then stores
// the row. The folder comes from the request, else from the organisation's drive root, else
// HostPath stays empty and drive::Root places the drive under the data directory.
void FleetHandler::CreateDrive(web::Ctx& c) {
  if (refuseDuplicateKeys(c)) return;
  nlohmann::json body = nlohmann::json::parse(c.Body(), nullptr, false);
  // A body that does not parse or is no object gives an empty name and is refused just below. The
  // later lookups on body rely on that: past the name check it is known to be an object.
  std::string name = body.is_object() ? std::string(base::TrimSpaceUnicode(StringField(body, "name"))) : "";
  if (name.empty()) return Fail(c, 400, "name is required");
  std::string host(base::TrimSpaceUnicode(StringField(body, "host_path")));
  // Only a JSON true turns preparation on; the string "true" or the number 1 counts as false.
  bool prepare = body.contains("prepare") && body["prepare"].is_boolean() && body["prepare"].get<bool>();
  if (!host.empty()) {
    // Checked before the path is looked at, so a server without host folders gives one answer
    // whether or not the folder exists.
    if (!HostFolders) return Fail(c, 400, kHostFoldersLocalOnly);
    if (!host.starts_with('/')) return Fail(c, 400, "the folder must be an absolute path");
    if (!IsFolder(host)) return Fail(c, 400, "that folder does not exist");
  }
  std::string org = middleware::GetActiveOrgID(c);
  const base::Context& ctx = c.Context();
  // A parent is one of the caller's own drives; another organisation's
  // drive is not theirs to name. Checked before anything is made on disk.
  std::string parent = StringField(body, "parent_id");
  if (!parent.empty()) {
    auto p = DB ? DB->SelectOne<domain::Drive>(ctx, "WHERE id = ? AND org_id = ?", {parent, org})
                : base::Result<std::optional<domain::Drive>>(std::nullopt);
    if (!p) return Fail(c, 500, "failed to load drive");
    if (!*p) return Fail(c, 404, "drive not found");
  }
  // The slug is settled before the folder because it becomes the last part of the path: "Q3
  // Report" gives q3-report, and a second drive of that name gets q3-report-2.
  std::string slug = uniqueSlug(ctx, DB.get(), org, name);
  if (host.empty()) {
    // Without a requested folder, a configured drive root turns the new drive into a host folder.
    // With root "/home/u/Drives" and slug "notes", host becomes "/home/u/Drives/notes", and
    // DeleteDrive rebuilds the same path to recognise it.
    if (std::string root = driveRootFor(DB.get(), org); !root.empty()) {
      host = drive::JoinPath(root, slug);
      if (!drive::Ensure(host)) return Fail(c, 500, "could not create the drive folder");
    }
  }
  domain::Drive d{.ID = base::NewUUID(), .OrgID = org, .Name = name, .Slug = slug, .HostPath = host};
  // A managed drive still has an empty host here, so prepare has no effect on it.
  if (prepare && !host.empty()) {
    auto p = drive::Prepare(ctx, host, drive::Slugify(name));
    if (!p) return Fail(c, 400, p.error().What());
    d.ShareKind = p->ShareKind;
    // Preparation may move the share: for a folder inside a git repository the stored path becomes
    // the repository's root.
    d.HostPath = p->HostPath;
    d.GitRoot = p->GitRoot;
    d.WorkBranch = p->WorkBranch;
    d.BaseRef = p->BaseRef;
    d.BackupPath = p->BackupPath;
    d.ShadowGitDir = p->ShadowGitDir;
    d.OriginalCommit = p->OriginalCommit;
  }
  if (!parent.empty()) d.ParentID = parent;
  if (!DB || !DB->Insert(ctx, d)) return Fail(c, 500, "failed to create drive");
  // The drive is stored and answered as made; a folder that could not be
  // made is logged with the drive.
  const std::string root = drive::Root(dataDir(), d.OrgID, SlugOrID(d), d.HostPath);
  if (auto st = drive::Ensure(root); !st)
    Log->Warn("drive folder not created", {{"error", st.error()}, {"drive_id", d.ID}, {"path", root}});
  c.JSON({{"drive", d}});
}

// Classifies a folder for a share and stores no record. When classification fails, refused still
// carries the preview and the inner repositories, and both go out with the 400.
void FleetHandler::InspectShare(web::Ctx& c) {
  if (refuseDuplicateKeys(c)) return;
  nlohmann::json body = nlohmann::json::parse(c.Body(), nullptr, false);
  if (!body.is_object()) return Fail(c, 400, "the folder must be an absolute path");
  // Inspection reads the folders of the machine the server runs on.
  if (!HostFolders) return Fail(c, 400, kHostFoldersLocalOnly);
  drive::ClassifyResult refused;
  auto r = drive::Classify(c.Context(), StringField(body, "path"), &refused);
  if (!r) {
    // With no inner repositories the field is null, not an empty list.
    nlohmann::json inner = refused.InnerRepos.empty() ? nlohmann::json(nullptr) : nlohmann::json(refused.InnerRepos);
    c.Status(400).JSON({{"error", r.error().What()}, {"preview", refused.Preview}, {"inner_repos", inner}});
    return;
  }
  c.JSON({{"kind", r->Kind}, {"git_root", r->GitRoot}, {"nested_in_parent", r->NestedInParent},
          {"preview", r->Preview}});
}

void FleetHandler::GetDrive(web::Ctx& c) {
  auto d = driveForOrg(c);
  if (!d) return;
  std::string root = drive::Root(dataDir(), d->OrgID, SlugOrID(*d), d->HostPath);
  c.JSON({{"drive", *d},
          {"size_bytes", drive::Size(root)},
          {"locked", Locked(*d)},
          {"host_path", root},
          {"share_kind", d->ShareKind},
          {"work_branch", d->WorkBranch},
          {"backup_path", d->BackupPath}});
}

// The lock check precedes any removal, so a drive held by a run keeps both its folder and its row.
void FleetHandler::DeleteDrive(web::Ctx& c) {
  auto d = driveForOrg(c);
  if (!d) return;
  if (Locked(*d)) return Fail(c, 409, "drive is in use by a run");
  // Only folders the system made are removed: a managed drive's, or one made
  // under the drive root for this drive. A folder the person shared (a whole
  // repository, for a git share) and a shadow share's backup stay.
  bool ours = base::TrimSpaceUnicode(d->HostPath).empty();
  // A git share is ruled out before the path comparison, so a repository that happens to lie at
  // the drive root's path for this slug is still kept.
  if (!ours && d->ShareKind != "git") {
    std::string root = driveRootFor(DB.get(), d->OrgID);
    ours = !root.empty() && drive::SamePath(d->HostPath, drive::JoinPath(root, SlugOrID(*d)));
  }
  if (ours) {
    // The error_code overload keeps remove_all from throwing on a file it cannot delete; the row
    // is deleted whatever ec holds.
    std::error_code ec;
    std::filesystem::remove_all(drive::Root(dataDir(), d->OrgID, SlugOrID(*d), d->HostPath), ec);
  }
  auto n = DB->Delete<domain::Drive>(c.Context(), kDriveOfOrg, {d->ID, d->OrgID});
  if (!n) return Fail(c, 500, "failed to delete drive");
  c.JSON({{"ok", true}});
}

// Works only on a shadow share, since that is the kind with a snapshot: the shadow git directory
// and the original commit recorded by CreateDrive are what Restore receives.
void FleetHandler::RestoreShare(web::Ctx& c) {
  auto d = driveForOrg(c);
  if (!d) return;
  if (Locked(*d)) return Fail(c, 409, "drive is in use by a run");
  if (d->ShareKind != "shadow") return Fail(c, 400, "this drive has no original snapshot");
  if (auto e = drive::Restore(c.Context(), d->ShadowGitDir, d->HostPath, d->OriginalCommit); !e) {
    return Fail(c, 400, e.error().What());
  }
  c.JSON({{"ok", true}});
}

void FleetHandler::DiscardShareBackup(web::Ctx& c) {
  auto d = driveForOrg(c);
  if (!d) return;
  if (Locked(*d)) return Fail(c, 409, "drive is in use by a run");
  if (d->ShareKind != "shadow" || base::TrimSpaceUnicode(d->BackupPath).empty()) {
    return Fail(c, 400, "this drive has no original snapshot");
  }
  if (auto e = drive::DiscardBackup(d->BackupPath); !e) return Fail(c, 400, e.error().What());
  // Runs after the backup is gone. Turning the kind to "host" and clearing the snapshot fields
  // makes a later restore or discard stop at the ShareKind check with 400.
  auto n = DB->UpdateColumns<domain::Drive>(
      c.Context(), {{"share_kind", "host"}, {"backup_path", ""}, {"shadow_git_dir", ""}, {"original_commit", ""}},
      kDriveOfOrg, {d->ID, d->OrgID});
  if (!n) return Fail(c, 500, "failed to save");
  c.JSON({{"ok", true}});
}

void FleetHandler::ListDriveFiles(web::Ctx& c) {
  auto d = driveForOrg(c);
  if (!d) return;
  std::string path = c.Query("path");
  // An empty path lists the top of the drive. A path that leaves the drive comes back as an error
  // and is answered with 400.
  auto entries = drive::List(drive::Root(dataDir(), d->OrgID, SlugOrID(*d), d->HostPath), path);
  if (!entries) return Fail(c, 400, entries.error().What());
  c.JSON({{"path", path}, {"entries", *entries}});
}

// Resolves the path, opens it beneath the drive's root, checks the open file and streams it. Type
// and size are read from the descriptor, not from the path, so they describe the very file that is
// sent even if the name is replaced meanwhile.
void FleetHandler::ReadDriveFile(web::Ctx& c) {
  auto d = driveForOrg(c);
  if (!d) return;
  std::string path = c.Query("path");
  if (path.empty()) return Fail(c, 400, "path is required");
  std::string root = drive::Root(dataDir(), d->OrgID, SlugOrID(*d), d->HostPath);
  auto rel = drive::ResolveRel(root, path);
  if (!rel) return Fail(c, 400, rel.error().What());
  // O_PATH gives a handle that serves only as the starting point for the lookup below; the folder
  // itself is not opened for reading.
  drive::detail::Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return Fail(c, 404, "file not found");
  // Opened beneath the drive's folder: a link planted in the drive cannot
  // lead the preview to a file elsewhere.
  int fd = drive::detail::OpenBeneath(rootfd.get(), *rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // errno still belongs to OpenBeneath here, so no other call may come between the open and this
    // test.
    if (drive::detail::LeavesFolder(errno)) return Fail(c, 400, drive::ErrOutsideDrive.What());
    return Fail(c, 404, "file not found");
  }
  // Owns the descriptor through the checks that follow, so each early return closes it.
  drive::detail::Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail(c, 404, "file not found");
  if (S_ISDIR(st.st_mode)) return Fail(c, 400, "path is a directory");
  // Turns away FIFOs, sockets and devices. O_NONBLOCK at the open is what lets a FIFO without a
  // writer get this far instead of hanging the request.
  if (!S_ISREG(st.st_mode)) return Fail(c, 404, "file not found");
  // A file of exactly kMaxPreviewBytes still passes; one byte more gives 413.
  if (st.st_size > kMaxPreviewBytes) return Fail(c, 413, "file too large to preview");
  ::fcntl(file.get(), F_SETFL, 0);
  // release hands the descriptor to sendFile, so the local owner does not close it while the
  // stream is being read. O_NONBLOCK was needed only for the open and is cleared just before.
  sendFile(c, file.release(), *rel);
}

}  // namespace murvo::handlers
