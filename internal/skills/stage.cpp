/*
 * Copies skills into a workspace's ".murvo/skills" folder, picks skills whose glob patterns match
 * workspace files, and writes the prompt text that lists skills. Stage opens the folders step by
 * step and hands descriptors down, so RemoveTree, OpenDir and writeBundle work relative to an open
 * folder. Each skill goes through one order: read its files, check the slug, lock, clear the old
 * copy, write the new one. A problem with one skill is noted in Skipped and the rest go on;
 * failing to open the shared folders fails the whole call. AutoAttached is separate and only reads
 * the workspace.
 */
#include "internal/skills/stage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/fd.hpp"
#include "pkg/base/text.hpp"

namespace murvo::skills {

namespace {

using base::Fd;

// ---------------------------------------------------------------------------
// Shell-style path patterns: "*" and "?" never cross a "/", "[...]" is a
// character class ("^" negates), "\\" escapes. A malformed pattern never
// matches.

size_t RuneLen(std::string_view s, size_t i) { return std::max<size_t>(1, base::DecodeRune(s, i).second); }

// Reads one class character at p[i] (escapes allowed); nullopt when malformed.
std::optional<int32_t> ClassChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    i++;
    if (i >= p.size()) return std::nullopt;
  }
  auto [r, n] = base::DecodeRune(p, i);
  i += std::max<size_t>(1, n);
  return r;
}

// Parses the class starting after "[" at p[i]; answers whether rune r is in
// it (when r is given) and moves i past the closing "]". nullopt: malformed.
std::optional<bool> Class(std::string_view p, size_t& i, int32_t r) {
  // ValidPattern passes -1 as r, which lies in no range, to check only the form. For "[^a-c]" and
  // 'b' the range sets matched, negate is true, and the answer is false.
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    i++;
  }
  bool matched = false;
  bool first = true;
  while (true) {
    if (i >= p.size()) return std::nullopt;
    // A "]" right after "[" or "[^" does not close the class; it goes to ClassChar, which refuses
    // it, so an empty class is malformed.
    if (p[i] == ']' && !first) {
      i++;
      break;
    }
    auto lo = ClassChar(p, i);
    if (!lo) return std::nullopt;
    int32_t hi = *lo;
    if (i < p.size() && p[i] == '-') {
      i++;
      auto h = ClassChar(p, i);
      if (!h || *h < *lo) return std::nullopt;
      hi = *h;
    }
    if (*lo <= r && r <= hi) matched = true;
    first = false;
  }
  return matched != negate;
}

// Checks the full pattern up front. MatchFrom may give up at an early mismatch and not see a
// broken class further on, and it steps past a backslash without a bounds check, so it relies on
// this.
bool ValidPattern(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 1 + RuneLen(p, i + 1);
    } else if (p[i] == '[') {
      i++;
      if (!Class(p, i, -1)) return false;
    } else {
      i += RuneLen(p, i);
    }
  }
  return true;
}

bool MatchFrom(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') pi++;
      // Tries the shortest stretch first and moves one whole character at a time. The rest of the
      // pattern is tried at k before the "/" test, so a star can end just before a slash but not
      // take it in: "*.py" on "src/a.py" fails once k is 3.
      for (size_t k = si;; k += RuneLen(s, k)) {
        if (MatchFrom(p, pi, s, k)) return true;
        if (k >= s.size() || s[k] == '/') return false;
      }
    }
    if (si >= s.size()) return false;
    auto [r, n] = base::DecodeRune(s, si);
    const size_t rl = std::max<size_t>(1, n);
    if (c == '?') {
      if (s[si] == '/') return false;
      pi++;
    } else if (c == '[') {
      size_t i = pi + 1;
      auto in = Class(p, i, r);
      if (!in || !*in) return false;
      pi = i;
    } else {
      if (c == '\\') pi++;
      auto [pr, pn] = base::DecodeRune(p, pi);
      const size_t pl = std::max<size_t>(1, pn);
      if (p.substr(pi, pl) != s.substr(si, rl)) return false;
      (void)pr;
      pi += pl;
    }
    si += rl;
  }
  return si == s.size();
}

bool PathMatch(std::string_view pattern, std::string_view s) {
  return ValidPattern(pattern) && MatchFrom(pattern, 0, s, 0);
}

// ---------------------------------------------------------------------------
// Directory operations relative to an open folder that never follow a link.


