/*
 * Brings a skill in from a GitHub repository and later tells whether that repository has changed.
 * ParseRepo splits the typed address, Resolve pins it to one commit and lists its tree, Discover
 * describes the skill folders found there, Fetch downloads one of them, and Draft shapes the
 * result for the store. Discover and Fetch both work from the Manifest that Resolve returns, so
 * they see the same commit even if the branch moves in between. CheckUpdate resolves a stored
 * skill's source again and compares trees.
 */
#include "internal/skills/github.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <re2/re2.h>

#include "internal/skills/lint.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/web/web.hpp"
#include "internal/skills/trim.hpp"

namespace murvo::skills {

namespace {

using detail::Trimmed;

std::string noTrailingSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

std::string baseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  if (s.empty()) return ".";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// A path with no slash lies in the root folder, which is written "." from here on: "SKILL.md"
// gives ".", and "skills/pdf/SKILL.md" gives "skills/pdf".
std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(p.substr(0, slash));
}

std::string joinPath(const std::string& dir, const std::string& rel) {
  if (dir.empty() || dir == ".") return CleanPath(rel);
  return CleanPath(dir + "/" + rel);
}

// A path whose elements are all real names: none empty, "." or "..".
bool plainPath(const std::string& p) {
  if (p.empty()) return false;
  size_t start = 0;
  // Each turn takes the text up to the next slash. A slash at either end, or two in a row, leaves
  // an empty element, so "/a", "a/" and "a//b" are refused.
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view el = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Escapes element by element so that the slashes between folders survive; escapeSegment on the
// whole path would turn them into "%2F".
std::string escapePath(const std::string& p) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    out += escapeSegment(std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::string statusLine(int status) { return fmt::format("{} {}", status, web::StatusText(status)); }

// Accepts 1 to 39 letters, digits, "-" or "_". A percent sign is not among them, so "ac%2fme" is
// refused.
bool validOwner(const std::string& s) {
  if (s.empty() || s.size() > 39) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}
// Dots are allowed here, so "." and ".." have to be excluded by hand: escapeSegment leaves dots as
// they are, and either name would reach a request unchanged.
bool validName(const std::string& s) {
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; });
}

// A SHA-256 fed in pieces, so that Fetch can hash a bundle without first joining its files. The
// object owns its OpenSSL context.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void add(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  // Finishes the hash and writes it as 64 lowercase hex digits. Nothing can be added afterwards,
  // so this is called once, after the last add.
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    for (unsigned i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// Works on bytes, so a UTF-8 "ü" becomes "%C3%BC". A "%" is escaped too: a file really named
// "e%20f.md" is asked for as "e%2520f.md".
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Each unit starts exactly at its own size: 1048576 gives "1.0 MB". One byte fewer is still
// divided by 1024 and rounds up to "1024 KB".
std::string humanBytes(int64_t n) {
  if (n > 1073741823) return fmt::format("{:.1f} GB", static_cast<double>(n) / 1073741824.0);
  if (n > 1048575) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024.0);
}

// The slash is added before comparing so that only whole elements match: "skills/pdf2" is not
// under "skills/pdf". A folder counts as under itself, so callers that want only its contents test
// for equality too.
bool isUnder(const std::string& p, const std::string& dirIn) {
  std::string dir = dirIn;
  if (dir.ends_with('/')) dir.pop_back();
  return p == dir || p.starts_with(dir + "/");
}

// The content of a link may be the plain target or its base64 form. The decoded text is taken only
// if it is not empty and holds no NUL byte. "c2tpbGxzL3BkZg==" gives "skills/pdf", while
// "../skills/pdf" stays as it is, because a dot is not in the base64 alphabet.
std::string decodeSymlinkTarget(const std::string& raw) {
  std::string t = Trimmed(raw);
  if (auto d = base::Base64Decode(t); d && !d->empty() && d->find('\0') == std::string::npos) return Trimmed(*d);
  return t;
}

// Keeps one folder for each last path element, the one whose root is listed earliest. Of
// ".claude/skills/pdf" (rank 1) and "skills/pdf" (rank 0) only the second stays. On equal rank the
// first one given wins. The result keeps the order of the input.
std::vector<std::string> preferCanonical(const std::vector<std::string>& dirs) {
  static const std::vector<std::string> roots = {"skills",        ".claude/skills",        ".agents/skills",
                                                 ".opencode/skills", ".gemini/config/skills", ".cursor/rules"};
  auto rank = [](const std::string& d) {
    for (size_t i = 0; i < roots.size(); i++) {
      if (isUnder(d, roots[i])) return static_cast<int>(i);
    }
    // One past the last index of roots, so a folder elsewhere loses to any listed root. It has to
    // grow with the list.
    return 6;
  };
  std::map<std::string, std::pair<std::string, int>> taken;  // base -> (dir, rank)
  for (const auto& d : dirs) {
    const std::string b = baseName(d);
    auto it = taken.find(b);
    if (it == taken.end()) {
      taken.emplace(b, std::pair(d, rank(d)));
    } else if (rank(d) < it->second.second) {
      it->second = {d, rank(d)};
    }
  }
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    if (taken[baseName(d)].first == d) out.push_back(d);
  }
  return out;
}

