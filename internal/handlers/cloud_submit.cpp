// The worker's side of the hand-off: POST "/runs" stores a local server's run
// snapshot under the same ids and queues the run; GET "/cloud/status" says
// whether this worker takes the caller's organisation.
#include <algorithm>
#include <unistd.h>

#include "internal/handlers/api.hpp"
#include "internal/handlers/cloud_snapshot.hpp"
#include "internal/handlers/fleet.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

const base::Error errForeignRecord = base::Error::Sentinel("the snapshot reuses an id that belongs to something else");
const base::Error errDriveInUse = base::Error::Sentinel("drive is in use by a run");
const base::Error errDriveFolderTaken =
    base::Error::Sentinel("another drive of this organisation already has this drive's folder on the worker");

namespace {

template <typename T>
nlohmann::ordered_json listJSON(const std::vector<T>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) out.push_back(orm::ToJSON(r));
  return out;
}

template <typename T>
base::Status readOne(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_object()) return base::Failf("{} is not an object", key);
  auto r = orm::FromJSON<T>(*it);
  if (!r) return base::Fail(r.error());
  out = std::move(*r);
  return base::Ok();
}

template <typename T>
base::Status readList(const nlohmann::json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Failf("{} is not a list", key);
  for (const auto& e : *it) {
    if (!e.is_object()) return base::Failf("{} holds a non-object", key);
    auto r = orm::FromJSON<T>(e);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return base::Ok();
}

// The rows of table whose id is id and whose column is not owner. The table
// and column come from this file, never from the request.
base::Status checkForeign(const base::Context& ctx, orm::Tx& tx, std::string_view table, std::string_view column,
                          const std::string& id, const std::string& owner) {
  auto n = tx.ScanValue<int64_t>(
      ctx, fmt::format("SELECT count(*) FROM {} WHERE id = ? AND {} <> ?", table, column), {id, owner});
  if (!n) return base::Fail(n.error());
  if (n->value_or(0) > 0) return base::Fail(errForeignRecord);
  return base::Ok();
}

// Another run of this worker holds the drive: its lock, or an unfinished run
// of a task on that drive.
constexpr std::string_view kDriveHolders =
    "SELECT count(*) FROM runs r JOIN tasks t ON t.id = r.task_id WHERE t.drive_id = ? AND r.id <> ? "
    "AND r.status IN ('pending', 'running', 'paused', 'planning')";
// Another drive of the organisation whose worker folder has this name.
constexpr std::string_view kDriveFolderTaken =
    "SELECT count(*) FROM drives WHERE org_id = ? AND id <> ? AND (slug = ? OR (slug = '' AND id = ?))";
constexpr std::string_view kDriveLocked =
    "SELECT count(*) FROM drives WHERE id = ? AND locked_by_run_id IS NOT NULL AND locked_by_run_id <> ?";

}  // namespace

nlohmann::ordered_json RunSnapshot::ToJSON() const {
  nlohmann::ordered_json j;
  j["task"] = orm::ToJSON(Task);
  j["plan"] = orm::ToJSON(Plan);
  j["steps"] = listJSON(Steps);
  j["run"] = orm::ToJSON(Run);
  j["agents"] = listJSON(Agents);
  j["task_agents"] = listJSON(TaskAgents);
  if (Drive) j["drive"] = orm::ToJSON(*Drive);
  return j;
}

base::Result<RunSnapshot> RunSnapshot::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Failf("a run snapshot is an object");
  RunSnapshot s;
  if (auto st = readOne(j, "task", s.Task); !st) return base::Fail(st.error());
  if (auto st = readOne(j, "plan", s.Plan); !st) return base::Fail(st.error());
  if (auto st = readList(j, "steps", s.Steps); !st) return base::Fail(st.error());
  if (auto st = readOne(j, "run", s.Run); !st) return base::Fail(st.error());
  if (auto st = readList(j, "agents", s.Agents); !st) return base::Fail(st.error());
  if (auto st = readList(j, "task_agents", s.TaskAgents); !st) return base::Fail(st.error());
  if (auto it = j.find("drive"); it != j.end() && !it->is_null()) {
    domain::Drive d;
    if (auto st = readOne(j, "drive", d); !st) return base::Fail(st.error());
    s.Drive = std::move(d);
  }
  return s;
}

