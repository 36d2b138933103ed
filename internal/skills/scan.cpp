/*
 * Turns a skill, given as files or as a link, into a verdict. Vet asks Choose for a scanner, reads
 * its version, tries the cache under digest and version, and scans on a miss. The local scanner
 * writes the files to a temporary folder mounted into a container; the cloud one posts
 * ScanRequestJSON, the form ParseScanRequest reads back. Both end in ParseReport, whose result
 * VerdictOf flattens for the cache and the caller. Failures travel as error results, and JSON
 * exceptions are caught where the parsing happens.
 */
#include "internal/skills/scan.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/skills/stage.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/proc.hpp"
#include "internal/skills/trim.hpp"

namespace murvo::skills {

namespace fs = std::filesystem;

namespace {

using detail::Trimmed;

// The program's path on PATH, "" when it is not there.
std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry means the current directory, as in a shell: "/a::/b" is searched as "/a",
    // ".", "/b".
    if (dir.empty()) dir = ".";
    fs::path p = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
    // Must come before the step past the colon: npos + 1 is 0, so the last entry would be searched
    // for ever.
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// Reads o[a][b]; a missing key, a non-object at a, or a value of the wrong type gives def. A
// report with "score": "high" therefore still parses, with score 0.
template <typename T>
T valueAt(const nlohmann::json& o, const char* a, const char* b, T def) {
  auto ia = o.find(a);
  if (ia == o.end() || !ia->is_object()) return def;
  auto ib = ia->find(b);
  if (ib == ia->end()) return def;
  try {
    return ib->get<T>();
  } catch (const nlohmann::json::exception&) {
    return def;
  }
}

}  // namespace

nlohmann::json ScanRequestJSON(const ScanRequest& r) {
  nlohmann::json j{{"digest", r.Digest}};
  // Empty fields are left out rather than sent as "", and the parser reads an absent key as empty,
  // so both forms mean the same.
  if (!r.Source.empty()) j["source"] = r.Source;
  if (!r.Ref.empty()) j["ref"] = r.Ref;
  if (!r.Files.empty()) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : r.Files) {
      // These keys are capitalised, unlike the outer ones, and ParseScanRequest looks them up in
      // exactly this spelling. Blob goes as base64, since JSON strings cannot carry raw bytes, and
      // as null when there is none.
      files.push_back({{"Path", f.Path},
                       {"Role", f.Role},
                       {"Mode", f.Mode},
                       {"Content", f.Content},
                       {"Blob", f.Blob.empty() ? nlohmann::json(nullptr) : nlohmann::json(base::Base64Encode(f.Blob))},
                       {"Bytes", f.Bytes},
                       {"SourceURL", f.SourceURL}});
    }
    j["files"] = std::move(files);
  }
  if (r.LLM) j["llm"] = true;
  return j;
}

// Absent and null fields keep their defaults, while a field of the wrong type throws and becomes
// an error result in the catch below. A bad Blob refuses the whole request, not just its file.
Result<ScanRequest> ParseScanRequest(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return base::Failf("not an object");
    ScanRequest r;
    auto text = [](const nlohmann::json& o, const char* k) {
      auto it = o.find(k);
      if (it == o.end() || it->is_null()) return std::string();
      return it->get<std::string>();
    };
    r.Digest = text(j, "digest");
    r.Source = text(j, "source");
    r.Ref = text(j, "ref");
    if (auto it = j.find("llm"); it != j.end() && !it->is_null()) r.LLM = it->get<bool>();
    if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
      // Converting to a vector first makes a "files" that is not an array throw; looping over an
      // object directly would walk its values as if they were files.
      for (const auto& e : it->get<std::vector<nlohmann::json>>()) {
        File f;
        f.Path = text(e, "Path");
        f.Role = text(e, "Role");
        f.Content = text(e, "Content");
        f.SourceURL = text(e, "SourceURL");
        if (auto m = e.find("Mode"); m != e.end() && !m->is_null()) f.Mode = m->get<uint32_t>();
        if (auto b = e.find("Bytes"); b != e.end() && !b->is_null()) f.Bytes = b->get<int64_t>();
        if (std::string blob = text(e, "Blob"); !blob.empty()) {
          auto d = base::Base64Decode(blob);
          if (!d) return base::Failf("a file's Blob is not base64");
          f.Blob = std::move(*d);
        }
        r.Files.push_back(std::move(f));
      }
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

std::string Report::Recommendation() const {
  std::string r = base::ToLower(Trimmed(RawRecommendation));
  // The cast matters: toupper on a negative char is undefined, and bytes above 127 may be
  // negative.
  for (auto& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (r == "SAFE" || r == "CAUTION" || r == "DO_NOT_INSTALL") return r;
  return "NOT_SCANNED";
}

Result<Report> ParseReport(const std::string& raw) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
    // Thrown only to reach the catch below, so valid JSON of the wrong shape, such as [1], gets
    // the same wrapped message as a syntax error.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "the report is not an object", nullptr);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Wrap(base::Error(e.what()), "could not read the scanner's report"));
  }
  Report r;
  r.Score = valueAt<int64_t>(j, "risk_assessment", "score", 0);
  r.Severity = valueAt<std::string>(j, "risk_assessment", "severity", "");
  r.RawRecommendation = valueAt<std::string>(j, "risk_assessment", "recommendation", "");
  r.HasExecutableScripts = valueAt<bool>(j, "metadata", "has_executable_scripts", false);
  r.ScannerVersion = valueAt<std::string>(j, "metadata", "skillspector_version", "");
  r.Raw = raw;
  return r;
}