int64_t Found::Bytes() const {
  int64_t n = Body.Bytes;
  for (const auto* l : {&References, &Scripts, &Assets}) {
    for (const auto& f : *l) n += f.Bytes;
  }
  return n;
}

int64_t Found::FileCount() const {
  return static_cast<int64_t>(References.size() + Scripts.size() + Assets.size()) + (Body.Path.empty() ? 0 : 1);
}

nlohmann::json UpdateJSON(const Update& u) {
  nlohmann::json j{{"available", u.Available}, {"current", u.Current}, {"latest", u.Latest}};
  if (!u.Changed.empty()) j["changed"] = u.Changed;
  return j;
}

GitHub::GitHub(GitHubAddresses roots)
    : client_(httpclient::Options{.Timeout = std::chrono::seconds(30)}) {
  roots_.API = noTrailingSlash(roots.API.empty() ? "https://api.github.com" : roots.API);
  roots_.Raw = noTrailingSlash(roots.Raw.empty() ? "https://raw.githubusercontent.com" : roots.Raw);
  roots_.Web = noTrailingSlash(roots.Web.empty() ? "https://github.com" : roots.Web);
  // Kept without its scheme because ParseRepo treats the scheme as optional; the default root
  // becomes "github.com".
  webHost_ = roots_.Web;
  for (const char* scheme : {"https://", "http://"}) {
    if (webHost_.starts_with(scheme)) webHost_ = webHost_.substr(std::string_view(scheme).size());
  }
}

GitHub& GitHub::WithToken(std::string token) {
  token_ = std::move(token);
  return *this;
}

std::string GitHub::WebAddress(const Repo& r) const { return roots_.Web + "/" + r.Owner + "/" + r.Name; }

bool GitHub::IsSourceAddress(const std::string& source) const { return source.starts_with(roots_.Web + "/"); }

// Cuts the query and fragment, then matches owner and name, with a ref and path if the address has
// a tree or blob part. "acme/tools/tree/main/skills/pdf/" after the host gives acme, tools, main
// and "skills/pdf".
Result<Repo> GitHub::ParseRepo(const std::string& raw) const {
  std::string s = Trimmed(raw);
  if (size_t cut = s.find_first_of("?#"); cut != std::string::npos) s = s.substr(0, cut);
  const RE2 re("^(?:https?://)?(?:www\\.)?" + RE2::QuoteMeta(webHost_) +
               "/([^/\\s]+)/([^/\\s#?]+)(?:/(tree|blob)/([^/\\s]+)(?:/(.*))?)?/?$");
  std::string owner, name, kind, ref, path;
  if (!RE2::FullMatch(s, re, &owner, &name, &kind, &ref, &path)) {
    return base::Failf("not a GitHub repository URL: {}", base::Quote(raw));
  }
  // The suffix goes before the name check, so a name that was only ".git" becomes empty and is
  // refused.
  if (name.ends_with(".git")) name.resize(name.size() - 4);
  while (path.starts_with('/')) path.erase(0, 1);
  while (path.ends_with('/')) path.pop_back();
  // Only names the service itself allows, so that no part of the address can
  // step out of its place in a request.
  if (!validOwner(owner) || !validName(name) || ref == "." || ref == "..") {
    return base::Failf("not a GitHub repository URL: {}", base::Quote(raw));
  }
  return Repo{.Owner = owner, .Name = name, .Ref = ref, .Path = path};
}