base::Error Errno(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// The folder name inside dir, made (0755) when missing. A link in its place
// fails (ELOOP or ENOTDIR) instead of being followed.
Result<Fd> OpenDir(int dir, const std::string& name, bool create) {
  if (create && ::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(Errno("mkdir " + name, errno));
  }
  // O_NOFOLLOW guards only the last part of a path, so name has to be a single folder name.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) return base::Failf("refused {}: it is not a plain folder", name);
    return base::Fail(Errno("open " + name, err));
  }
  return Fd(fd);
}

// Removes everything inside the open folder; links are removed, not followed.
Status ClearDir(int dir) {
  // closedir closes the descriptor given to fdopendir, so it gets a duplicate and the caller's dir
  // stays open.
  int dupfd = ::dup(dir);
  if (dupfd < 0) return base::Fail(Errno("dup", errno));
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return base::Fail(Errno("opendir", errno));
  }
  // The names are read before anything is removed, because what readdir returns for entries
  // removed during the reading is not defined.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(Errno("stat " + n, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // Opened without following links, so a folder swapped for a link since the stat is refused.
      // The recursion keeps one descriptor open per level.
      auto sub = OpenDir(dir, n, false);
      if (!sub) return std::unexpected(sub.error());
      if (auto c = ClearDir(sub->get()); !c) return c;
      if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return base::Fail(Errno("rmdir " + n, errno));
    } else if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(Errno("remove " + n, errno));
    }
  }
  return {};
}

// Removes the folder name inside dir with everything in it. A link in its
// place is refused: the skill's own folder must be a folder.
Status RemoveTree(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(Errno("stat " + name, errno));
  }
  if (S_ISLNK(st.st_mode)) return base::Failf("refused {}: it is a link", name);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return base::Fail(Errno("remove " + name, errno));
    return {};
  }
  auto sub = OpenDir(dir, name, false);
  if (!sub) return std::unexpected(sub.error());
  if (auto c = ClearDir(sub->get()); !c) return c;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(Errno("rmdir " + name, errno));
  }
  return {};
}

// Writes data at the relative path under root, making its folders; no link
// on the way or in place of the file is followed.
Status WriteAt(int root, const std::string& rel, const std::string& data, mode_t mode, bool& parentFailed) {
  // Lets writeBundle tell a folder that could not be made from a file that could not be written.
  // rel must come from safeRel or be a fixed name, since a ".." part would be opened here like any
  // folder.
  parentFailed = false;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    parts.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  Fd held;
  int dir = root;
  for (size_t k = 0; k + 1 < parts.size(); k++) {
    auto sub = OpenDir(dir, parts[k], true);
    if (!sub) {
      parentFailed = true;
      return std::unexpected(sub.error());
    }
    held = std::move(*sub);
    dir = held.get();
  }
  // Starts as 0600 and gets its final mode from fchmod after the last byte, which the process
  // umask does not alter.
  int fd = ::openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Errno("open", errno));
  Fd file(fd);
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off; an interrupted call is
  // repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("write", errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return base::Fail(Errno("chmod", errno));
  return {};
}

std::string ParentOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

Result<int64_t> writeBundle(int folder, const Skill& skill, const std::vector<SkillFile>& files, int64_t budget) {
  int64_t written = 0;
  bool hasBody = false;
  for (const auto& f : files) {
    auto rel = safeRel(f.Path);
    if (!rel) return std::unexpected(rel.error());
    // Subtracting avoids a sum that could overflow. With a budget of 100 and 60 written, a file of
    // 50 fails because 40 is less than 50.
    if (budget - written < f.Bytes) return base::Failf("its files exceed the space left for skills on this run");
    // A file kept without its bytes (only a source address) is written empty.
    const std::string& data = !f.Blob.data.empty() ? f.Blob.data : f.Content;
    // The mask drops write access for group and others and the set-id bits: 0777 becomes 0755.
    // Zero selects the default of the role.
    mode_t mode = f.Mode != 0 ? static_cast<mode_t>(f.Mode & 0755) : (f.Role == "script" ? 0755 : 0644);
    bool parentFailed = false;
    if (!WriteAt(folder, *rel, data, mode, parentFailed)) {
      if (parentFailed) return base::Failf("could not make {}", ParentOf(*rel));
      return base::Failf("could not write {}", *rel);
    }
    written += static_cast<int64_t>(data.size());
    if (*rel == "SKILL.md") hasBody = true;
  }
  if (!hasBody) {
    // Skills written in the editor keep no body file: make one from the row.
    auto front = ParseSKILL(Render(Frontmatter{.Name = skill.Name, .Description = skill.Description}, "")).Front;
    // front has been through a Render and ParseSKILL pass, which trims the name and description,
    // so outer spaces in the row do not reach the file.
    const std::string text = Render(front, skill.Body);
    bool parentFailed = false;
    if (!WriteAt(folder, "SKILL.md", text, 0644, parentFailed)) return base::Failf("could not write SKILL.md");
    written += static_cast<int64_t>(text.size());
  }
  return written;
}

