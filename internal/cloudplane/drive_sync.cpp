// Drive sync-back: the worker's copy of a cloud run's drive comes back into
// the local drive. Each run keeps the digests of its files as they were sent
// (and as each applied pull left them), so a file only one side changed goes
// the way of that side, and only files both sides changed count as
// conflicts the person decides.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/cloudplane/cloud.hpp"
#include "internal/drive/beneath.hpp"
#include "internal/drive/drive.hpp"
#include "pkg/base/errors.hpp"

namespace murvo::cloudplane {

namespace fs = std::filesystem;

namespace {

// Up to this many files changed on both sides are overwritten with the worker's version and only
// logged; with six or more the whole pull is held for the person.
constexpr size_t kMaxOverwrites = 5;

// SHA-256 of a file's content as hex. No value means the file is missing, unreadable or not a
// regular file, which callers must keep apart from a digest that differs.
std::optional<std::string> digestOf(const std::string& path) {
  // Regular files only, never through a link, never waiting on a FIFO.
  drive::detail::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file tested is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd.get(), buf.get(), 1 << 16);
    if (n < 0 && errno == EINTR) continue;
    // A failed read drops the digest altogether, since one over part of the content would look
    // like a changed file.
    if (n < 0) ok = false;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.get(), static_cast<size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return drive::detail::Hex(md, len);
}

// path (drive-relative) -> digest of every regular file under root.
std::map<std::string, std::string> digestsUnder(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // An error on one entry only skips that entry, because a successful increment clears the code.
  // An error from the increment itself ends the walk, and the map holds what was found so far; a
  // missing root gives an empty map.
  for (; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    // The entry's own status is used, so a link to a file isn't taken for the file.
    if (ec || !fs::is_regular_file(st)) continue;
    std::string rel = fs::relative(it->path(), root, ec).generic_string();
    // Files here get no digest, so they are neither dropped as unchanged nor entered in a run's
    // record.
    if (ec || rel.starts_with(".murvo/skills/")) continue;
    if (auto d = digestOf(it->path().string())) out[rel] = *d;
  }
  return out;
}

// One digest over the "path:digest" lines of a conflict list, in list order. syncDrive compares it
// with the stored one to tell whether the person already answered for exactly these files in these
// versions; one more path or one new digest gives another value.
std::string fingerprintOf(const std::vector<drive::Conflict>& list) {
  if (list.empty()) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& c : list) {
    std::string line = c.Path + ":" + c.Digest + "\n";
    EVP_DigestUpdate(ctx, line.data(), line.size());
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return drive::detail::Hex(md, len);
}

}  // namespace

std::string Cloud::basePath(std::string_view runID) const {
  return drive::JoinPath(drive::JoinPath(dataDir_, "cloud-drive-base"), drive::sanitize(runID) + ".json");
}