// Fetches one API address and decodes its body. A 403 is reported as the rate limit, just like a
// 429, and an exception from the JSON parser becomes an ordinary error, so callers deal with
// Result alone.
Result<nlohmann::json> GitHub::getJSON(const Context& ctx, const std::string& url) const {
  httpclient::Request req{.URL = url};
  req.Header.Set("Accept", "application/vnd.github+json");
  if (!token_.empty()) req.Header.Set("Authorization", "Bearer " + token_);
  req.MaxResponseBytes = kImportBudget;
  auto res = client_.Do(ctx, req);
  if (!res) return std::unexpected(base::Wrap(res.error(), "github unreachable"));
  if (res->Status == 403 || res->Status == 429) return base::Failf("GitHub rate limit reached; try again shortly");
  if (res->Status == 404) return base::Failf("not found on GitHub, or not public");
  if (res->Status != 200) return base::Failf("github returned {}", statusLine(res->Status));
  std::istringstream in(res->Body);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
  return j;
}

// Uses the commit's SHA and not the ref, so the address names the same content after the branch
// has moved.
std::string GitHub::rawURL(const Manifest& m, const std::string& path) const {
  return roots_.Raw + "/" + escapeSegment(m.Repo.Owner) + "/" + escapeSegment(m.Repo.Name) + "/" +
         escapeSegment(m.SHA) + "/" + escapePath(path);
}

// Reads one file at the manifest's commit, with the reply limited to kMaxBlobBytes (32 MiB). The
// path is checked before any request is made, since escaping would leave a ".." element unchanged.
Result<std::string> GitHub::Blob(const Context& ctx, const Manifest& m, const std::string& path) const {
  if (!plainPath(path)) return base::Failf("fetch {}: not a path in the repository", path);
  httpclient::Request req{.URL = rawURL(m, path)};
  if (!token_.empty()) req.Header.Set("Authorization", "Bearer " + token_);
  req.MaxResponseBytes = kMaxBlobBytes;
  auto res = client_.Do(ctx, req);
  if (!res) return std::unexpected(base::Wrap(res.error(), "fetch {}", path));
  if (res->Status != 200) return base::Failf("fetch {}: {}", path, statusLine(res->Status));
  return std::move(res->Body);
}

// Asks for the default branch if no ref was given, then for the commit the ref names, then for
// that commit's whole tree. The tree is requested by SHA so that the listing and the recorded
// commit belong together. The repository goes into the manifest as it was given, without the
// branch found here.
Result<Manifest> GitHub::Resolve(const Context& ctx, const Repo& repo) const {
  const std::string base = roots_.API + "/repos/" + escapeSegment(repo.Owner) + "/" + escapeSegment(repo.Name);
  std::string ref = repo.Ref;
  if (ref.empty()) {
    auto j = getJSON(ctx, base);
    if (!j) return std::unexpected(j.error());
    if (auto it = j->find("default_branch"); it != j->end() && it->is_string()) ref = it->get<std::string>();
  }
  auto commit = getJSON(ctx, base + "/commits/" + escapeSegment(ref));
  if (!commit) return std::unexpected(commit.error());
  std::string sha;
  if (auto it = commit->find("sha"); it != commit->end() && it->is_string()) sha = it->get<std::string>();
  if (sha.empty()) return base::Failf("no such branch, tag or commit: {}", base::Quote(ref));
  auto tree = getJSON(ctx, base + "/git/trees/" + escapeSegment(sha) + "?recursive=1");
  if (!tree) return std::unexpected(tree.error());
  Manifest m{.Repo = repo, .SHA = sha};
  if (auto it = tree->find("truncated"); it != tree->end() && it->is_boolean()) m.Truncated = it->get<bool>();
  if (auto it = tree->find("tree"); it != tree->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      TreeEntry t;
      auto text = [&](const char* k) {
        auto f = e.find(k);
        return f != e.end() && f->is_string() ? f->get<std::string>() : std::string();
      };
      t.Path = text("path");
      t.Mode = text("mode");
      t.Type = text("type");
      t.SHA = text("sha");
      if (auto f = e.find("size"); f != e.end() && f->is_number_integer()) t.Size = f->get<int64_t>();
      // An entry whose path has an empty, "." or ".." element names no file
      // of the repository; it is never asked for.
      if (!plainPath(t.Path)) continue;
      m.Entries.push_back(std::move(t));
    }
  }
  return m;
}