Verdict VerdictOf(const Report& r, const std::string& digest) {
  return {.Score = r.Score,
          .Severity = r.Severity,
          .Recommendation = r.Recommendation(),
          .Version = r.ScannerVersion,
          .Digest = digest,
          .HasScripts = r.HasExecutableScripts,
          .ReportJSON = r.Raw,
          .At = base::Time::Now()};
}

// Takes the version from the first line of output: "SkillSpector v2.0.1\nmore" is cut to
// "SkillSpector v2.0.1", loses the 12-letter name, then the "v", leaving "2.0.1". Empty output
// gives "", which probe takes as no working scanner.
std::string parseVersion(const std::string& output) {
  std::string s = Trimmed(output);
  s = Trimmed(s.substr(0, s.find('\n')));
  if (s.starts_with("SkillSpector")) s = Trimmed(s.substr(12));
  if (s.starts_with("v")) s = s.substr(1);
  return Trimmed(s);
}

std::string firstLine(const std::string& text) {
  std::string s = Trimmed(text);
  s = s.substr(0, s.find('\n'));
  // The limit counts bytes, so the cut goes through TruncateUTF8 to avoid splitting a character.
  if (s.size() > 300) s = std::string(base::TruncateUTF8(s, 300)) + "…";
  return s.empty() ? "no output" : s;
}

// Stops at the first failure and leaves what it has written; Scan's Cleanup removes the folder.
// Paths pass through safeRel before anything is created for them, so "../x" is an error and not a
// file outside dir.
Status writeFiles(const std::string& dir, const std::vector<File>& files) {
  for (const auto& f : files) {
    auto rel = safeRel(f.Path);
    if (!rel) return std::unexpected(rel.error());
    fs::path p = fs::path(dir) / *rel;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return base::Failf("mkdir {}: {}", p.parent_path().string(), ec.message());
    // create_directories is subject to the umask, so the modes are set again, from the innermost
    // folder up to but not including dir. For "a/b/c.txt" that is a/b, then a. The length test
    // ends the walk should the paths not compare equal.
    for (fs::path d = p.parent_path(); d != fs::path(dir) && d.string().size() > dir.size(); d = d.parent_path()) {
      fs::permissions(d, fs::perms(0755), ec);
    }
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      // A file carries either Blob or Content; a non-empty Blob wins.
      const std::string& bytes = f.Blob.empty() ? f.Content : f.Blob;
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) return base::Failf("write {}: failed", *rel);
    }
    // Done after the inner block has closed the stream. The mode follows Role, not the file's own
    // Mode.
    fs::permissions(p, fs::perms(f.Role == "script" ? 0755 : 0644), ec);
  }
  return {};
}

LocalScanner::LocalScanner(std::string runtime, std::string image, Context owner)
    : runtime_(std::move(runtime)), image_(image.empty() ? "skillspector" : std::move(image)), owner_(std::move(owner)) {}

