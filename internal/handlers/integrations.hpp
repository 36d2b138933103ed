#pragma once
// The connection routes: a person's GitHub and Google connections, starting
// and removing them, the Google file picker, and the public pages that the
// providers' redirects and the picker reach in the person's browser. A local
// server linked to a worker passes every one of them to the worker, which
// holds the connections.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/integrations/github/github.hpp"
#include "internal/integrations/google/google.hpp"
#include "pkg/base/result.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

// The worker as the connection routes reach it (the cloud link implements it).
class IntegrationsWorker {
 public:
  virtual ~IntegrationsWorker() = default;
  struct Reply {
    int Status = 0;
    std::string Body;
    bool NotConnected = false;  // no cloud token for this person
  };
  // A browser route on the worker, without a token.
  virtual base::Result<Reply> Browser(const base::Context& ctx, const std::string& method, const std::string& path,
                                      const std::string& body) = 0;
  // An API route on the worker with the person's cloud token.
  virtual base::Result<Reply> GitHub(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                     const std::string& method, const std::string& path, const std::string& body) = 0;
  // The GitHub install callback, its raw query passed on.
  virtual base::Result<Reply> GitHubCallback(const base::Context& ctx, const std::string& rawQuery) = 0;
};

// A forwarded id as one path segment: "." too is escaped, so no id climbs
// a level once the path is folded.
std::string WorkerSegment(std::string_view id);

class IntegrationsHandler {
 public:
  IntegrationsHandler(std::shared_ptr<github::Links> links, std::string githubError,
                      std::shared_ptr<google::Connector> google, std::string googleError,
                      std::shared_ptr<IntegrationsWorker> worker = nullptr);

  // The API routes on the signed-in group (the seven connection routes and
  // the finish of a GitHub install that a local server hands on).
  void RegisterRoutes(web::Router& r);
  // The same on a worker's personal-access-token group.
  void RegisterGitHubWorkerRoutes(web::Router& r);
  // The four public routes at the root.
  void RegisterPublicRoutes(web::Router& r);

  void List(web::Ctx& c);
  void StartGitHub(web::Ctx& c);
  void UnlinkGitHub(web::Ctx& c);
  void FinishGitHub(web::Ctx& c);
  void StartGoogle(web::Ctx& c);
  void DisconnectGoogle(web::Ctx& c);
  void StartPicker(web::Ctx& c);
  void UnpickFile(web::Ctx& c);
  void GitHubCallback(web::Ctx& c);
  void GoogleCallback(web::Ctx& c);
  void PickerPage(web::Ctx& c);
  void PickerDone(web::Ctx& c);

 private:
  nlohmann::json integrationsFromWorker(web::Ctx& c);
  void forwardGitHub(web::Ctx& c, const std::string& path, const std::string& service);
  void forwardBrowser(web::Ctx& c, const std::string& path, const std::string& contentType, const std::string& body);
  bool googleReady() const;

  std::shared_ptr<github::Links> links_;
  std::string githubError_;
  std::shared_ptr<google::Connector> google_;
  std::string googleError_;
  std::shared_ptr<IntegrationsWorker> worker_;
  // With a worker: the GitHub install states started through this server,
  // each once, for 30 minutes. GitHub sends the person's browser back to the
  // server of the device it runs on, so a state started on another device
  // (another person's) is refused here and that person's sign-in grant goes
  // no further. The worker's own callback finishes nothing without the
  // starting browser, so this server finishes the install on the worker
  // with the session of the person who started it.
  struct StartedHere {
    std::chrono::steady_clock::time_point at;
    std::string orgID, userID;
  };
  std::optional<StartedHere> takeStartedHere(const std::string& state);
  void finishOnWorker(web::Ctx& c, const StartedHere& by);
  std::mutex startedMu_;
  std::map<std::string, StartedHere> startedHere_;
};

}  // namespace murvo::handlers
