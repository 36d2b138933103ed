// The scan service routes.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <re2/re2.h>

#include "internal/handlers/skills.hpp"
#include "pkg/base/context.hpp"

namespace murvo::handlers {

namespace {

// The parts go into one running hash with nothing between them, so {"ab", "c"} and {"a", "bc"}
// give the same digest; a caller that needs the border kept must pass a separator as a part of its
// own.
std::string sha256Hex(const std::vector<std::string_view>& parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string out;
  // Two digits for each byte, so 10 becomes "0a" and the text has 64 characters whatever the hash.
  for (unsigned i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Only a full id in lower case counts: a shortened or upper-case hash does not match and is
// treated like a branch name.
bool commitID(const std::string& ref) {
  static const RE2 re("[0-9a-f]{40}|[0-9a-f]{64}");
  return RE2::FullMatch(ref, re);
}

// A ref the scanner may be handed as part of its target: letters, digits,
// "/", ".", "_" and "-", not starting with "-" and with no ".." element.
bool plainRef(const std::string& ref) {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9/._-]*");
  // The pattern lets dots through, so ".." needs its own test: "release/1.2" passes, "a..b" does
  // not. An empty ref fails on the required first character.
  return RE2::FullMatch(ref, re) && ref.find("..") == std::string::npos;
}

}  // namespace

std::string scanKey(const skills::ScanRequest& req) {
  if (!req.ByReference()) {
    std::string input;
    for (const auto& f : req.Files) {
      const std::string& bytes = f.Blob.empty() ? f.Content : f.Blob;
      if (bytes.empty() && !f.SourceURL.empty()) {
        input += fmt::format("{}:{}:deferred\n", f.Path, f.Bytes);
      } else {
        // The size ahead of the bytes marks where the content ends, so a newline inside it is not
        // read as the next entry. A file "a.md" holding "hi" adds "a.md:2:hi" and a newline.
        input += fmt::format("{}:{}:", f.Path, bytes.size());
        input += bytes;
        input += "\n";
      }
    }
    return sha256Hex({input});
  }
  // A branch or tag can point to other content later, so a verdict on it must not be reused; Scan
  // takes "" as a sign to skip both the lookup and the store.
  if (!commitID(req.Ref)) return "";
  return sha256Hex({req.Source, "@", req.Ref});
}

ScanHandler::ScanHandler(std::shared_ptr<skills::Scanner> scanner, std::shared_ptr<orm::DB> db,
                         skills::GitHubAddresses addresses)
    : scanner_(std::move(scanner)), github_(std::move(addresses)) {
  if (db) cache_ = std::make_shared<skills::DBVerdictCache>(std::move(db));
}

ScanHandler& ScanHandler::WithLogger(logger::LoggerPtr log) {
  // Scan calls log_ without a null check, so a null logger is replaced by one that discards.
  log_ = log ? std::move(log) : logger::Discard();
  return *this;
}

void ScanHandler::RegisterRoutes(web::Router& r) {
  // Both routes capture this, so the handler must outlive the router it registers on.
  r.Get("/skills/scan/version", [this](web::Ctx& c) { Version(c); });
  r.Post("/skills/scan", [this](web::Ctx& c) { Scan(c); });
}

void ScanHandler::Version(web::Ctx& c) {
  if (!scanner_) {
    c.Status(503).JSON({{"error", "no scanner on this server"}});
    return;
  }
  c.JSON({{"version", scanner_->Version(c.Context())}});
}

void ScanHandler::Scan(web::Ctx& c) {
  if (!scanner_) {
    c.Status(503).JSON({{"error", "no scanner on this server"}});
    return;
  }
  const base::Context& ctx = c.Context();
  auto req = skills::ParseScanRequest(c.Body());
  if (!req) {
    c.Status(400).JSON({{"error", "invalid scan request"}});
    return;
  }
  if (req->Source.empty() && req->Files.empty()) {
    c.Status(400).JSON({{"error", "nothing to scan"}});
    return;
  }
  if (req->ByReference()) {
    // Only a repository address of the form an import writes, at a ref that
    // cannot read as an option or a path of another kind.
    auto repo = github_.ParseRepo(req->Source);
    // Comparing with the address rebuilt from the parsed repository leaves one accepted spelling
    // for each, and so one cache key for each commit.
    const bool sourceOK = repo && repo->Ref.empty() && repo->Path.empty() &&
                          req->Source == github_.WebAddress(*repo);
    if (!sourceOK || (!req->Ref.empty() && !commitID(req->Ref) && !plainRef(req->Ref))) {
      c.Status(400).JSON({{"error", "invalid scan request"}});
      return;
    }
  }
  const std::string key = scanKey(*req);
  const std::string version = scanner_->Version(ctx);
  if (cache_ && !key.empty() && !version.empty()) {
    // A hit is answered with its stored report, so an entry without one counts as a miss and the
    // scan runs.
    if (auto hit = cache_->Lookup(ctx, key, version); hit && !hit->ReportJSON.empty()) {
      c.Set("X-Scan-Cache", "hit").Set("Content-Type", "application/json").SendString(hit->ReportJSON);
      return;
    }
  }
  skills::ScanRequest run = *req;
  // Overwrites any digest the caller sent; it is empty for a ref that is not a commit id.
  run.Digest = key;
  auto report = scanner_->Scan(ctx, run);
  if (!report) {
    c.Status(502).JSON({{"error", report.error().What()}});
    return;
  }
  if (cache_ && !key.empty()) {
    skills::Verdict v = skills::VerdictOf(*report, key);
    // The version read before the scan fills the gap. With neither known nothing is stored, as the
    // lookup above is never made with an empty version.
    if (v.Version.empty()) v.Version = version;
    // The report is answered all the same: a verdict not cached is only
    // scanned again next time.
    if (!v.Version.empty()) {
      if (auto st = cache_->Remember(ctx, v); !st)
        log_->Warn("scan verdict not cached", {{"error", st.error()}, {"digest", key}, {"version", v.Version}});
    }
  }
  c.Set("Content-Type", "application/json").SendString(report->Raw);
}

}  // namespace murvo::handlers