// Each failure gives an empty string, so a missing licence cannot make Fetch fail. NOASSERTION,
// GitHub's answer for a licence it could not identify, counts as none.
std::string GitHub::License(const Context& ctx, const Repo& repo) const {
  auto j = getJSON(ctx, roots_.API + "/repos/" + escapeSegment(repo.Owner) + "/" + escapeSegment(repo.Name));
  if (!j) return "";
  auto l = j->find("license");
  if (l == j->end() || !l->is_object()) return "";
  auto id = l->find("spdx_id");
  if (id == l->end() || !id->is_string()) return "";
  std::string s = id->get<std::string>();
  return s == "NOASSERTION" ? "" : s;
}

// Downloads only the folder's instruction file. The names and sizes of the other files come from
// the tree, and FileRole sorts them into scripts, references and assets.
Result<Found> GitHub::describe(const Context& ctx, const Manifest& m, const std::string& dir,
                               const TreeEntry& entry) const {
  auto raw = Blob(ctx, m, entry.Path);
  if (!raw) return std::unexpected(raw.error());
  auto parsed = ParseSKILL(*raw);
  if (!parsed.Err) return std::unexpected(parsed.Err.error());
  Found f;
  f.Dir = dir;
  const std::string base = baseName(dir);
  f.Name = parsed.Front.Name.empty() ? base : parsed.Front.Name;
  // The slug falls back to the folder's name if the front matter has no name or Slugify leaves
  // nothing of it. It can still end up empty, and Draft then refuses the skill.
  f.Slug = !parsed.Front.Name.empty() ? Slugify(parsed.Front.Name) : "";
  if (f.Slug.empty()) f.Slug = Slugify(base);
  f.Description = parsed.Front.Description;
  f.Body = {"SKILL.md", entry.Size};
  for (const auto& e : m.Entries) {
    // Mode 120000 marks a symbolic link, a blob whose content is only a path, so it is not listed
    // as a file.
    if (e.Type != "blob" || e.Mode == "120000" || e.Path == entry.Path) continue;
    // A root skill carries its instruction file alone.
    if (dir == "." || !isUnder(e.Path, dir) || e.Path == dir) continue;
    // Cuts the folder and the slash after it: with "skills/pdf" 11 characters go and
    // "scripts/a.sh" is left.
    const std::string rel = e.Path.substr(dir.size() + 1);
    const std::string role = FileRole(rel);
    (role == "script" ? f.Scripts : role == "reference" ? f.References : f.Assets).push_back({rel, e.Size});
  }
  f.Requirements = scanRequirements(parsed.Body);
  if (Trimmed(parsed.Front.Description).empty()) {
    f.Warnings.push_back(
        "No description in its frontmatter. Agents choose a skill by its description, so one will have to be written "
        "or this skill will never be picked.");
  }
  if (!f.Scripts.empty()) {
    f.Warnings.push_back(fmt::format("Ships {} executable script{}, which run on your computers with your agent's access.",
                                     f.Scripts.size(), f.Scripts.size() == 1 ? "" : "s"));
  }
  if (f.Bytes() > kAssetBudget) {
    f.Warnings.push_back(fmt::format(
        "Its files come to {}, mostly assets. They are staged onto every computer this skill's agent runs on.",
        humanBytes(f.Bytes())));
  }
  return f;
}

