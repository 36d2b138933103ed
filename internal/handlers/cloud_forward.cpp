// Command forwarding for cloud runs, the local cloud status and the route
// pieces the steering routes are built from.
#include "internal/handlers/cloud_forward.hpp"

#include <algorithm>

#include "internal/handlers/api.hpp"
#include "internal/handlers/json_body.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/time.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

// A failed query and an empty result both come back as no run. For forwardCommand that means "not
// a cloud run", so the request goes on to the local handler.
std::optional<domain::Run> firstRun(orm::DB& db, const base::Context& ctx, std::string_view clause,
                                    const orm::Params& p) {
  auto r = db.SelectOne<domain::Run>(ctx, clause, p);
  if (!r || !*r) return std::nullopt;
  return **r;
}

}  // namespace

// The id in the ordering breaks ties between runs created at the same time, so the choice is
// stable. The organisation is checked through the task.
std::optional<domain::Run> newestRunOfTask(web::Ctx& c, orm::DB& db, const std::string& orgID) {
  return firstRun(db, c.Context(),
                  "WHERE task_id = ? AND task_id IN (SELECT id FROM tasks WHERE org_id = ?) "
                  "ORDER BY created_at DESC, id DESC LIMIT 1",
                  {c.Params("id"), orgID});
}

std::optional<domain::Run> runByID(web::Ctx& c, orm::DB& db, const std::string& orgID) {
  return firstRun(db, c.Context(), "WHERE id = ? AND task_id IN (SELECT id FROM tasks WHERE org_id = ?)",
                  {c.Params("id"), orgID});
}

// An ask leads to its step run and that to the run; the route's id is the ask's, not the run's.
std::optional<domain::Run> runOfAsk(web::Ctx& c, orm::DB& db, const std::string& orgID) {
  return firstRun(db, c.Context(),
                  "WHERE id IN (SELECT sr.run_id FROM step_runs sr JOIN asks a ON a.step_run_id = sr.id WHERE a.id = ?) "
                  "AND task_id IN (SELECT id FROM tasks WHERE org_id = ?)",
                  {c.Params("id"), orgID});
}

// Narrows a resolver to runs in one of the given statuses. With {"paused"}, a running run resolves
// to nothing and its request falls through to the next route entry. An empty list lets no run
// through.
runResolver whenStatus(runResolver r, std::vector<std::string> statuses) {
  return [r = std::move(r), statuses = std::move(statuses)](web::Ctx& c, orm::DB& db, const std::string& org) {
    auto run = r(c, db, org);
    // The empty optional is spelled out because both returns of the lambda must have the same
    // type; std::nullopt would not compile here.
    if (run && std::find(statuses.begin(), statuses.end(), run->Status) == statuses.end()) return std::optional<domain::Run>();
    return run;
  };
}

// The reverse of whenStatus: runs in a listed status are dropped, and an empty list lets every
// resolved run through.
runResolver unlessStatus(runResolver r, std::vector<std::string> statuses) {
  return [r = std::move(r), statuses = std::move(statuses)](web::Ctx& c, orm::DB& db, const std::string& org) {
    auto run = r(c, db, org);
    if (run && std::find(statuses.begin(), statuses.end(), run->Status) != statuses.end()) return std::optional<domain::Run>();
    return run;
  };
}

std::string escapeSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned: a negative char would be invalid for isalnum and would give a
  // wrong index into hex.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      // A slash is 0x2F, so it becomes "%2F" and can't start a new segment: "a/b" turns into
      // "a%2Fb".
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

// Only the id is escaped. The action is appended as given, so it must already be valid in a path:
// run "r-1" with "pause" gives "/api/v1/runs/r-1/pause".
workerPath runPath(std::string action) {
  return [action = std::move(action)](web::Ctx&, const domain::Run& run) {
    return "/api/v1/runs/" + escapeSegment(run.ID) + "/" + action;
  };
}

// The task id comes from the resolved run, so this also works on routes whose own id names a run
// or an ask.
workerPath taskPath(std::string action) {
  return [action = std::move(action)](web::Ctx&, const domain::Run& run) {
    return "/api/v1/tasks/" + escapeSegment(run.TaskID) + "/" + action;
  };
}

// The ask's id is taken from the request, since the resolved run doesn't carry it.
workerPath askPath() {
  return [](web::Ctx& c, const domain::Run&) { return "/api/v1/asks/" + escapeSegment(c.Params("id")) + "/answer"; };
}

workerPath directivePath() {
  return [](web::Ctx&, const domain::Run& run) { return "/api/v1/tasks/" + escapeSegment(run.TaskID) + "/directives"; };
}

// Also used by forwardCommand to pass on a worker's refusal, so the status can be an error. The
// body goes out unparsed, which is why the content type is set by hand.
void proxyReply(web::Ctx& c, const domain::Run&, int status, const std::string& body) {
  c.Set("Content-Type", "application/json");
  c.Status(status).Send(body);
}

void cancelledReply(web::Ctx& c, const domain::Run&, int, const std::string&) {
  c.Status(200).JSON({{"status", "cancelled"}});
}