// One staging of a skill into a workspace at a time in this process, keyed
// by the workspace folder's identity and the slug (striped).
std::mutex& StagingLock(const struct stat& ws, const std::string& slug) {
  // Two skills may share one of the 64 locks, which costs only waiting. Stage holds one at a time,
  // so a shared lock cannot deadlock. Device and inode make two spellings of one workspace path
  // meet at the same lock.
  static std::array<std::mutex, 64> locks;
  size_t h = std::hash<std::string>{}(fmt::format("{}:{}:{}", ws.st_dev, ws.st_ino, slug));
  return locks[h % locks.size()];
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> Globs(const Skill& s) {
  // All or nothing: a single entry that is no string empties the list, and AutoAttached then
  // passes the skill over.
  try {
    auto j = nlohmann::json::parse(s.AutoAttachJSON);
    if (!j.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : j) {
      if (!e.is_string()) return {};
      out.push_back(e.get<std::string>());
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> suffixes(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    out.emplace_back(rel.substr(i));
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool matchGlob(std::string_view pattern, std::string_view rel) {
  if (pattern.empty()) return false;
  if (pattern.starts_with("**/")) {
    std::string_view rest = pattern.substr(3);
    if (matchGlob(rest, rel)) return true;
    for (const auto& s : suffixes(rel)) {
      if (PathMatch(rest, s)) return true;
    }
    return false;
  }
  if (pattern.size() >= 3 && pattern.ends_with("/**")) {
    std::string_view head = pattern.substr(0, pattern.size() - 3);
    return rel == head || (rel.size() > head.size() && rel.starts_with(head) && rel[head.size()] == '/');
  }
  if (PathMatch(pattern, rel)) return true;
  // A pattern without a slash is also tried on the file name alone, so "*.py" matches "src/a.py".
  if (pattern.find('/') == std::string_view::npos) {
    auto slash = rel.rfind('/');
    if (slash != std::string_view::npos) return PathMatch(pattern, rel.substr(slash + 1));
  }
  return false;
}

bool matchesAny(const std::vector<std::string>& patterns, std::string_view rel) {
  for (const auto& p : patterns) {
    if (matchGlob(base::TrimSpace(p), rel)) return true;
  }
  return false;
}

Result<std::string> safeRel(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p.front() == '/') {
    return base::Failf("refused an absolute or empty file path in a skill: {}", base::Quote(path));
  }
  // Looks for ".." before CleanPath would resolve it away: "a/../b" is refused although it stays
  // inside. Backslashes are already slashes by now, so "a\..\b" is split and refused in the same
  // way.
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (std::string_view(p).substr(i, j - i) == "..") {
      return base::Failf("refused a file path outside the skill: {}", base::Quote(path));
    }
    i = j + 1;
  }
  std::string clean = CleanPath(p);
  if (clean == ".") return base::Failf("refused a file path outside the skill: {}", base::Quote(path));
  return clean;
}

std::vector<Skill> Store::AutoAttached(const Context& ctx, const std::string& org, const std::string& workspace,
                                       const std::vector<Skill>& carried) const {
  if (!db_ || workspace.empty()) return {};
  struct Cand {
    Skill skill;
    std::vector<std::string> globs;
    bool matched = false;
  };
  std::unordered_set<std::string> have;
  for (const auto& s : carried) have.insert(s.ID);
  std::vector<Cand> cands;
  for (auto& s : AutoAttach(ctx, org)) {
    if (have.contains(s.ID)) continue;
    auto g = Globs(s);
    if (g.empty()) continue;
    cands.push_back({std::move(s), std::move(g)});
  }
  if (cands.empty()) return {};

  namespace fs = std::filesystem;
  size_t unmatched = cands.size();
  int examined = 0;
  bool stop = false;
  // Depth-first in name order, links not followed.
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& rel) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;  // an unreadable folder is passed over
    std::vector<fs::directory_entry> entries;
    for (const auto& e : it) entries.push_back(e);
    // directory_iterator has no fixed order. With the limit on files, the order decides which ones
    // are seen, so sorting keeps the result the same for the same tree.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const auto& e : entries) {
      if (stop) return;
      // Ends the walk once all candidates have matched, the context is done or the count has
      // passed 20000; only entries that are not folders add to it.
      if (unmatched == 0 || examined > 20000 || ctx.Done()) {
        stop = true;
        return;
      }
      const std::string name = e.path().filename().native();
      const std::string path = rel.empty() ? name : rel + "/" + name;
      std::error_code sec;
      // symlink_status does not follow links, so a link to a folder counts as a file: its own path
      // is matched but it is not entered, which also rules out loops through links.
      auto st = e.symlink_status(sec);
      if (!sec && fs::is_directory(st)) {
        // .murvo holds the copies made by Stage, which could otherwise match patterns themselves.
        if (name == ".git" || name == "node_modules" || name == ".murvo") continue;
        walk(e.path(), path);
        continue;
      }
      examined++;
      for (auto& c : cands) {
        if (!c.matched && matchesAny(c.globs, path)) {
          c.matched = true;
          unmatched--;
        }
      }
    }
  };
  walk(fs::path(workspace), "");

  std::vector<Skill> out;
  for (auto& c : cands) {
    if (c.matched) out.push_back(std::move(c.skill));
  }
  return out;
}