// Collects the real skill folders, then narrows them by the typed path, by preferCanonical and by
// whether they can be read. A link to a skill folder becomes an entry in AlsoAt, not a skill.
Result<std::vector<Found>> GitHub::Discover(const Context& ctx, const Manifest& m) const {
  std::map<std::string, std::string> links;  // link path -> resolved target
  for (const auto& e : m.Entries) {
    if (e.Mode != "120000" || e.Type != "blob") continue;
    auto raw = Blob(ctx, m, e.Path);
    if (!raw) continue;
    std::string target = decodeSymlinkTarget(*raw);
    if (target.empty()) continue;
    links[e.Path] = joinPath(dirOf(e.Path), target);
  }
  std::map<std::string, TreeEntry> skillsAt;
  for (const auto& e : m.Entries) {
    if (e.Type != "blob" || e.Mode == "120000") continue;
    if (!base::EqualFold(baseName(e.Path), "SKILL.md")) continue;
    skillsAt[dirOf(e.Path)] = e;
  }
  if (skillsAt.empty()) return base::Failf("no SKILL.md found in {}", m.Repo.String());
  std::map<std::string, std::vector<std::string>> aliases;
  for (const auto& [link, target] : links) {
    if (skillsAt.contains(target)) aliases[target].push_back(link);
  }
  std::vector<std::string> dirs;
  for (const auto& [dir, _] : skillsAt) {
    const std::string& p = m.Repo.Path;
    // Both directions count: a path above some skills selects them all, and a path inside one,
    // such as "skills/pdf/SKILL.md", selects the skill around it.
    if (p.empty() || isUnder(dir, p) || isUnder(p, dir)) dirs.push_back(dir);
  }
  if (dirs.empty()) return base::Failf("no SKILL.md under {} in {}", m.Repo.Path, m.Repo.String());
  std::sort(dirs.begin(), dirs.end());
  std::vector<Found> out;
  for (const auto& dir : preferCanonical(dirs)) {
    auto f = describe(ctx, m, dir, skillsAt[dir]);
    if (!f) continue;
    auto a = aliases[dir];
    std::sort(a.begin(), a.end());
    f->AlsoAt = a;
    out.push_back(std::move(*f));
  }
  if (out.empty()) return base::Failf("found SKILL.md files in {} but none could be read", m.Repo.String());
  return out;
}