// Returns false only before anything is written to the response, so the caller can still hand the
// request on. Once the run is known to be in the cloud, every path answers and returns true, which
// keeps the local handler from acting on it.
bool forwardCommand(web::Ctx& c, orm::DB& db, cloudSubmitter* cloud, const runResolver& resolve,
                    const workerPath& path, const workerReply& reply) {
  if (!cloud) return false;
  const std::string org = middleware::GetActiveOrgID(c);
  const std::string user = middleware::GetUserID(c);
  auto run = resolve(c, db, org);
  if (!run || run->Placement != "cloud") return false;
  const base::Context& ctx = c.Context();
  if (!cloud->Connected(ctx, org, user)) {
    c.Status(409).JSON({{"error", "this run is in the cloud, and cloud is not connected for this organization"},
                        {"run_id", run->ID}});
    return true;
  }
  // Body and path are fixed once, so a command that has to be queued is the same one that was
  // tried.
  const std::string body(c.Body());
  const std::string p = path(c, *run);
  auto sent = cloud->Forward(ctx, org, user, "POST", p, body);
  // An error here means the request was not sent, unlike a refusal by the worker. The command is
  // queued under its last path segment, such as "pause", and answered with 202. The reply builder
  // is not run, because the worker has not taken the command yet.
  if (!sent) {
    auto queued = cloud->QueueCommand(ctx, org, user, run->ID, commandLabel(p), "POST", p, body);
    if (queued) {
      c.Status(202).JSON({{"status", "queued"},
                          {"queued", true},
                          {"run_id", run->ID},
                          {"message", "the Murvo worker could not be reached; this will be sent when it is"}});
    } else {
      // Queueing failed as well; the person is told the sending error, not the queue's.
      c.Status(502).JSON({{"error", "the Murvo worker could not be reached: " + sent.error().What()}, {"run_id", run->ID}});
    }
    return true;
  }
  // The refusal concerns the token used towards the worker, not the person's own login, so it is
  // turned into 502 instead of being passed on as 401 or 403.
  if (sent->Status == 401 || sent->Status == 403) {
    c.Status(502).JSON({{"error", "the Murvo worker refused this device's cloud token; connect cloud again"},
                        {"run_id", run->ID}});
    return true;
  }
  // Other refusals and redirects keep the worker's status and body. Nothing was accepted, so there
  // is no sync and no reply builder.
  if (sent->Status >= 300) {
    proxyReply(c, *run, sent->Status, sent->Body);
    return true;
  }
  (void)cloud->Sync(ctx, org, run->ID);
  // The reply runs after the sync, so it can build on events already brought into this database.
  // The sync's result is ignored: the worker has taken the command, and a failed sync must not
  // report it as failed.
  reply(c, *run, sent->Status, sent->Body);
  return true;
}

// The returned handler shares ownership of the database and the link, so both live as long as the
// route does.
web::Handler toWorker(std::shared_ptr<orm::DB> db, std::shared_ptr<cloudSubmitter> cloud, runResolver resolve,
                      workerPath path, workerReply reply) {
  return [db = std::move(db), cloud = std::move(cloud), resolve = std::move(resolve), path = std::move(path),
          reply = std::move(reply)](web::Ctx& c) {
    // Without a database no run can be resolved, so the next entry runs, as it does when
    // forwardCommand declines.
    if (!db || !forwardCommand(c, *db, cloud.get(), resolve, path, reply)) c.Next();
  };
}

// {false, ok} tells the caller to handle the run locally; {true, error} means it was the worker's
// and failed. Unlike forwardCommand, this neither checks the connection first nor queues a command
// that could not be sent, and it writes nothing to the response.
std::pair<bool, base::Status> forwardBulk(web::Ctx& c, cloudSubmitter* cloud, std::string_view action,
                                          const domain::Run& run) {
  if (!cloud || run.Placement != "cloud") return {false, base::Ok()};
  const std::string org = middleware::GetActiveOrgID(c);
  auto sent = cloud->Forward(c.Context(), org, middleware::GetUserID(c), "POST",
                             "/api/v1/runs/" + escapeSegment(run.ID) + "/" + std::string(action), "");
  if (!sent) return {true, base::Fail(sent.error())};
  if (sent->Status >= 300) return {true, base::Failf("the Murvo worker answered {}", sent->Status)};
  (void)cloud->Sync(c.Context(), org, run.ID);
  return {true, base::Ok()};
}

web::Handler APIHandler::forwarded(runResolver resolve, workerPath path, workerReply reply) {
  return inOrg(toWorker(d_.db, d_.cloud, std::move(resolve), std::move(path), std::move(reply)));
}

// The returned builder captures this, so the handler object must outlive the routes that use it.
workerReply APIHandler::taskStatusReply(std::string taskStatus, std::string replyStatus) {
  return [this, taskStatus, replyStatus](web::Ctx& c, const domain::Run& run, int, const std::string&) {
    // The worker took the command: the local task follows it, and says so.
    if (auto m = statuses().MoveTask(c.Context(), {.taskID = run.TaskID, .to = taskStatus}); !m) {
      // Only logged: the worker has already taken the command, so the person still gets the
      // success reply.
      d_.log->Error("task status not updated", {{"error", m.error()}, {"task_id", run.TaskID}});
    }
    c.JSON({{"status", replyStatus}, {"run_id", run.ID}});
  };
}

