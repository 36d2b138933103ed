#pragma once
// Steering a cloud run from the local server: the forwarder in front of a
// steering route sends the command to the worker when the run concerned is
// placed in the cloud, and otherwise hands the request to the local handler.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/domain/records.hpp"
#include "internal/handlers/cloud_link.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

// The run a request is about, within the caller's organisation.
using runResolver = std::function<std::optional<domain::Run>(web::Ctx& c, orm::DB& db, const std::string& orgID)>;
// The worker path to POST the command to.
using workerPath = std::function<std::string(web::Ctx& c, const domain::Run& run)>;
// The answer to the person once the worker took the command.
using workerReply = std::function<void(web::Ctx& c, const domain::Run& run, int status, const std::string& body)>;

// The resolvers.
std::optional<domain::Run> newestRunOfTask(web::Ctx& c, orm::DB& db, const std::string& orgID);
std::optional<domain::Run> runByID(web::Ctx& c, orm::DB& db, const std::string& orgID);
std::optional<domain::Run> runOfAsk(web::Ctx& c, orm::DB& db, const std::string& orgID);
runResolver whenStatus(runResolver r, std::vector<std::string> statuses);
runResolver unlessStatus(runResolver r, std::vector<std::string> statuses);

// Path builders.
workerPath runPath(std::string action);
workerPath taskPath(std::string action);
workerPath askPath();
workerPath directivePath();

// Reply builders.
void proxyReply(web::Ctx& c, const domain::Run& run, int status, const std::string& body);
void cancelledReply(web::Ctx& c, const domain::Run& run, int status, const std::string& body);

// One id as a path segment (percent-encoded).
std::string escapeSegment(std::string_view s);

// Sends the request's command to the worker when its run is a cloud run;
// true when it answered the request.
bool forwardCommand(web::Ctx& c, orm::DB& db, cloudSubmitter* cloud, const runResolver& resolve,
                    const workerPath& path, const workerReply& reply);
// forwardCommand as a route entry: not handled, the next entry runs.
web::Handler toWorker(std::shared_ptr<orm::DB> db, std::shared_ptr<cloudSubmitter> cloud, runResolver resolve,
                      workerPath path, workerReply reply);

// A pause-all or resume-all step for one run: whether it was the worker's
// (a cloud run with a link), and the worker's failure.
std::pair<bool, base::Status> forwardBulk(web::Ctx& c, cloudSubmitter* cloud, std::string_view action,
                                          const domain::Run& run);

}  // namespace murvo::handlers