// A missing, unparsable or non-object record reads as empty. No file then counts as unchanged, and
// each path the stage reports as a conflict stays one.
std::map<std::string, std::string> Cloud::readBase(std::string_view runID) const {
  std::map<std::string, std::string> out;
  std::ifstream f(basePath(runID));
  if (!f) return out;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the object test
  // below turns away.
  auto j = nlohmann::json::parse(f, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// Writes the whole record to a temporary file and renames it over the old one, so a reader finds
// either the old or the new record, not half of one. Nothing is reported to the caller on failure.
void Cloud::writeBase(std::string_view runID, const std::map<std::string, std::string>& base) const {
  std::string path = basePath(runID);
  if (!drive::Ensure(path.substr(0, path.rfind('/')))) return;
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << nlohmann::json(base).dump();
    if (!f) return;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

// Sets the starting point for the run's later comparisons, replacing an earlier record. The root
// must still hold the files as they were sent, or local edits would pass for the sent state.
void Cloud::rememberSent(std::string_view runID, const std::string& root) const {
  writeBase(runID, digestsUnder(root));
}

// Hands out the one mutex of a drive, not yet locked. driveLocksMu_ guards only the lookup, so
// waiting on one drive doesn't block the others.
std::shared_ptr<std::mutex> Cloud::driveLock(const std::string& driveID) {
  std::lock_guard g(driveLocksMu_);
  auto& m = driveLocks_[driveID];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void Cloud::markDriveSynced(const base::Context& ctx, const std::string& orgID, const std::string& runID) {
  if (!db_ || runID.empty()) return;
  // Only the time and the org are updated on an existing row, so its other columns keep their
  // values. The write ignores cancellation because the pull it records has already happened.
  domain::CloudSync row{.RunID = runID, .OrgID = orgID, .DriveAt = base::Time::Now()};
  orm::UpsertOptions o{.update = {"drive_at", "org_id"}};
  if (auto st = db_->Upsert(base::WithoutCancel(ctx), row, o); !st) {
    log_->Debug("mid-run drive sync not recorded", {{"error", st.error()}, {"run_id", runID}});
  }
}

// Pulls the worker's copy into a staging folder, drops what the worker left unchanged, then either
// applies the rest or holds it for ResolveConflict. Ok doesn't mean files arrived: it is also
// returned when the drive is busy, a decision is pending or a final pass is already recorded.
base::Status Cloud::syncDrive(const base::Context& ctx, const std::string& orgID, const std::string& runID,
                              bool final) {
  if (!client_ || !db_) return base::Ok();
  // A task without a drive gives an empty string and an unknown run gives no value; both are
  // handled as "no drive" further down.
  auto driveID = db_->ScanValue<std::string>(
      ctx, "SELECT COALESCE(t.drive_id, '') FROM runs r JOIN tasks t ON t.id = r.task_id WHERE r.id = ?", {runID});
  if (!driveID) return base::Fail(driveID.error());
  // A decision at work on this drive has it to itself; the pull is tried
  // again on a later pass, and then sees what the decision left.
  std::shared_ptr<std::mutex> lock;
  // Declared after the shared pointer so it is destroyed first: the mutex is unlocked before the
  // pointer that keeps it alive goes.
  std::unique_lock<std::mutex> mine;
  if (*driveID && !(*driveID)->empty()) {
    lock = driveLock(**driveID);
    mine = std::unique_lock<std::mutex>(*lock, std::try_to_lock);
    if (!mine.owns_lock()) {
      log_->Debug("drive pull put off while a decision is applied", {{"run_id", runID}, {"drive_id", **driveID}});
      return base::Ok();
    }
  }
  if (final) {
    // The row is written by a final pass or by ResolveConflict, so a run whose conflict was
    // decided isn't pulled again at its end. Mid-run passes don't look at it.
    auto done = db_->Get<domain::DriveSync>(ctx, {runID});
    if (!done) return base::Fail(done.error());
    if (*done) return base::Ok();
  }
  // While a decision is open, its row points at the staged files the person is deciding on, so no
  // new pull may replace them.
  auto held = db_->Count<domain::DriveConflict>(ctx, "WHERE run_id = ? AND resolution = ''", {runID});
  if (!held) return base::Fail(held.error());
  if (*held > 0) return base::Ok();
  // A mid-run pass only notes the time. A final pass stores the row that stops later final passes,
  // and a row already there is kept.
  auto record = [&](const std::string& drv, const std::string& org, int64_t files, int64_t bytes) -> base::Status {
    if (!final) {
      markDriveSynced(ctx, org, runID);
      return base::Ok();
    }
    domain::DriveSync ds{.RunID = runID, .DriveID = drv, .OrgID = org, .Files = files, .Bytes = bytes,
                         .SyncedAt = base::Time::Now()};
    auto ins = db_->InsertOrIgnore(base::WithoutCancel(ctx), ds);
    if (!ins) return base::Fail(ins.error());
    return base::Ok();
  };
  // A run without a drive is recorded too, so its final pass is done after one call.
  if (!*driveID || (*driveID)->empty()) return record("", orgID, 0, 0);
  auto d = db_->Get<domain::Drive>(ctx, {**driveID});
  if (!d || !*d) {
    return base::Fail(base::Errorf("drive {} of run {}: {}", **driveID, runID,
                                   d ? std::string("not found") : d.error().What()));
  }
  const domain::Drive drv = **d;
  std::string token = orgToken(ctx, orgID);
  if (token.empty()) return base::Fail(ErrNotConnected);
  auto stream = client_->FetchDrive(ctx, token, runID);
  if (!stream) return base::Fail(stream.error());
  const std::string root = drive::Root(dataDir_, drv.OrgID, drv.Slug.empty() ? drv.ID : drv.Slug, drv.HostPath);
  auto staged = drive::Stage(root, **stream);
  (*stream)->Close();
  if (!staged) return base::Fail(base::Wrap(staged.error(), "unpack drive of run {}", runID));

  // Against the files as sent: what the worker left as it was stays out, so
  // a local edit of it survives; what only the worker changed arrives.
  auto base = readBase(runID);
  // Digested before the unchanged files are removed, so this map covers them as well when it is
  // merged into the record after Apply.
  auto incoming = digestsUnder(staged->Dir);
  for (const auto& [rel, dig] : incoming) {
    auto b = base.find(rel);
    // Example: recorded A, worker A, local C. The file leaves the stage and the local C stays.
    if (b != base.end() && b->second == dig) {
      std::error_code ec;
      fs::remove(fs::path(staged->Dir) / rel, ec);
    }
  }
  std::vector<drive::Conflict> both;
  for (const auto& c : staged->Conflicts()) {
    auto b = base.find(c.Path);
    if (b != base.end() && b->second == c.Digest) continue;  // dropped above
    // With A recorded and B from the worker, a local A means only the worker changed the file, and
    // a local C makes it a conflict. Without a recorded digest or a readable local file the path
    // stays a conflict.
    auto live = digestOf(drive::JoinPath(root, c.Path));
    if (b != base.end() && live && *live == b->second) continue;  // only the worker changed it
    both.push_back(c);
  }

  int64_t files = staged->Files(), bytes = staged->Bytes();
  if (both.size() > kMaxOverwrites) {
    const std::string fp = fingerprintOf(both);
    auto prior = db_->Get<domain::DriveConflict>(ctx, {runID});
    // The person already kept the local files against this same set, so the stage is dropped
    // without asking again. The whole pull goes, not just the conflicting files, hence the zero
    // counts.
    if (prior && *prior && !fp.empty() && (*prior)->Fingerprint == fp && (*prior)->Resolution == "local") {
      if (auto st = staged->Discard(); !st) return st;
      files = bytes = 0;
    } else {
      domain::DriveConflict row{.RunID = runID,
                                .OrgID = drv.OrgID,
                                .DriveID = drv.ID,
                                .StagePath = staged->Dir,
                                .RootPath = root,
                                .PathsJSON = nlohmann::json(both).dump(),
                                .Files = files,
                                .Bytes = bytes,
                                .Fingerprint = fp,
                                .CreatedAt = base::Time::Now()};
      if (prior && *prior) {
        // The row holds one stage path, so the folder of an earlier pull must go before its path
        // is overwritten. The comparison keeps the new stage from being deleted if both paths are
        // the same.
        if (!(*prior)->StagePath.empty() && (*prior)->StagePath != staged->Dir) {
          std::error_code ec;
          fs::remove_all((*prior)->StagePath, ec);
        }
        row.CreatedAt = (*prior)->CreatedAt;
      }
      // The resolution columns are in the list so that an earlier decision on this run is cleared
      // and the row counts as undecided again.
      orm::UpsertOptions o{.update = {"org_id", "drive_id", "stage_path", "root_path", "paths_json", "files", "bytes",
                                      "fingerprint", "resolution", "resolved_at"}};
      if (auto st = db_->Upsert(base::WithoutCancel(ctx), row, o); !st) {
        // Without the row nothing would point at the staged folder, so it isn't left behind.
        if (auto gone = staged->Discard(); !gone) {
          log_->Warn("staged cloud drive not discarded", {{"error", gone.error()}, {"run_id", runID}});
        }
        return st;
      }
      log_->Info("cloud drive held for a decision",
                 {{"run_id", runID}, {"drive_id", drv.ID}, {"conflicts", static_cast<int64_t>(both.size())}});
      if (hub_) {
        hub_->Publish(drv.OrgID, "drive.conflict",
                      {{"drive_id", drv.ID}, {"run_id", runID}, {"conflicts", both.size()}});
      }
      // No sync is recorded here, even on a final pass; ResolveConflict stores that row once the
      // person has decided.
      return base::Ok();
    }
  } else {
    auto applied = staged->Apply();
    // Leaves before the record is written, so the next pull still compares against the old
    // digests.
    if (!applied.Err) return base::Fail(base::Wrap(applied.Err.error(), "apply drive of run {}", runID));
    if (!both.empty()) {
      log_->Info("cloud drive overwrote local files", {{"run_id", runID}, {"conflicts", static_cast<int64_t>(both.size())},
                                                      {"files", applied.Files}, {"bytes", applied.Bytes}});
    }
    // The worker's versions become the new common state. If B was applied and the worker sends B
    // again, it is dropped, and a local edit made since then survives.
    for (const auto& [rel, dig] : incoming) base[rel] = dig;
    writeBase(runID, base);
  }
  if (auto st = record(drv.ID, drv.OrgID, files, bytes); !st) return st;
  log_->Info("cloud run's drive synced back",
             {{"run_id", runID}, {"drive_id", drv.ID}, {"files", files}, {"bytes", bytes}, {"path", root}});
  if (hub_) hub_->Publish(drv.OrgID, "drive.synced", {{"drive_id", drv.ID}, {"run_id", runID}, {"files", files}, {"bytes", bytes}});
  return base::Ok();
}

// Carries out the person's choice on a held pull: "cloud" applies the staged folder, "local"
// deletes it. The row is marked decided only after that worked, so a failure leaves the choice
// open.
base::Status Cloud::ResolveConflict(const base::Context& ctx, std::string_view orgID, std::string_view runIDv,
                                    std::string_view keep) {
  if (keep != "cloud" && keep != "local") {
    return base::Failf("resolution must be cloud or local, not {}", nlohmann::json(std::string(keep)).dump());
  }
  const std::string runID(runIDv), org(orgID);
  // The org is part of the condition, so a run of another org reads as nothing waiting. The final
  // update uses the same text and so only touches a row that is still undecided.
  const std::string undecided = "WHERE run_id = ? AND org_id = ? AND resolution = ''";
  // This first read only serves to learn which drive to lock.
  auto row = db_->SelectOne<domain::DriveConflict>(ctx, undecided, {runID, org});
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Failf("no drive sync is waiting for a decision on this run");
  // The drive to this decision alone: a pull under way ends first, and the
  // loop fetches nothing for this drive until the decision is done. The row
  // is read again under the lock, since a decision before this one may have
  // taken it.
  auto lock = driveLock((*row)->DriveID);
  // Waits for the lock, unlike syncDrive, which gives up and leaves the pull to a later pass.
  std::lock_guard mine(*lock);
  row = db_->SelectOne<domain::DriveConflict>(ctx, undecided, {runID, org});
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Failf("no drive sync is waiting for a decision on this run");
  const auto& c = **row;
  int64_t files = 0, bytes = 0;
  base::Status acted;
  if (keep == "cloud") {
    auto incoming = digestsUnder(c.StagePath);
    // The stage is rebuilt from the two stored paths, since the object that unpacked it belonged
    // to an earlier call.
    drive::Staged held;
    held.Dir = c.StagePath;
    held.Root = c.RootPath;
    auto applied = held.Apply();
    if (applied.Err) {
      files = applied.Files;
      bytes = applied.Bytes;
      auto base = readBase(runID);
      // The same merge as after a direct apply, so later pulls measure changes from the version
      // just put in place.
      for (const auto& [rel, dig] : incoming) base[rel] = dig;
      writeBase(runID, base);
    } else {
      acted = applied.Err;
    }
  } else if (!c.StagePath.empty()) {
    std::error_code ec;
    // The run's record is left as it was; a later pull with the same conflicts is recognised by
    // the row's fingerprint instead. A folder already gone is no error, so a repeated try gets
    // past this step.
    fs::remove_all(c.StagePath, ec);
    if (ec) acted = base::Failf("remove {}: {}", c.StagePath, ec.message());
  }
  // Not done: still undecided, and the person may try again.
  if (!acted) return acted;
  // Decided only now that the incoming drive is in place (or dropped).
  auto u = db_->UpdateColumns<domain::DriveConflict>(
      base::WithoutCancel(ctx),
      {{"resolution", std::string(keep)}, {"resolved_at", base::Time::Now()}, {"stage_path", ""}}, undecided,
      {runID, org});
  if (!u) return base::Fail(u.error());
  domain::DriveSync ds{.RunID = runID, .DriveID = c.DriveID, .OrgID = c.OrgID, .Files = files, .Bytes = bytes,
                       .SyncedAt = base::Time::Now()};
  // Only logged on failure, because the files and the decision are already settled and an error
  // would invite a second try that finds nothing waiting.
  if (auto ins = db_->InsertOrIgnore(base::WithoutCancel(ctx), ds); !ins) {
    log_->Warn("drive sync not recorded after a decision", {{"error", ins.error()}, {"run_id", runID}});
  }
  if (hub_) {
    hub_->Publish(c.OrgID, "drive.synced", {{"drive_id", c.DriveID}, {"run_id", runID}, {"files", files},
                                            {"bytes", bytes}, {"resolution", std::string(keep)}});
  }
  return base::Ok();
}

}  // namespace murvo::cloudplane
