// A worker's side of a cloud run's drive (the upload before the run arrives,
// the download for sync-back) and artifact downloads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "internal/drive/beneath.hpp"
#include "internal/drive/drive.hpp"
#include "internal/handlers/fleet.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "internal/handlers/respond.hpp"
#include "internal/handlers/store_errors.hpp"

namespace murvo::handlers {

// Keeps the drive archives that reach a worker ahead of their runs, and serves drives and
// artifacts back over HTTP. An upload is streamed to a file named by organisation and run under
// the staging folder; when the run is handed over, that file is found by the same two ids and
// unpacked or staged into the worker's own drive store. Uploads for runs not yet in the database
// are limited per person through marker files kept beside the archives, and a process-wide lock
// covers the counting and the file creation. An artifact download tries the task's drive, then the
// local artifact store, then the remote worker.
void sendFile(web::Ctx& c, int fd, std::string_view name);

namespace {

using respond::kDriveOfOrg;
// The organisation is recorded on the task, so a step run is tied to it by way of its run. A count
// of 0 means either that the step run does not exist or that it belongs to another organisation.
constexpr std::string_view kStepRunsOfOrg =
    "SELECT count(*) FROM step_runs sr JOIN runs r ON r.id = sr.run_id JOIN tasks t ON t.id = r.task_id "
    "WHERE sr.id = ? AND t.org_id = ?";
// Whether a run of the organisation has arrived on this worker.
constexpr std::string_view kRunOfOrg =
    "SELECT count(*) FROM runs r JOIN tasks t ON t.id = r.task_id WHERE r.id = ? AND t.org_id = ?";

using respond::Fail;

// Drive folders are named by slug, with the ID standing in when the slug is empty. The worker's
// store and the artifact download both build roots through this, so they have to agree on the
// name.
std::string slugOrIDOf(const domain::Drive& d) { return d.Slug.empty() ? d.ID : d.Slug; }

// A worker keeps every drive in its own store: the records it holds came
// from a local server, whose host folders name nothing on this machine.
std::string WorkerRoot(std::string_view dataDir, const domain::Drive& d) {
  return drive::Root(dataDir, d.OrgID, slugOrIDOf(d), "");
}

// Trailing slashes are dropped first, so "a/b/" gives "b". A path without a slash comes back
// whole, while "/" gives an empty string, which callers must allow for.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// Turns an id into a single path component, so that joining it to a folder cannot add further
// levels: "a/b" becomes "b". An id that leaves no usable name becomes "_", so the result is never
// empty.
std::string sanitizeID(std::string_view id) {
  std::string c = drive::CleanPath("/" + std::string(id));
  std::string last = BaseName(c);
  if (last.empty() || last == "." || last == "/") return "_";
  return last;
}

// The upload and the later hand-over both find the archive through this path, for example
// staging/org1/run1.tar.gz below the data folder. Changing the layout also affects the sweep and
// the per-person counts, which work on the organisation's folder.
std::string stagedDrivePath(std::string_view dataDir, std::string_view orgID, std::string_view runID) {
  return drive::JoinPath(drive::JoinPath(drive::JoinPath(dataDir, "staging"), sanitizeID(orgID)),
                         sanitizeID(runID) + ".tar.gz");
}

// Removes entries last modified longer ago than stagedDriveTTL. A folder that cannot be opened is
// left alone without an error.
void sweepStagedDrives(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  auto cutoff = std::chrono::system_clock::now() - stagedDriveTTL;
  // Names are gathered first and unlinked after the loop, so the directory does not change while
  // it is being read.
  std::vector<std::string> old;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // A symbolic link is judged by its own age, not by that of its target.
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (mtime < cutoff) old.emplace_back(n);
  }
  // With flag 0 unlinkat refuses directories, so the .uploaders folder survives even when its time
  // is past the cutoff.
  for (const auto& n : old) ::unlinkat(::dirfd(d), n.c_str(), 0);
  ::closedir(d);
}

// Returns the number and total size of the archives in the folder, leaving out the one at path.
// Only regular files count, which also keeps the .uploaders folder out of the sum.
std::pair<int64_t, int64_t> stagedDrivesBesides(const std::string& folder, const std::string& path) {
  int64_t count = 0, bytes = 0;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return {0, 0};
  std::string own = BaseName(path);
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == ".." || n == own) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    count++;
    bytes += st.st_size;
  }
  ::closedir(d);
  return {count, bytes};
}

