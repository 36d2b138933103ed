#pragma once
// The local server's link to its worker as the task and run handlers use it:
// cloud-placed runs are handed over, their commands forwarded (or held while
// the worker is away) and their events brought back into this database.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/drive_records.hpp"
#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

// The sync state of an organisation or a run: {"synced_at", "attempted_at"
// (left out when zero), "error" (left out when empty), "queued_commands"}.
using CloudSyncState = nlohmann::json;

class cloudSubmitter {
 public:
  struct Reply {
    int Status = 0;
    std::string Body;
  };
  virtual ~cloudSubmitter() = default;
  // Whether a worker client exists and a cloud token is stored for the person.
  virtual bool Connected(const base::Context& ctx, std::string_view orgID, std::string_view userID) = 0;
  // One request to the worker; an error when it could not be sent.
  virtual base::Result<Reply> Forward(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                                      std::string_view method, std::string_view path, std::string_view body) = 0;
  // The organisation's undecided drive conflicts, oldest first.
  virtual base::Result<std::vector<domain::DriveConflict>> PendingConflicts(const base::Context& ctx,
                                                                          std::string_view orgID) = 0;
  // Holds a command for the worker, sent when it can be reached.
  virtual base::Status QueueCommand(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                                    std::string_view runID, std::string_view label, std::string_view method,
                                    std::string_view path, std::string_view body) = 0;
  // Settles one drive conflict ("keep" names the side kept).
  virtual base::Status ResolveConflict(const base::Context& ctx, std::string_view orgID, std::string_view runID,
                                       std::string_view keep) = 0;
  // The run's sync state.
  virtual base::Result<CloudSyncState> State(const base::Context& ctx, std::string_view orgID,
                                             std::string_view userID, std::string_view runID) = 0;
  // Hands the run (its snapshot, and its drive first when not empty) to the worker.
  virtual base::Status Submit(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                              std::string_view runID) = 0;
  // Replays the worker's events of one run into this database and hub now.
  virtual base::Status Sync(const base::Context& ctx, std::string_view orgID, std::string_view runID) = 0;
};

// The label of a held command: the worker path's last segment, "command"
// when there is none or the path ends in "/".
inline std::string commandLabel(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return "command";
  return std::string(path.substr(slash + 1));
}

}  // namespace murvo::handlers