// PATH is read here once and the full path kept, so later changes to PATH do not affect a scanner
// already made.
std::shared_ptr<LocalScanner> NewLocalScanner(const std::string& image, Context owner) {
  for (const char* rt : {"podman", "docker"}) {
    if (std::string p = lookPath(rt); !p.empty()) return std::make_shared<LocalScanner>(p, image, owner);
  }
  return nullptr;
}

namespace {

// A container the runtime's client was killed under keeps running: stop it
// and remove it by name.
void removeContainer(const std::string& runtime, const std::string& name) {
  // Runs under a background context because the caller's may already have ended, which is often
  // why the client was killed. Results are ignored: the container may be gone by now. Each command
  // has its own 60 seconds, so this can hold the caller for up to two minutes.
  for (const char* verb : {"kill", "rm"}) {
    std::vector<std::string> a = {verb};
    if (std::string_view(verb) == "rm") a.push_back("-f");
    a.push_back(name);
    (void)proc::Run(base::Background(), {.Path = runtime, .Args = a},
                    {.DiscardStderr = true, .Timeout = std::chrono::seconds(60)});
  }
}

}  // namespace

void LocalScanner::probe() {
  // Fast path without the lock. The acquire pairs with the release store at the end, so a caller
  // that sees true also sees the final version_ and ok_. The second check, under the lock, catches
  // a probe that finished while this caller waited.
  if (probed_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(probe_mu_);
  if (probed_.load(std::memory_order_relaxed)) return;
  const std::string name = "skillscan-probe-" + base::RandomHex(8);
  auto res = proc::Run(owner_,
                       {.Path = runtime_, .Args = {"run", "--rm", "--pull=never", "--name", name, image_, "--version"}},
                       {.DiscardStderr = true, .Timeout = probeTimeout});
  // No status, or -1, means the client did not exit by itself, so --rm cannot be relied on. This
  // comes before the owner check below, or a probe cut short would leave its container behind.
  if (!res.ok() && (!res.Status || res.Status->Code == -1)) removeContainer(runtime_, name);
  // Cut short by the server's end: no outcome to keep.
  if (owner_.Done()) return;
  if (res.ok()) {
    version_ = parseVersion(res.Stdout);
    ok_ = !version_.empty();
  }
  // Set after a failed probe too, so an image that is missing or prints no version stays
  // unavailable for this scanner's lifetime. Must stay after the writes to version_ and ok_.
  probed_.store(true, std::memory_order_release);
}

bool LocalScanner::Available(const Context&) {
  probe();
  return ok_;
}

std::string LocalScanner::Version(const Context&) {
  probe();
  return version_;
}

Result<Report> LocalScanner::Scan(const Context& ctx, const ScanRequest& req) {
  if (runtime_.empty()) return base::Failf("no container runtime for the scanner on this machine");
  // Named, so that a run killed at its time-out can have its container
  // removed: killing the runtime's client leaves the container running.
  const std::string name = "skillscan-" + base::RandomHex(8);
  // Never pulled: the image is the one this machine holds, or none.
  std::vector<std::string> args = {"run", "--rm", "--pull=never", "--name", name};
  std::string target;
  std::string dir;
  // Holds a pointer to dir, not a copy, so it sees the value dir has on return. An empty dir, as
  // in a scan by reference, removes nothing.
  struct Cleanup {
    std::string* dir;
    ~Cleanup() {
      if (!dir->empty()) {
        std::error_code ec;
        fs::remove_all(*dir, ec);
      }
    }
  } cleanup{&dir};
  if (!req.ByReference()) {
    dir = (fs::temp_directory_path() / ("skillscan-" + base::RandomHex(8))).string();
    std::error_code ec;
    // Returns false without an error code when the folder already exists. dir is cleared first, so
    // that Cleanup does not delete a folder this call did not make.
    if (!fs::create_directory(dir, ec)) {
      dir.clear();
      return base::Failf("mkdtemp: {}", ec ? ec.message() : "exists");
    }
    fs::permissions(dir, fs::perms(0755), ec);
    if (auto st = writeFiles(dir, req.Files); !st) return std::unexpected(st.error());
    args.insert(args.end(), {"-v", dir + ":/scan:ro"});
    target = "./";
  } else {
    target = req.Source;
    if (!req.Ref.empty()) {
      if (target.ends_with('/')) target.pop_back();
      target += "/tree/" + req.Ref;
    }
  }
  args.insert(args.end(), {image_, "scan", target, "--format", "json"});
  if (!req.LLM) args.push_back("--no-llm");
  auto res = proc::Run(ctx, {.Path = runtime_, .Args = args}, {.Timeout = timeout});
  if (!res.ok()) {
    int code = res.Status ? res.Status->Code : -1;
    if (code == -1) removeContainer(runtime_, name);
    // Exit code 1 still counts as a finished scan, and its output is parsed like that of code 0.
    // Other codes fail with the first line of stderr; -1 stands for a run without an exit code,
    // such as a time-out.
    if (code != 1) return base::Failf("scanner failed (exit {}): {}", code, firstLine(res.Stderr));
  }
  return ParseReport(res.Stdout);
}

CloudScanner::CloudScanner(std::shared_ptr<Forwarder> fwd, std::string orgID, std::string userID,
                           std::function<base::Time()> now)
    : fwd_(std::move(fwd)), org_(std::move(orgID)), user_(std::move(userID)), now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Time::Now(); };
}