Result<Fetched> GitHub::Fetch(const Context& ctx, const Manifest& m, const Found& found) const {
  struct Want {
    FileInfo info;
    std::string role;
  };
  // This order matters twice. Assets come last, so they get only what the other files leave of the
  // budget. The digest is fed in the same order, so a change here would alter the digest of an
  // unchanged bundle.
  std::vector<Want> wanted{{found.Body, "body"}};
  for (const auto& f : found.References) wanted.push_back({f, "reference"});
  for (const auto& f : found.Scripts) wanted.push_back({f, "script"});
  for (const auto& f : found.Assets) wanted.push_back({f, "asset"});
  Sha256 digest;
  int64_t total = 0, assets = 0;
  Fetched out{.Found = found, .Repo = m.Repo, .SHA = m.SHA};
  for (const auto& w : wanted) {
    const std::string full = joinPath(found.Dir, w.info.Path);
    // An asset over either limit is listed with its size and address but no content. It adds
    // nothing to the totals, so a smaller one after it may still fit. With three assets of 5 MiB
    // the first is loaded, and the others would each bring the sum to 10 against a limit of 8.
    if (w.role == "asset" && (assets + w.info.Bytes > kAssetBudget || total + w.info.Bytes > kImportBudget)) {
      out.Files.push_back({.Path = w.info.Path, .Role = "asset", .Bytes = w.info.Bytes, .SourceURL = rawURL(m, full)});
      out.Deferred.push_back(w.info.Path);
      digest.add(fmt::format("{}:{}:deferred\n", w.info.Path, w.info.Bytes));
      continue;
    }
    // Only the body, references and scripts can fail here, because an asset over this limit was
    // deferred above.
    if (total + w.info.Bytes > kImportBudget) {
      return base::Failf("this skill's files come to more than {}, which is more than one skill may hold",
                         humanBytes(kImportBudget));
    }
    auto bytes = Blob(ctx, m, full);
    if (!bytes) {
      // Without its body there is no skill, so this failure ends the fetch. Another file that
      // fails enters neither Files nor the digest.
      if (w.role == "body") return std::unexpected(bytes.error());
      continue;
    }
    const int64_t n = static_cast<int64_t>(bytes->size());
    // Path and length go in ahead of the content, so a body "hi" is hashed as "SKILL.md:2:hi" and
    // a newline. Hashing has to come before the moves below, after which the buffer no longer
    // holds the content.
    digest.add(fmt::format("{}:{}:", w.info.Path, n));
    digest.add(*bytes);
    digest.add("\n");
    File f{.Path = w.info.Path, .Role = w.role, .Bytes = n};
    if (IsText(w.role)) {
      f.Content = std::move(*bytes);
    } else {
      f.Blob = std::move(*bytes);
    }
    out.Files.push_back(std::move(f));
    total += n;
    if (w.role == "asset") assets += n;
  }
  std::sort(out.Files.begin(), out.Files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  out.Digest = digest.hex();
  out.License = License(ctx, m.Repo);
  std::string text;
  for (const auto& f : out.Files) {
    if (f.Role == "body" || f.Role == "reference" || f.Role == "script") text += f.Content + "\n";
  }
  out.Requirements = scanRequirements(text);
  return out;
}

// Parses the fetched body again and fills the record for the store. The type is written
// skills::Draft because this method hides the plain name inside the class.
Result<skills::Draft> GitHub::Draft(const Fetched& f, const std::string& createdBy) const {
  auto body = std::find_if(f.Files.begin(), f.Files.end(), [](const File& x) { return x.Role == "body"; });
  if (body == f.Files.end()) return base::Failf("no SKILL.md in the bundle");
  auto parsed = ParseSKILL(body->Content);
  if (!parsed.Err) return std::unexpected(parsed.Err.error());
  if (f.Found.Slug.empty()) return base::Failf("could not make a usable name from {}", base::Quote(f.Found.Name));
  skills::Draft d;
  d.Slug = f.Found.Slug;
  d.Name = Trimmed(parsed.Front.Name);
  if (d.Name.empty()) d.Name = f.Found.Name;
  d.Description = Trimmed(parsed.Front.Description);
  // A caller may fill in Found.Description after Fetch, which lets a skill without a description
  // of its own through.
  if (d.Description.empty()) d.Description = Trimmed(f.Found.Description);
  if (d.Description.empty()) {
    return base::Failf(
        "this skill has no description. Agents pick a skill by its description, so add one on the review screen "
        "before importing");
  }
  d.License = Trimmed(parsed.Front.License);
  if (d.License.empty()) d.License = f.License;
  d.Requirements = f.Requirements.empty() ? f.Found.Requirements : f.Requirements;
  d.Body = parsed.Body;
  d.Frontmatter = parsed.Front;
  d.AutoAttach = parsed.Front.AutoAttach;
  d.Trust = "imported";
  d.Enabled = false;
  d.Builtin = false;
  // The address holds only owner and name; the commit and the folder go into the next two fields.
  // CheckUpdate reads it back with ParseRepo.
  d.Source = WebAddress(f.Repo);
  d.SourceRef = f.SHA;
  d.SourceDir = f.Found.Dir;
  d.CreatedBy = createdBy;
  d.Files = f.Files;
  return d;
}

std::string GitHub::DirFor(const Skill& skill) const {
  if (!skill.SourceDir.empty()) return skill.SourceDir;
  if (auto r = ParseRepo(skill.Source); r && !r->Path.empty()) return r->Path;
  return "skills/" + skill.Slug;
}

// Compares path and size in the latest tree with the stored files, without downloading any of
// them.
Result<Update> GitHub::CheckUpdate(const Context& ctx, const Skill& skill, const std::string& dir,
                                   const std::vector<SkillFile>& files) const {
  if (skill.Source.empty() || skill.SourceRef.empty()) return base::Failf("this skill did not come from a repository");
  auto repo = ParseRepo(skill.Source);
  if (!repo) return std::unexpected(repo.error());
  auto m = Resolve(ctx, *repo);
  if (!m) return std::unexpected(m.error());
  Update u{.Current = skill.SourceRef, .Latest = m->SHA};
  if (m->SHA == skill.SourceRef) return u;
  // Another commit counts as an update even if Changed stays empty because nothing in the skill's
  // folder was touched.
  u.Available = true;
  std::map<std::string, int64_t> upstream, stored;
  for (const auto& e : m->Entries) {
    if (e.Type != "blob") continue;
    if (dir == ".") {
      if (e.Path.find('/') == std::string::npos && base::EqualFold(e.Path, "SKILL.md")) upstream[e.Path] = e.Size;
      continue;
    }
    if (!isUnder(e.Path, dir) || e.Path == dir) continue;
    upstream[e.Path.substr(dir.size() + 1)] = e.Size;
  }
  // A deferred asset leaves Fetch with its size from the tree, so it compares equal here without
  // its content.
  for (const auto& f : files) stored[f.Path] = f.Bytes;
  for (const auto& [p, n] : upstream) {
    auto it = stored.find(p);
    if (it == stored.end() || it->second != n) u.Changed.push_back(p);
  }
  for (const auto& [p, _] : stored) {
    if (!upstream.contains(p)) u.Changed.push_back(p + " (removed)");
  }
  std::sort(u.Changed.begin(), u.Changed.end());
  return u;
}

}  // namespace murvo::skills
