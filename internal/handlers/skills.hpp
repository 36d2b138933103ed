#pragma once
// The skill routes of a signed-in person: the organisation's skill library
// (list, read, write, delete, switch on), the skills each agent carries, the
// lint, the import from GitHub with its vetting, and model-assisted
// authoring (adapt, distil, rehearse).
//
// Without a database there is no skill store: every route but the lint
// answers 503.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/router/router.hpp"
#include "internal/skills/authoring.hpp"
#include "internal/skills/github.hpp"
#include "internal/skills/scan.hpp"
#include "internal/skills/store.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

class SkillsHandler {
 public:
  // store is absent on a server without a database. Makes the GitHub client.
  SkillsHandler(std::shared_ptr<orm::DB> db, std::shared_ptr<skills::Store> store,
                skills::GitHubAddresses addresses = {});
  // The server's local scanner (may be null) and the cloud link to a worker
  // (may be null: no cloud scanner).
  SkillsHandler& WithScanners(std::shared_ptr<skills::Scanner> local, std::shared_ptr<skills::Forwarder> cloud);
  SkillsHandler& WithGitHubToken(const std::string& token);
  // The model of adaptation and distillation (may be null).
  SkillsHandler& WithModel(router::ClientPtr model);
  // For tests: any completion.
  SkillsHandler& WithCompletion(std::shared_ptr<const skills::Completion> model);
  // Where failures that the answer does not show are logged (none: discarded).
  SkillsHandler& WithLogger(logger::LoggerPtr log);

  // The eighteen routes, in their order.
  void RegisterRoutes(web::Router& r);

  void List(web::Ctx& c);
  void Save(web::Ctx& c);
  void Get(web::Ctx& c);
  void Delete(web::Ctx& c);
  void SetEnabled(web::Ctx& c);
  void Preview(web::Ctx& c);
  void Import(web::Ctx& c);
  void Rescan(web::Ctx& c);
  void Lint(web::Ctx& c);
  void Rehearse(web::Ctx& c);
  void CheckUpdate(web::Ctx& c);
  void Distill(web::Ctx& c);
  void Adapt(web::Ctx& c);
  void ApplyAdaptation(web::Ctx& c);
  void RevertAdaptation(web::Ctx& c);
  void AgentSkills(web::Ctx& c);
  void SetAgentSkills(web::Ctx& c);

  // The vetting of one request: the server's scanners and the verdict cache.
  base::Result<skills::Verdict> scan(const base::Context& ctx, const std::string& org, const std::string& user,
                                     const std::string& digest, const skills::Draft& d, bool llm) const;
  skills::Vetter vetter(const std::string& org, const std::string& user) const;

 private:
  // Answers 503 when there is no store.
  bool available(web::Ctx& c) const;
  bool ownsAgent(web::Ctx& c, const std::string& org, const std::string& id) const;

  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<skills::Store> store_;
  skills::GitHub github_;
  std::shared_ptr<skills::Scanner> local_;
  std::shared_ptr<skills::Forwarder> cloud_;
  std::shared_ptr<const skills::Completion> model_;
  logger::LoggerPtr log_ = logger::Discard();
};

// The skill view: every key the routes send for a skill. withBody fills
// "body"; files, when given, fill "file_count", "bytes" and (when
// withDetails) "file_details", and (when withPaths) "files".
struct SkillViewOptions {
  bool withBody = false;
  const std::vector<domain::SkillFile>* files = nullptr;
  bool withPaths = false;
  bool withDetails = false;
  bool withBytes = true;
};
nlohmann::ordered_json skillView(const domain::Skill& s, const SkillViewOptions& o = {});

// The files of a save: the stored ones the request keeps and the new text
// files it sends, the body file first.
struct FileInput {
  std::string Path;
  std::string Content;
  bool Keep = false;
};
base::Result<std::vector<skills::File>> formSkillFiles(const std::vector<domain::SkillFile>& stored,
                                                       const std::vector<FileInput>* inputs);
base::Result<std::string> cleanSkillFilePath(const std::string& raw);
std::string skillFileRole(const std::string& path);

}  // namespace murvo::handlers

namespace murvo::handlers {

// The scan service: this machine's scanner offered over HTTP to the peers
// whose cloud scanner calls it. Verdicts are cached under what was scanned,
// never under a digest the caller names.
class ScanHandler {
 public:
  // scanner may be null (no scanner on this server); db may be null (no cache).
  ScanHandler(std::shared_ptr<skills::Scanner> scanner, std::shared_ptr<orm::DB> db,
              skills::GitHubAddresses addresses = {});
  // Where failures that the answer does not show are logged (none: discarded).
  ScanHandler& WithLogger(logger::LoggerPtr log);
  // GET "/skills/scan/version", POST "/skills/scan".
  void RegisterRoutes(web::Router& r);
  void Version(web::Ctx& c);
  void Scan(web::Ctx& c);

 private:
  std::shared_ptr<skills::Scanner> scanner_;
  std::shared_ptr<skills::VerdictCache> cache_;
  skills::GitHub github_;
  logger::LoggerPtr log_ = logger::Discard();
};

// The cache key of a scan request: the bundle digest of the files received,
// or for a repository at a commit id SHA-256 of source, "@" and the commit;
// "" when the request is not to be cached.
std::string scanKey(const skills::ScanRequest& req);

}  // namespace murvo::handlers