std::string RunSnapshot::inconsistency() const {
  if (Task.ID.empty() || Plan.ID.empty() || Run.ID.empty()) return "a snapshot needs task, plan and run ids";
  if (Plan.TaskID != Task.ID || Run.TaskID != Task.ID) return "the plan and run must belong to the snapshot's task";
  if (Run.PlanID != Plan.ID) return "the run must be of the snapshot's plan";
  for (const auto& s : Steps) {
    if (s.ID.empty() || s.PlanID != Plan.ID) return "every step needs an id and must belong to the snapshot's plan";
  }
  for (const auto& a : Agents) {
    if (a.ID.empty()) return "every agent needs an id";
  }
  for (const auto& ta : TaskAgents) {
    bool known = std::any_of(Agents.begin(), Agents.end(), [&](const auto& a) { return a.ID == ta.AgentID; });
    if (ta.TaskID != Task.ID || !known) return "every task agent must link one of the snapshot's agents to its task";
  }
  if (Drive) {
    if (Drive->ID.empty()) return "the drive must be the task's drive";
    if (Task.DriveID && !Task.DriveID->empty() && *Task.DriveID != Drive->ID) return "the drive must be the task's drive";
  }
  return "";
}

void APIHandler::WorkerCloudStatus(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c);
  bool accept = true, allowed = true;
  if (d_.gate) {
    accept = d_.gate->accept;
    const auto& ids = d_.gate->orgIDs;
    allowed = accept && (ids.empty() || std::find(ids.begin(), ids.end(), org) != ids.end());
  }
  c.JSONOrdered({{"accept", accept}, {"allowed", allowed}, {"org_id", org}});
}

