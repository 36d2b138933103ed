#pragma once
// Vetting skills with a security scanner: an outside container image run
// here with podman (else docker), or the scan service of the peer at the end
// of the cloud link. A verdict is remembered by bundle digest and scanner
// version, so a bundle is scanned once per scanner version.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/skills/skill_file.hpp"
#include "internal/skills/store.hpp"
#include "pkg/base/context.hpp"

namespace murvo::skills {

struct ScanRequest {
  std::string Digest;
  std::string Source;
  std::string Ref;
  std::vector<File> Files;
  bool LLM = false;
  bool ByReference() const { return Files.empty() && !Source.empty(); }
};
nlohmann::json ScanRequestJSON(const ScanRequest& r);
Result<ScanRequest> ParseScanRequest(const std::string& body);

// The scanner's JSON report; Raw is passed on byte for byte.
struct Report {
  int64_t Score = 0;
  std::string Severity;
  std::string RawRecommendation;
  bool HasExecutableScripts = false;
  std::string ScannerVersion;
  std::string Raw;
  // "SAFE", "CAUTION", "DO_NOT_INSTALL", else "NOT_SCANNED".
  std::string Recommendation() const;
};
Result<Report> ParseReport(const std::string& raw);
Verdict VerdictOf(const Report& r, const std::string& digest);

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual bool Available(const Context& ctx) = 0;
  virtual Result<Report> Scan(const Context& ctx, const ScanRequest& req) = 0;
  virtual std::string Version(const Context& ctx) = 0;
};

class VerdictCache {
 public:
  virtual ~VerdictCache() = default;
  virtual std::optional<Verdict> Lookup(const Context& ctx, const std::string& digest, const std::string& version) = 0;
  virtual Status Remember(const Context& ctx, const Verdict& v) = 0;
};
// The database cache as a VerdictCache.
class DBVerdictCache : public VerdictCache {
 public:
  explicit DBVerdictCache(std::shared_ptr<orm::DB> db) : cache_(std::move(db)) {}
  std::optional<Verdict> Lookup(const Context& ctx, const std::string& digest, const std::string& version) override {
    return cache_.Lookup(ctx, digest, version);
  }
  Status Remember(const Context& ctx, const Verdict& v) override { return cache_.Remember(ctx, v); }

 private:
  DBCache cache_;
};

// A request to the peer at the end of the cloud link: status, body.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual Result<std::pair<int, std::string>> Forward(const Context& ctx, const std::string& orgID,
                                                      const std::string& userID, const std::string& method,
                                                      const std::string& path, const std::string& body) = 0;
};

// The image run on this machine. Probed once per process, under the
// server's own context (owner), not a caller's: a request that ends early
// cannot cut the probe short. A probe that the owner's end cut short counts
// as not run, and the next caller probes again.
class LocalScanner : public Scanner {
 public:
  LocalScanner(std::string runtime, std::string image, Context owner = base::Background());
  bool Available(const Context& ctx) override;
  Result<Report> Scan(const Context& ctx, const ScanRequest& req) override;
  std::string Version(const Context& ctx) override;

  const std::string& runtime() const { return runtime_; }
  // Test hooks: the scan's and the probe's time-outs.
  std::chrono::milliseconds timeout{300000};
  std::chrono::milliseconds probeTimeout{60000};

 private:
  void probe();
  std::string runtime_, image_;
  Context owner_;
  std::mutex probe_mu_;  // concurrent first callers wait for the one probe
  std::atomic<bool> probed_{false};
  std::string version_;
  bool ok_ = false;
};
// A scanner over podman, else docker, found on PATH; null when neither is.
// An empty image means "skillspector". owner is the context the probe runs
// under (the server's).
std::shared_ptr<LocalScanner> NewLocalScanner(const std::string& image, Context owner = base::Background());

// The scan service of the cloud link's peer, for one organisation and user.
class CloudScanner : public Scanner {
 public:
  CloudScanner(std::shared_ptr<Forwarder> fwd, std::string orgID, std::string userID, 
               std::function<base::Time()> now = nullptr);
  bool Available(const Context& ctx) override;
  Result<Report> Scan(const Context& ctx, const ScanRequest& req) override;
  std::string Version(const Context& ctx) override;

 private:
  std::shared_ptr<Forwarder> fwd_;
  std::string org_, user_;
  std::function<base::Time()> now_;
  std::mutex mu_;
  std::string version_;
  base::Time probed_;
};

class Vetter {
 public:
  Vetter(std::shared_ptr<Scanner> local, std::shared_ptr<Scanner> cloud, std::shared_ptr<VerdictCache> cache)
      : local_(std::move(local)), cloud_(std::move(cloud)), cache_(std::move(cache)) {}
  Scanner* Choose(const Context& ctx);
  bool Available(const Context& ctx) { return Choose(ctx) != nullptr; }
  Result<Verdict> Vet(const Context& ctx, const ScanRequest& req);

 private:
  std::shared_ptr<Scanner> local_, cloud_;
  std::shared_ptr<VerdictCache> cache_;
};

Status writeFiles(const std::string& dir, const std::vector<File>& files);
std::string parseVersion(const std::string& output);
std::string firstLine(const std::string& text);

}  // namespace murvo::skills