std::string CloudScanner::Version(const Context& ctx) {
  // Held across the request, so concurrent callers wait and then share one answer. A failed
  // request returns "" but leaves version_ and probed_ alone, so the next call asks again.
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  if (!version_.empty() && now.Sub(probed_) < std::chrono::minutes(10)) return version_;
  if (!fwd_) return "";
  auto res = fwd_->Forward(ctx, org_, user_, "GET", "/api/v1/skills/scan/version", "");
  if (!res || res->first != 200) return "";
  auto j = nlohmann::json::parse(res->second, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("version");
  if (it == j.end() || !it->is_string()) return "";
  version_ = it->get<std::string>();
  probed_ = now;
  return version_;
}

bool CloudScanner::Available(const Context& ctx) { return fwd_ && !Version(ctx).empty(); }

Result<Report> CloudScanner::Scan(const Context& ctx, const ScanRequest& req) {
  if (!fwd_) return base::Failf("not connected to the cloud");
  // File contents may hold invalid UTF-8, on which dump would throw by default; replace puts
  // U+FFFD in its place.
  auto res = fwd_->Forward(ctx, org_, user_, "POST", "/api/v1/skills/scan",
                           ScanRequestJSON(req).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!res) return std::unexpected(base::Wrap(res.error(), "scan service unreachable"));
  if (res->first != 200) return base::Failf("scan service returned {}: {}", res->first, firstLine(res->second));
  return ParseReport(res->second);
}

// Local comes first, and the cloud is not asked when it is available. The pointer is borrowed: the
// Vetter keeps ownership.
Scanner* Vetter::Choose(const Context& ctx) {
  if (local_ && local_->Available(ctx)) return local_.get();
  if (cloud_ && cloud_->Available(ctx)) return cloud_.get();
  return nullptr;
}

Result<Verdict> Vetter::Vet(const Context& ctx, const ScanRequest& req) {
  Scanner* s = Choose(ctx);
  if (!s) {
    return base::Failf("no scanner available: skills cannot be vetted on this machine, and the cloud is not connected");
  }
  const std::string version = s->Version(ctx);
  // Without a digest or a version there is no sound key, so the cache is passed over and the skill
  // scanned.
  if (cache_ && !req.Digest.empty() && !version.empty()) {
    if (auto hit = cache_->Lookup(ctx, req.Digest, version)) return *hit;
  }
  auto report = s->Scan(ctx, req);
  if (!report) return std::unexpected(report.error());
  Verdict v = VerdictOf(*report, req.Digest);
  // A report may lack its version; the scanner's own fills in, so the verdict can still be stored.
  if (v.Version.empty()) v.Version = version;
  // The result is dropped on purpose: a verdict that could not be stored is still returned, at the
  // cost of another scan later.
  if (cache_ && !v.Digest.empty() && !v.Version.empty()) (void)cache_->Remember(ctx, v);
  return v;
}

}  // namespace murvo::skills