// Counts one person's waiting archives through the markers in .uploaders/<person>, each named
// after its archive. The size comes from the archive, as the marker is empty. With markers for
// a.tar.gz (10 bytes) and b.tar.gz, and b.tar.gz as the current path, the result is {1, 10}.
std::pair<int64_t, int64_t> stagedDrivesOf(const std::string& folder, const std::string& person,
                                           const std::string& path) {
  int64_t count = 0, bytes = 0;
  std::string marks = drive::JoinPath(drive::JoinPath(folder, ".uploaders"), sanitizeID(person));
  DIR* d = ::opendir(marks.c_str());
  if (!d) return {0, 0};
  std::string own = BaseName(path);
  auto cutoff = std::chrono::system_clock::now() - stagedDriveTTL;
  std::vector<std::string> stale;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat mark {}, st {};
    bool markOld = ::fstatat(::dirfd(d), de->d_name, &mark, AT_SYMLINK_NOFOLLOW) != 0 ||
                   std::chrono::system_clock::time_point(std::chrono::seconds(mark.st_mtim.tv_sec)) < cutoff;
    std::string staged = drive::JoinPath(folder, std::string(n));
    // A marker counts only while it is recent and its archive is still a regular file. Handing a
    // drive over unlinks the archive but not the marker, so leftovers are cleared here.
    if (markOld || ::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      stale.emplace_back(n);
      continue;
    }
    // A repeated upload for the same run replaces its archive, so the old one must not count
    // against the new one.
    if (n == own) continue;
    count++;
    bytes += st.st_size;
  }
  for (const auto& n : stale) ::unlinkat(::dirfd(d), n.c_str(), 0);
  ::closedir(d);
  return {count, bytes};
}

namespace {

// The drive uploaded for a run handed to this worker, open for reading. No
// upload: no file and no error.
struct StagedUpload : base::Reader {
  // Must stay declared before fd: members are initialised in declaration order, and fd is opened
  // from path.
  std::string path;
  drive::detail::Fd fd;
  // Set only when opening failed for a reason other than a missing file, so an empty fd with no
  // err means that nothing was uploaded.
  std::optional<base::Error> err;

  StagedUpload(std::string_view dataDir, std::string_view orgID, std::string_view runID)
      : path(stagedDrivePath(dataDir.empty() ? "./data" : dataDir, orgID, runID)),
        fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd && errno != ENOENT) err = drive::detail::PathError("open", path, errno);
  }

  // Retries a read interrupted by a signal; a result of 0 marks the end of the archive.
  base::Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Failf("read: {}", drive::detail::ErrnoText(errno));
      return static_cast<size_t>(n);
    }
  }
};

}  // namespace

// Unpacks the run's upload into the worker's store. Without a drive or an upload it returns a
// default result, so a run with nothing staged is not an error.
drive::UnpackResult unpackStagedDrive(std::string_view dataDir, std::string_view orgID, std::string_view runID,
                                      const std::optional<domain::Drive>& drv) {
  drive::UnpackResult res;
  if (!drv) return res;
  StagedUpload in(dataDir, orgID, runID);
  if (!in.fd) {
    if (in.err) res.Err = base::Fail(*in.err);
    return res;
  }
  domain::Drive target = *drv;
  // The store folder depends on the organisation, so the caller's orgID replaces whatever the
  // drive record carries.
  target.OrgID = std::string(orgID);
  res = drive::Unpack(WorkerRoot(dataDir.empty() ? "./data" : dataDir, target), in);
  // The archive is removed whether or not unpacking succeeded, so another attempt needs a new
  // upload.
  in.fd.reset();
  ::unlink(in.path.c_str());
  return res;
}

void FleetHandler::RegisterWorkerRoutes(web::Router& r) {
  r.Get("/runs/:id/drive", [this](web::Ctx& c) { ExportRunDrive(c); });
  r.Post("/runs/:id/drive", [this](web::Ctx& c) { StageRunDrive(c); });
  r.Get("/artifacts/:id", [this](web::Ctx& c) { DownloadArtifact(c); });
}

// An empty result means the response has already been written, so callers just return. The query
// matches the run through its task's organisation, which makes a run of another organisation look
// the same as a missing one.
std::optional<domain::Run> FleetHandler::runForOrg(web::Ctx& c) {
  if (!DB) {
    Fail(c, 404, "run not found");
    return std::nullopt;
  }
  return foundOrAnswer(c,
                       DB->SelectOne<domain::Run>(c.Context(),
                                                  "WHERE id = ? AND task_id IN (SELECT id FROM tasks WHERE org_id = ?)",
                                                  {c.Params("id"), middleware::GetActiveOrgID(c)}),
                       "run not found", {{"run_id", c.Params("id")}});
}