Result<Staged> Stage(const Context& ctx, const Store* store, const std::string& workspace,
                     const std::vector<Skill>& skills) {
  Staged out;
  if (!store || !store->db() || workspace.empty() || skills.empty()) return out;

  auto fail = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "make skills directory"));
  };
  // The workspace path itself may be a link; the folders opened below it may not.
  int wsfd = ::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (wsfd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(workspace, ec);
    wsfd = ::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (wsfd < 0) return fail(Errno("open " + workspace, errno));
  Fd ws(wsfd);
  struct stat wsStat {};
  if (::fstat(ws.get(), &wsStat) != 0) return fail(Errno("stat " + workspace, errno));
  auto murvo = OpenDir(ws.get(), ".murvo", true);
  if (!murvo) return fail(murvo.error());
  auto root = OpenDir(murvo->get(), "skills", true);
  if (!root) return fail(root.error());

  for (const auto& s : skills) {
    // out.Bytes grows only for skills that were staged, so a failed one does not use up space for
    // those after it.
    const int64_t budget = kStageBudget - out.Bytes;
    auto files = store->Files(ctx, s.ID);
    if (!files) {
      out.Skipped[s.Slug] = "could not read its files";
      continue;
    }
    // A slug that is not a plain folder name would write beside the skills.
    if (!ValidateSlug(s.Slug)) {
      out.Skipped[s.Slug] = "could not make its directory";
      continue;
    }
    std::lock_guard lock(StagingLock(wsStat, s.Slug));
    // Clearing first keeps files that the skill no longer has from staying behind.
    if (!RemoveTree(root->get(), s.Slug)) {
      out.Skipped[s.Slug] = "could not clear the previous copy";
      continue;
    }
    auto folder = OpenDir(root->get(), s.Slug, true);
    if (!folder) {
      out.Skipped[s.Slug] = "could not make its directory";
      continue;
    }
    auto written = writeBundle(folder->get(), s, *files, budget);
    if (!written) {
      // A half-written folder should not remain, so it is released and removed; a failure of that
      // removal is ignored.
      out.Skipped[s.Slug] = written.error().What();
      folder = Fd();
      (void)RemoveTree(root->get(), s.Slug);
      continue;
    }
    out.Skills.push_back(s);
    out.Bytes += *written;
  }
  return out;
}

std::string promptLine(const Skill& s) {
  std::string desc;
  std::string_view d = s.Description;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // Joins the words with single spaces, so a description with line breaks stays within its one
  // list item: "Use when\n  tidying" becomes "Use when tidying".
  while (i < d.size()) {
    while (i < d.size() && space(d[i])) i++;
    size_t j = i;
    while (j < d.size() && !space(d[j])) j++;
    if (j > i) {
      if (!desc.empty()) desc += ' ';
      desc.append(d.substr(i, j - i));
    }
    i = j;
  }
  return fmt::format("- `{}` \u2014 {}\n", s.Slug, desc);
}

std::string PromptBlock(const std::vector<Skill>& skills) {
  if (skills.empty()) return "";
  std::vector<Skill> sorted = skills;
  // Sorts a copy by name in byte order; skills with equal names keep the caller's order. The lines
  // show the slug, so they may not look sorted.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  std::string out =
      "## Skills available to you\n\n"
      "Call load_skill with a name below when the work matches it. The full guidance is not in this prompt: "
      "loading it is how you get it.\n\n";
  for (const auto& s : sorted) out += promptLine(s);
  out += "\n";
  return out;
}

}  // namespace murvo::skills