void APIHandler::SubmitRun(web::Ctx& c) {
  const base::Context ctx = c.Context();
  auto body = nlohmann::json::parse(c.Body(), nullptr, false);
  auto snap = body.is_discarded() ? base::Result<RunSnapshot>(base::Failf("not JSON")) : RunSnapshot::FromJSON(body);
  if (!snap) {
    c.Status(400).JSON({{"error", "invalid run snapshot"}});
    return;
  }
  const std::string org = middleware::GetActiveOrgID(c);
  if (org.empty()) {
    c.Status(401).JSON({{"error", "authentication required"}});
    return;
  }
  if (d_.gate) {
    if (!d_.gate->accept) {
      c.Status(503).JSON({{"error", "cloud is disabled"}});
      return;
    }
    const auto& ids = d_.gate->orgIDs;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), org) == ids.end()) {
      c.Status(403).JSON({{"error", "organization is not allowed to use this worker"}});
      return;
    }
  }
  if (snap->Run.Placement != "cloud") {
    c.Status(400).JSON({{"error", "a worker accepts only runs placed in the cloud"}});
    return;
  }
  if (std::string wrong = snap->inconsistency(); !wrong.empty()) {
    c.Status(400).JSON({{"error", wrong}});
    return;
  }
  // The records become this caller's. A drive arrives as a plain drive of
  // this worker's own store: a host folder, share or lock named by the sender
  // would point the run engine at folders of this machine.
  snap->Task.OrgID = org;
  if (std::string user = middleware::GetUserID(c); !user.empty()) snap->Task.CreatedBy = user;
  for (auto& a : snap->Agents) a.OrgID = org;
  if (snap->Drive) {
    auto& d = *snap->Drive;
    d.OrgID = org;
    d.HostPath.clear();
    d.ShareKind.clear();
    d.GitRoot.clear();
    d.WorkBranch.clear();
    d.BaseRef.clear();
    d.BackupPath.clear();
    d.ShadowGitDir.clear();
    d.OriginalCommit.clear();
    d.LockedByRunID.reset();
  }
  snap->Run.Status = "pending";

  // The drive is unpacked first, into a staging folder beside the drive and
  // outside any transaction; the records are stored and the run queued in
  // one transaction whose last step moves the staged files in. A failure of
  // either leaves neither: an archive that cannot be unpacked stores
  // nothing, and a transaction that fails drops the staged files.
  std::optional<drive::Staged> staged;
  auto before = d_.db->Get<domain::Run>(ctx, {snap->Run.ID});
  if (!before) {
    c.Status(500).JSON({{"error", "failed to save run snapshot: " + before.error().What()}});
    return;
  }
  if (!*before) {
    auto st = stageUploadedDrive(d_.dataDir, org, snap->Run.ID, snap->Drive);
    if (!st) {
      ::unlink(stagedDrivePath(d_.dataDir.empty() ? "./data" : d_.dataDir, org, snap->Run.ID).c_str());
      c.Status(400).JSON({{"error", "the drive sent with this run could not be unpacked: " + st.error().What()}});
      return;
    }
    staged = std::move(*st);
  }

  bool created = false;
  bool moveFailed = false;
  drive::UnpackResult unpacked;
  auto done = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    auto existing = tx.Get<domain::Run>(ctx, {snap->Run.ID});
    if (!existing) return base::Fail(existing.error());
    if (*existing) {
      if ((*existing)->TaskID != snap->Task.ID) return base::Fail(errForeignRecord);
      return checkForeign(ctx, tx, "tasks", "org_id", snap->Task.ID, org);
    }
    if (auto st = checkForeign(ctx, tx, "tasks", "org_id", snap->Task.ID, org); !st) return st;
    if (auto st = checkForeign(ctx, tx, "plans", "task_id", snap->Plan.ID, snap->Task.ID); !st) return st;
    for (const auto& s : snap->Steps) {
      if (auto st = checkForeign(ctx, tx, "steps", "plan_id", s.ID, snap->Plan.ID); !st) return st;
    }
    for (const auto& a : snap->Agents) {
      if (auto st = checkForeign(ctx, tx, "agents", "org_id", a.ID, org); !st) return st;
      // An agent's own drive of another organisation would hand this run
      // that organisation's files.
      if (!a.DriveID.empty()) {
        if (auto st = checkForeign(ctx, tx, "drives", "org_id", a.DriveID, org); !st) return st;
      }
    }
    // A project of another organisation would lend this run its servers and grants.
    if (!snap->Task.ProjectID.empty()) {
      if (auto st = checkForeign(ctx, tx, "projects", "org_id", snap->Task.ProjectID, org); !st) return st;
    }
    if (snap->Drive) {
      if (auto st = checkForeign(ctx, tx, "drives", "org_id", snap->Drive->ID, org); !st) return st;
      auto held = tx.ScanValue<int64_t>(ctx, kDriveHolders, {snap->Drive->ID, snap->Run.ID});
      if (!held) return base::Fail(held.error());
      auto locked = tx.ScanValue<int64_t>(ctx, kDriveLocked, {snap->Drive->ID, snap->Run.ID});
      if (!locked) return base::Fail(locked.error());
      if (held->value_or(0) > 0 || locked->value_or(0) > 0) return base::Fail(errDriveInUse);
      // The worker keeps a drive in a folder named by its slug: a new drive
      // with the slug of one it holds would write into that one's files.
      std::string folder = snap->Drive->Slug.empty() ? snap->Drive->ID : snap->Drive->Slug;
      auto taken = tx.ScanValue<int64_t>(ctx, kDriveFolderTaken, {org, snap->Drive->ID, folder, folder});
      if (!taken) return base::Fail(taken.error());
      if (taken->value_or(0) > 0) return base::Fail(errDriveFolderTaken);
    }
    created = true;
    if (snap->Drive) {
      if (auto st = tx.Upsert(ctx, *snap->Drive); !st) return st;
    }
    if (auto st = domain::StatusStore::AcceptTask(ctx, tx, snap->Task); !st) return st;
    if (auto st = tx.Upsert(ctx, snap->Plan); !st) return st;
    for (auto& s : snap->Steps) {
      if (auto st = tx.Upsert(ctx, s); !st) return st;
    }
    for (auto& a : snap->Agents) {
      if (auto st = tx.Upsert(ctx, a); !st) return st;
    }
    for (auto& ta : snap->TaskAgents) {
      if (auto st = tx.Upsert(ctx, ta); !st) return st;
    }
    if (auto st = domain::StatusStore::AcceptRun(ctx, tx, snap->Run); !st) return st;
    workq::Queue queue(tx);
    if (auto st = queue.Enqueue(ctx, "run", {{"run_id", snap->Run.ID}}); !st) return st;
    // Every record is written: the files move in, and the run is queued
    // once they are there. Only a move is left inside the transaction.
    if (staged) {
      unpacked = staged->Apply();
      staged.reset();
      if (!unpacked.Err) {
        moveFailed = true;
        return base::Fail(unpacked.Err.error());
      }
    }
    return base::Ok();
  });
  if (staged) (void)staged->Discard();
  if (!done) {
    if (moveFailed) {
      c.Status(400).JSON({{"error", "the drive sent with this run could not be unpacked: " + done.error().What()}});
    } else if (base::Is(done.error(), errForeignRecord)) {
      c.Status(409).JSON({{"error", errForeignRecord.What()}});
    } else if (base::Is(done.error(), errDriveInUse)) {
      c.Status(409).JSON({{"error", errDriveInUse.What()}});
    } else if (base::Is(done.error(), errDriveFolderTaken)) {
      c.Status(409).JSON({{"error", errDriveFolderTaken.What()}});
    } else {
      d_.log->Error("run snapshot not saved", {{"error", done.error()}, {"run_id", snap->Run.ID}});
      c.Status(500).JSON({{"error", "failed to save run snapshot: " + done.error().What()}});
    }
    return;
  }
  // In place (or not needed for a repeated hand-off, which leaves the
  // running drive alone): the upload has served.
  ::unlink(stagedDrivePath(d_.dataDir.empty() ? "./data" : d_.dataDir, org, snap->Run.ID).c_str());
  if (created) {
    if (d_.queue) d_.queue->Notify();
    if (snap->Drive && unpacked.Files > 0) {
      publish(org, "drive.received",
              {{"run_id", snap->Run.ID}, {"drive_id", snap->Drive->ID}, {"files", unpacked.Files}});
    }
  }
  c.Status(created ? 201 : 200).JSONOrdered({{"status", "accepted"}, {"run_id", snap->Run.ID}});
}

}  // namespace murvo::handlers