// Keeps a local copy of the directive the worker created, then passes on the worker's answer
// unchanged. Storing is best effort: an unreadable body, a foreign task or a database error does
// not alter the reply.
workerReply APIHandler::directiveReply() {
  return [this](web::Ctx& c, const domain::Run& run, int status, const std::string& body) {
    // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object
    // test below.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("directive") && j["directive"].is_object()) {
      auto d = orm::FromJSON<domain::Directive>(j["directive"]);
      // Only a directive of this run's task is kept here: the worker's
      // answer must not rewrite another task's rows.
      if (d && !d->ID.empty() && d->TaskID == run.TaskID) {
        // The organisation is set from the caller's session, replacing whatever the worker's
        // record says.
        d->OrgID = middleware::GetActiveOrgID(c);
        // The check above covers the task the answer claims; this one covers the row already
        // stored. If the id exists here under another task, the upsert would take that row over. A
        // failed count also prevents storing.
        auto mine = d_.db->Count<domain::Directive>(c.Context(), "WHERE id = ? AND task_id <> ?", {d->ID, run.TaskID});
        if (mine && *mine == 0) {
          if (auto st = d_.db->Upsert(c.Context(), *d); !st)
            d_.log->Warn("forwarded directive not stored", {{"error", st.error()}, {"directive_id", d->ID}});
        }
      }
    }
    proxyReply(c, run, status, body);
  };
}

// Without a cloud link the answer is an empty list, not an error.
void APIHandler::DriveConflicts(web::Ctx& c) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (d_.cloud) {
    auto rows = d_.cloud->PendingConflicts(c.Context(), middleware::GetActiveOrgID(c));
    if (!rows) {
      c.Status(500).JSON({{"error", rows.error().What()}});
      return;
    }
    for (const auto& r : *rows) {
      auto paths = nlohmann::json::parse(r.PathsJSON, nullptr, false);
      nlohmann::ordered_json one;
      one["run_id"] = r.RunID;
      one["drive_id"] = r.DriveID;
      one["files"] = r.Files;
      one["bytes"] = r.Bytes;
      // Paths that can't be parsed are shown as null, so the conflict itself still appears in the
      // list.
      one["conflicts"] = paths.is_discarded() ? nlohmann::json() : paths;
      one["since"] = base::FormatRFC3339Nano(r.CreatedAt);
      list.push_back(std::move(one));
    }
  }
  c.JSONOrdered({{"conflicts", list}});
}

// The body is decoded before the link is checked, so a malformed one gets 400 even when cloud is
// not configured.
void APIHandler::ResolveDriveConflict(web::Ctx& c) {
  auto decoded = decodeBody(c.Body());
  if (!decoded) {
    c.Status(400).JSON({{"error", decoded.error().What()}});
    return;
  }
  const nlohmann::json& body = *decoded;
  if (!d_.cloud) {
    c.Status(409).JSON({{"error", "cloud is not configured"}});
    return;
  }
  // A missing "keep" or one that isn't a string becomes "" and is left to ResolveConflict to
  // judge; whatever error it returns is answered with 409.
  std::string keep = body.is_object() && body.contains("keep") && body["keep"].is_string() ? body["keep"].get<std::string>() : "";
  const std::string runID = c.Params("id");
  if (auto st = d_.cloud->ResolveConflict(c.Context(), middleware::GetActiveOrgID(c), runID, keep); !st) {
    c.Status(409).JSON({{"error", st.error().What()}});
    return;
  }
  c.JSONOrdered({{"status", "resolved"}, {"keep", keep}, {"run_id", runID}});
}

void APIHandler::CloudStatus(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c);
  const std::string user = middleware::GetUserID(c);
  nlohmann::ordered_json out;
  out["configured"] = static_cast<bool>(d_.cloud);
  // The link is tested first, so Connected is not called on a null pointer.
  out["connected"] = d_.cloud && d_.cloud->Connected(c.Context(), org, user);
  if (d_.cloud) {
    auto state = d_.cloud->State(c.Context(), org, user, c.Query("run_id"));
    // If the state can't be read, the answer falls back to zero queued commands instead of failing
    // the request.
    out["sync"] = state ? *state : nlohmann::json{{"queued_commands", 0}};
    auto w = d_.cloud->Forward(c.Context(), org, user, "GET", "/api/v1/cloud/status", "");
    if (w && w->Status == 200) {
      auto j = nlohmann::json::parse(w->Body, nullptr, false);
      if (j.is_object()) {
        // These keys are missing when the worker gave no 200 answer with a JSON object, and null
        // when it answered without them.
        out["accept"] = j.contains("accept") ? j["accept"] : nlohmann::json();
        out["allowed"] = j.contains("allowed") ? j["allowed"] : nlohmann::json();
      }
    }
  }
  c.JSONOrdered(out);
}


}  // namespace murvo::handlers