void FleetHandler::ExportRunDrive(web::Ctx& c) {
  auto run = runForOrg(c);
  if (!run) return;
  // DB needs no check here, because runForOrg returns a run only when DB is set.
  auto task = foundOrAnswer(c, DB->Get<domain::Task>(c.Context(), {run->TaskID}), "task not found",
                            {{"run_id", run->ID}});
  if (!task) return;
  if (!task->DriveID || task->DriveID->empty()) return Fail(c, 404, "this run has no drive");
  auto d = foundOrAnswer(
      c, DB->SelectOne<domain::Drive>(c.Context(), kDriveOfOrg, {*task->DriveID, middleware::GetActiveOrgID(c)}),
      "drive not found", {{"run_id", run->ID}});
  if (!d) return;
  // The streaming callback takes its own copy of root, so packing does not depend on this
  // function's locals.
  std::string root = WorkerRoot(dataDir(), *d);
  c.Set("Content-Type", "application/gzip");
  c.Set("Content-Disposition", "attachment; filename=\"drive.tar.gz\"");
  // The status is sent before packing starts; a failure part way leaves the
  // client a broken stream, which its reader refuses.
  c.SendStream([root](base::Writer& w) { return drive::Pack(root, w); });
}

void FleetHandler::StageRunDrive(web::Ctx& c) {
  std::string org = middleware::GetActiveOrgID(c);
  if (org.empty()) return Fail(c, 401, "authentication required");
  std::string runID = c.Params("id");
  if (runID.empty()) return Fail(c, 400, "a run id is required");
  std::string path = stagedDrivePath(dataDir(), org, runID);
  std::string folder = path.substr(0, path.rfind('/'));
  if (!drive::Ensure(folder)) return Fail(c, 500, "could not stage the drive");
  // An upload for a run that has not arrived yet has nothing to vouch for
  // its id: what one person may hold of those is bounded, so that uploads
  // for runs that never come fail no one else's hand-off. The file is made
  // under the lock, so uploads that start together count each other.
  bool arrived = false;
  // A failed lookup leaves arrived false, so the upload falls under the per-person limits.
  if (DB) {
    auto held = DB->ScanValue<int64_t>(c.Context(), kRunOfOrg, {runID, org});
    arrived = held && *held && **held > 0;
  }
  std::string person = sanitizeID(middleware::GetUserID(c));
  // The user id in the claims takes precedence over the one from GetUserID when it is not empty.
  // The result names the marker folder, hence sanitizeID.
  if (const auto* claims = middleware::GetClaims(c); claims && !claims->UserID.empty()) {
    person = sanitizeID(claims->UserID);
  }
  int64_t othersBytes = 0;
  int fd = -1;
  {
    static std::mutex stagingMu;
    // The lock ends before the body is read, so a slow upload does not hold up others.
    std::lock_guard g(stagingMu);
    sweepStagedDrives(folder);
    if (!arrived) {
      auto [count, bytes] = stagedDrivesOf(folder, person, path);
      // The count leaves out this run's own archive, so someone at the limit can still send the
      // same run's drive again.
      if (count >= kMaxStagedDrives) {
        return Fail(c, 507, fmt::format("you already have {} drives waiting for runs that have not arrived; "
                                        "start those runs or wait until they are handed over",
                                        kMaxStagedDrives));
      }
      othersBytes = bytes;
      std::string marks = drive::JoinPath(drive::JoinPath(folder, ".uploaders"), person);
      if (!drive::Ensure(marks)) return Fail(c, 500, "could not stage the drive");
      // The marker is made before the archive and shares its name, which is how stagedDrivesOf
      // links the two.
      drive::detail::Fd mark(
          ::open(drive::JoinPath(marks, BaseName(path)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!mark) return Fail(c, 500, "could not stage the drive");
    }
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return Fail(c, 500, "could not stage the drive");
  drive::detail::Fd file(fd);
  constexpr int64_t kLimit = drive::MaxSyncBytes;
  int64_t total = 0;
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  bool failed = false;
  // One byte past the limit is enough to know the upload is too large.
  while (total <= kLimit) {
    // Were the limit 100000 bytes, the first read would ask for 65536 and the second for 34465. A
    // full second read brings the total to 100001, which ends the loop and leads to the 413 below.
    size_t want = static_cast<size_t>(std::min<int64_t>(1 << 16, kLimit + 1 - total));
    auto n = c.ReadBody(buf.get(), want);
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    // A write may take only part of the buffer: if 600 of 1000 bytes go out, the next turn writes
    // the remaining 400.
    for (size_t off = 0; off < *n && !failed;) {
      ssize_t w = ::write(file.get(), buf.get() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failed = true;
      else off += static_cast<size_t>(w);
    }
    if (failed) break;
    total += static_cast<int64_t>(*n);
    // othersBytes was summed under the lock; this upload's own bytes are added as they arrive, so
    // it stops at the first chunk that crosses the bound.
    if (!arrived && othersBytes + total > kMaxStagedBytes) {
      file.reset();
      ::unlink(path.c_str());
      return Fail(c, 507, "your drives waiting for runs that have not arrived would take more than 2 GiB; "
                          "start those runs first");
    }
  }
  // Some file systems report a write error only at close, so its result counts. Releasing the
  // descriptor first keeps the destructor from closing it a second time.
  if (!failed && ::close(file.release()) != 0) failed = true;
  if (failed) {
    ::unlink(path.c_str());
    return Fail(c, 500, "could not read the drive");
  }
  if (total > kLimit) {
    ::unlink(path.c_str());
    return Fail(c, 413, fmt::format("a drive over {} bytes cannot be sent to a worker", kLimit));
  }
  c.JSON({{"staged", true}, {"bytes", total}});
}

void FleetHandler::DownloadArtifact(web::Ctx& c) {
  if (!DB) return Fail(c, 404, "artifact not found");
  const base::Context& ctx = c.Context();
  std::string org = middleware::GetActiveOrgID(c);
  auto art = foundOrAnswer(c, DB->Get<domain::Artifact>(ctx, {c.Params("id")}), "artifact not found",
                           {{"artifact_id", c.Params("id")}});
  if (!art) return;
  domain::Artifact a = std::move(*art);
  // The artifact was fetched by id alone, so this count ties it to the caller's organisation. A
  // foreign artifact gets the same 404 as a missing one.
  auto owned = DB->ScanValue<int64_t>(ctx, kStepRunsOfOrg, {a.StepRunID, org});
  if (!owned) return answerStoreError(c, owned.error(), "artifact not found", {{"artifact_id", a.ID}});
  if (!*owned || **owned == 0) return Fail(c, 404, "artifact not found");

  std::optional<domain::Run> run;
  if (auto sr = DB->Get<domain::StepRun>(ctx, {a.StepRunID}); sr && *sr) {
    if (auto r = DB->Get<domain::Run>(ctx, {(*sr)->RunID}); r && *r) run = **r;
  }
  // A cloud run's artifact rows come from the worker: its URI names a path of
  // the worker's store, which here could be another step run's file. Such a
  // row is read only from its own step run's folder, else from the worker.
  const bool replayed = CloudCopies && run && run->Placement == "cloud";

  // The file in the task's drive, when the artifact names one.
  bool driveURI = a.URI.starts_with("drive:/");
  // The prefix is 7 characters long, so "drive:/out/a.txt" gives "out/a.txt". An artifact of kind
  // "file" is looked up by its base name at the drive's root, and other kinds skip the drive.
  std::string rel = driveURI ? a.URI.substr(7) : (a.Kind == "file" ? BaseName(a.URI) : "");
  if (!rel.empty()) {
    std::optional<domain::Task> task;
    if (run) {
      if (auto t = DB->SelectOne<domain::Task>(ctx, "WHERE id = ? AND org_id = ?", {run->TaskID, org}); t && *t) {
        task = **t;
      }
    }
    if (task && task->DriveID && !task->DriveID->empty()) {
      auto d = DB->SelectOne<domain::Drive>(ctx, kDriveOfOrg, {*task->DriveID, org});
      if (d && *d) {
        // Unlike WorkerRoot, this passes the drive's host path along.
        std::string root = drive::Root(dataDir(), (*d)->OrgID, slugOrIDOf(**d), (*d)->HostPath);
        auto r = drive::ResolveRel(root, rel);
        drive::detail::Fd rootfd(r ? ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
        if (rootfd) {
          // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Once fstat has
          // confirmed a regular file, the flag is cleared again.
          drive::detail::Fd f(drive::detail::OpenBeneath(rootfd.get(), *r, O_RDONLY | O_NONBLOCK | O_NOCTTY));
          struct stat st {};
          if (f && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            ::fcntl(f.get(), F_SETFL, 0);
            return sendFile(c, f.release(), *r);
          }
        }
      }
    }
  }
  // A drive URI has no copy in the artifact store to fall back on, whereas a "file" artifact not
  // found in the drive goes on to the store.
  if (driveURI) return Fail(c, 404, "this file is no longer in the task's drive");
  if (!Artifacts) return Fail(c, 404, "artifact store not configured");

  std::string content;
  auto opened = replayed ? Artifacts->OpenOfStepRun(a.StepRunID, BaseName(a.URI)) : Artifacts->Open(a.URI);
  if (opened) {
    auto bytes = (*opened)->ReadAtMost(static_cast<size_t>(kMaxPreviewBytes));
    if (!bytes) return Fail(c, 500, "failed to read artifact");
    if (static_cast<int64_t>(bytes->size()) > kMaxPreviewBytes) return Fail(c, 413, "artifact too large to download");
    content = std::move(*bytes);
  } else {
    // Not here: a cloud run's artifact is fetched once from the worker and
    // kept, so later downloads read the local copy.
    bool fetched = false;
    if (Remote) {
      if (auto in = Remote->FetchArtifact(ctx, org, a.ID)) {
        std::string got;
        char buf[65536];
        bool ok = true;
        // The loop may overshoot the limit by up to one buffer; that excess is how an oversized
        // artifact is recognised, and it is then not served.
        while (static_cast<int64_t>(got.size()) <= kMaxRemoteArtifactBytes) {
          auto n = (*in)->Read(std::span<char>(buf, sizeof buf));
          if (!n) {
            ok = false;
            break;
          }
          if (*n == 0) break;
          got.append(buf, *n);
        }
        if (ok && static_cast<int64_t>(got.size()) <= kMaxRemoteArtifactBytes) {
          // Keeping the copy is optional: if Put fails, the fetched bytes are still sent.
          if (auto stored = Artifacts->Put(a.StepRunID, BaseName(a.URI), got)) {
            // A failure keeps the worker's address on the row: the file is
            // served now all the same and fetched again the next time.
            if (auto n = DB->UpdateColumns<domain::Artifact>(ctx, {{"uri", *stored}}, "WHERE id = ?", {a.ID}); !n)
              Log->Warn("fetched artifact's copy not recorded", {{"error", n.error()}, {"artifact_id", a.ID}});
          }
          content = std::move(got);
          fetched = true;
        }
      }
    }
    // No remote, a failed fetch, a broken read and an oversized artifact all end in this one
    // answer.
    if (!fetched) return Fail(c, 404, "artifact content unavailable");
  }
  c.Set("Content-Type", "application/octet-stream");
  // a.URI still holds the value read at the start, even if the row was just updated, so the
  // download is named after the original URI.
  c.Set("Content-Disposition", "attachment; filename=" + base::Quote(BaseName(a.URI)));
  c.Send(std::move(content));
}

// Stages the upload through drive::Stage and hands the result to the caller, leaving the uploaded
// archive in place, unlike unpackStagedDrive. An empty optional means there was no drive or no
// upload.
base::Result<std::optional<drive::Staged>> stageUploadedDrive(std::string_view dataDir, std::string_view orgID,
                                                              std::string_view runID,
                                                              const std::optional<domain::Drive>& drv) {
  if (!drv) return std::optional<drive::Staged>();
  StagedUpload in(dataDir, orgID, runID);
  if (!in.fd) {
    if (in.err) return base::Fail(*in.err);
    return std::optional<drive::Staged>();
  }
  domain::Drive target = *drv;
  target.OrgID = std::string(orgID);
  const std::string root = WorkerRoot(dataDir.empty() ? "./data" : dataDir, target);
  struct stat st {};
  // Checked before staging, which can create the folder itself. On failure only a folder that was
  // not there before is removed, and rmdir succeeds only if it is empty.
  const bool existed = ::lstat(root.c_str(), &st) == 0;
  auto staged = drive::Stage(root, in);
  if (!staged) {
    // Staging makes the drive's folder; a refused archive leaves none.
    if (!existed) ::rmdir(root.c_str());
    return base::Fail(staged.error());
  }
  return std::optional<drive::Staged>(std::move(*staged));
}

}  // namespace murvo::handlers
