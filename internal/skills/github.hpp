#pragma once
// The read-only client that brings skills in from public GitHub
// repositories: a typed address becomes a fixed commit and its file tree,
// the tree's skill folders are found and described, one chosen skill's files
// are fetched within size budgets into a bundle with a content digest, the
// bundle becomes a draft for the store, and an update check tells whether
// the repository has moved on since.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/skills/skill_file.hpp"
#include "internal/skills/store.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace murvo::skills {

inline constexpr int64_t kMaxBlobBytes = 33554432;
inline constexpr int64_t kImportBudget = 67108864;
inline constexpr int64_t kAssetBudget = 8388608;

// The service's three roots, without trailing "/"; empty: GitHub's own.
struct GitHubAddresses {
  std::string API;  // "https://api.github.com"
  std::string Raw;  // "https://raw.githubusercontent.com"
  std::string Web;  // "https://github.com"
};

struct Repo {
  std::string Owner;
  std::string Name;
  std::string Ref;
  std::string Path;
  std::string String() const { return Owner + "/" + Name; }
};

struct TreeEntry {
  std::string Path;
  std::string Mode;
  std::string Type;
  int64_t Size = 0;
  std::string SHA;
};

struct Manifest {
  skills::Repo Repo;
  std::string SHA;
  std::vector<TreeEntry> Entries;
  bool Truncated = false;
};

struct FileInfo {
  std::string Path;
  int64_t Bytes = 0;
};

struct Found {
  std::string Dir;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::vector<std::string> AlsoAt;
  FileInfo Body;
  std::vector<FileInfo> References, Scripts, Assets;
  std::vector<std::string> Requirements;
  std::vector<std::string> Warnings;
  int64_t Bytes() const;
  int64_t FileCount() const;
};

struct Fetched {
  skills::Found Found;
  skills::Repo Repo;
  std::string SHA;
  std::string License;
  std::vector<File> Files;
  std::string Digest;
  std::vector<std::string> Deferred;
  std::vector<std::string> Requirements;
};

struct Update {
  bool Available = false;
  std::string Current;
  std::string Latest;
  std::vector<std::string> Changed;
};
nlohmann::json UpdateJSON(const Update& u);

class GitHub {
 public:
  explicit GitHub(GitHubAddresses roots = {});
  GitHub& WithToken(std::string token);

  Result<Repo> ParseRepo(const std::string& raw) const;
  Result<Manifest> Resolve(const Context& ctx, const Repo& repo) const;
  std::string License(const Context& ctx, const Repo& repo) const;
  Result<std::string> Blob(const Context& ctx, const Manifest& m, const std::string& path) const;
  Result<std::vector<Found>> Discover(const Context& ctx, const Manifest& m) const;
  Result<Fetched> Fetch(const Context& ctx, const Manifest& m, const Found& f) const;
  // The web address of a repository: the web root, "/", owner, "/", name.
  std::string WebAddress(const Repo& r) const;
  Result<skills::Draft> Draft(const Fetched& f, const std::string& createdBy) const;
  Result<Update> CheckUpdate(const Context& ctx, const Skill& skill, const std::string& dir,
                             const std::vector<SkillFile>& files) const;
  // The folder recorded at import, else the path of the source, else
  // "skills/" and the slug.
  std::string DirFor(const Skill& skill) const;
  // True for an address Draft writes: the web root followed by "/".
  bool IsSourceAddress(const std::string& source) const;

  const GitHubAddresses& roots() const { return roots_; }

 private:
  Result<nlohmann::json> getJSON(const Context& ctx, const std::string& url) const;
  std::string rawURL(const Manifest& m, const std::string& path) const;
  Result<Found> describe(const Context& ctx, const Manifest& m, const std::string& dir, const TreeEntry& entry) const;

  GitHubAddresses roots_;
  std::string webHost_;  // the web root without its scheme
  httpclient::Client client_;
  std::string token_;
};

std::string humanBytes(int64_t n);
bool isUnder(const std::string& p, const std::string& dir);
std::string decodeSymlinkTarget(const std::string& raw);
std::vector<std::string> preferCanonical(const std::vector<std::string>& dirs);
// Percent-encodes everything but unreserved characters.
std::string escapeSegment(std::string_view s);

}  // namespace murvo::skills
