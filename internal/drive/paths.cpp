/*
 * Turns names and caller-supplied paths into places on disk and keeps them inside a drive, in two
 * layers. The lexical layer works on text alone: CleanPath normalises, and ResolveRel joins a path
 * to the root and checks that the result is still below it. The second layer, OpenBeneath, lets
 * the kernel check where symbolic links really lead. List needs both, in that order, while Resolve
 * stops after the first. The helpers that return descriptors report failure through errno, so
 * callers must read it before making another system call.
 */
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/drive/beneath.hpp"
#include "internal/drive/drive.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::drive {

// List returns this same error for a lexical refusal and for a link that leads out, so callers
// handle one case.
const base::Error ErrOutsideDrive = base::Error::Sentinel("path is outside the drive");

namespace detail {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, ErrnoText(err));
}

int OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  // c_str() would end at the NUL, so "a\0b" would open "a" instead.
  if (!SafeCString(rel)) {
    errno = EINVAL;
    return -1;
  }
  // The kernel answers an empty path with ENOENT, so the folder itself is asked for as ".".
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // Unlike openat, openat2 fails with EINVAL on a non-zero mode when nothing is to be created, so
  // a plain O_RDONLY open must carry 0.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // Magic links, such as those in /proc/self/fd, jump straight to an object without walking a
  // path; they are refused as well.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EAGAIN) continue;  // a concurrent rename; look again
    return static_cast<int>(fd);
  }
}

// "a/b/c" gives "a/b" and "c"; "c" gives "" and "c", and OpenBeneath takes the empty parent as the
// folder itself. Both views point into rel's text, which must outlive them.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

int MkdirAllBeneath(int dirfd, std::string_view rel) {
  if (!SafeCString(rel)) {
    errno = EINVAL;
    return -1;
  }
  // cur is the deepest folder reached so far. O_PATH is enough, because it only serves as the base
  // for mkdirat and for duplication.
  Fd cur(OpenBeneath(dirfd, "", O_PATH | O_DIRECTORY));
  if (!cur) return -1;
  if (rel.empty() || rel == ".") return ::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0);
  size_t pos = 0;
  // For "a/b" the rounds see "a" with upto "a", then "b" with upto "a/b". Empty elements from
  // doubled or trailing slashes are skipped.
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string name(rel.substr(pos, slash - pos));
    std::string upto(rel.substr(0, slash));
    pos = slash + 1;
    if (name.empty() || name == ".") continue;
    // mkdirat never follows the last element, so it cannot create outside;
    // the open that follows checks where an existing entry leads.
    if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    // Opened by the whole prefix from dirfd, not by name from cur: the boundary is the starting
    // descriptor, so starting at cur would refuse a link that climbs out of a subfolder yet stays
    // in the drive.
    Fd next(OpenBeneath(dirfd, upto, O_PATH | O_DIRECTORY));
    if (!next) return -1;
    cur = std::move(next);
  }
  return ::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0);
}

}  // namespace detail

namespace {

bool IsLetterOrDigit(int32_t r) {
  if (r < 0) return false;
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // ASCII is settled above without a locale; if the UTF-8 locale is unavailable, other characters
  // count as neither letter nor digit.
  locale_t loc = base::detail::UTF8Locale();
  return loc && (iswalpha_l(static_cast<wint_t>(r), loc) || iswdigit_l(static_cast<wint_t>(r), loc));
}

std::string TrimDashes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '-') b++;
  while (e > b && s[e - 1] == '-') e--;
  return std::string(s.substr(b, e - b));
}

// The clean path of joined relative to root, "." for root itself; nullopt
// when joined is not root or below it.
std::optional<std::string> RelativeTo(const std::string& root, const std::string& joined) {
  if (joined == root) return std::string(".");
  // Cleaned relative paths carry no "./" in front, so the prefix test below could not match them.
  if (root == ".") {
    if (joined == ".." || joined.starts_with("../") || joined.starts_with('/')) return std::nullopt;
    return joined;
  }
  // The closing slash keeps "/data/drive2" from passing as something below "/data/drive"; "/"
  // already ends in one.
  std::string prefix = root == "/" ? root : root + "/";
  if (!joined.starts_with(prefix)) return std::nullopt;
  return joined.substr(prefix.size());
}

}  // namespace

void to_json(nlohmann::json& j, const FileInfo& f) {
  j = nlohmann::json{{"name", f.Name}, {"path", f.Path}, {"dir", f.Dir}, {"size", f.Size}};
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." elements kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only a real element can be cancelled, never a kept "..": "../a/../../b" becomes "../../b".
      // In a rooted path a surplus ".." is dropped, so "/../b" becomes "/b".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
        dotdots++;
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this, an empty a would turn the relative "b" into the absolute "/b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string sanitize(std::string_view text) {
  std::string_view t = base::TrimSpaceUnicode(text);
  if (t.empty()) return "_";
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = base::DecodeRune(t, i);
    if (r == '-' || r == '_' || IsLetterOrDigit(r)) {
      out.append(t.substr(i, n));
    } else {
      // Dots and slashes end up here, so ".." becomes "__" and an ID cannot climb out of the path
      // Root builds.
      out.push_back('_');
    }
    i += n;
  }
  return out;
}

std::string Slugify(std::string_view name) {
  std::string lower = base::ToLowerUnicode(base::TrimSpaceUnicode(name));
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    auto [r, n] = base::DecodeRune(lower, i);
    if (IsLetterOrDigit(r)) {
      out.append(lower, i, n);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
    i += n;
  }
  out = TrimDashes(out);
  // The cut may leave a dash at the end, hence the second trim.
  if (out.size() > 60) out = TrimDashes(std::string_view(out).substr(0, 60));
  return out.empty() ? "drive" : out;
}

std::string Root(std::string_view dataDir, std::string_view orgID, std::string_view slugOrID,
                 std::string_view hostPath) {
  std::string_view host = base::TrimSpaceUnicode(hostPath);
  // A host path replaces the managed location entirely; dataDir and the IDs are then ignored.
  if (!host.empty()) return CleanPath(host);
  std::string p(dataDir);
  p += "/drives/";
  p += sanitize(orgID);
  p += '/';
  p += sanitize(slugOrID);
  return CleanPath(p);
}

base::Status Ensure(std::string_view root) {
  if (!detail::SafeCString(root)) return base::Fail(detail::PathError("mkdir", root, EINVAL));
  std::string p = CleanPath(root);
  // Create each missing element, parents first.
  for (size_t i = 1; i <= p.size(); i++) {
    // Stops at each slash and at the end, so "/a/b" creates "/a" and then "/a/b".
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (part == "/" || part == ".") continue;
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(detail::PathError("mkdir", part, errno));
    }
  }
  struct stat st {};
  // EEXIST above also covers a plain file of that name. stat follows links, so a link to a folder
  // is accepted.
  if (::stat(p.c_str(), &st) != 0) return base::Fail(detail::PathError("mkdir", p, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(detail::PathError("mkdir", p, ENOTDIR));
  return base::Ok();
}

// The cleaned drive-relative form of rel ("." for the root), or the refusal.
base::Result<std::string> ResolveRel(std::string_view root, std::string_view rel) {
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  if (r.empty() || r == ".") return std::string(".");
  // Must come before the join, which would turn "/etc" into a path below the root and hide that it
  // was absolute.
  if (r.front() == '/') return base::Fail(ErrOutsideDrive);
  std::string croot = CleanPath(root);
  std::string joined = JoinPath(croot, r);
  auto relative = RelativeTo(croot, joined);
  // Still needed when the root itself is "..": rel ".." joins to "../..", which passes the prefix
  // test and leaves "..".
  if (!relative || *relative == ".." || relative->starts_with("../")) return base::Fail(ErrOutsideDrive);
  return *relative;
}

base::Result<std::string> Resolve(std::string_view root, std::string_view rel) {
  auto r = ResolveRel(root, rel);
  if (!r) return base::Fail(r.error());
  // The root comes back exactly as given; other results are cleaned by JoinPath.
  if (*r == ".") return std::string(root);
  return JoinPath(root, *r);
}

base::Result<std::vector<FileInfo>> List(std::string_view root, std::string_view rel) {
  auto r = ResolveRel(root, rel);
  if (!r) return base::Fail(r.error());
  std::vector<FileInfo> out;
  std::string croot = CleanPath(root);
  if (!detail::SafeCString(croot)) return base::Fail(detail::PathError("open", croot, EINVAL));
  detail::Fd rootfd(::open(croot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) {
    if (errno == ENOENT) return out;
    return base::Fail(detail::PathError("open", croot, errno));
  }
  std::string full = *r == "." ? croot : JoinPath(croot, *r);
  int fd = detail::OpenBeneath(rootfd.get(), *r, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    if (detail::LeavesFolder(errno)) return base::Fail(ErrOutsideDrive);
    return base::Fail(detail::PathError("open", full, errno));
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first, since close may overwrite errno. After a successful fdopendir the descriptor
    // belongs to dir and closedir releases it.
    int err = errno;
    ::close(fd);
    return base::Fail(detail::PathError("open", full, err));
  }
  std::vector<std::string> names;
  while (dirent* de = ::readdir(dir)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  // Entry paths are built from the caller's spelling of rel, with slashes unified and outer ones
  // trimmed: "docs\\" yields "docs/" plus the name.
  std::string prefix(rel);
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  size_t b = prefix.find_first_not_of('/');
  size_t e = prefix.find_last_not_of('/');
  prefix = b == std::string::npos ? "" : prefix.substr(b, e - b + 1);
  for (const auto& n : names) {
    struct stat st {};
    // Links are described as themselves, so one pointing to a folder has Dir false. An entry that
    // vanished since readdir is left out.
    if (::fstatat(::dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({.Name = n,
                   .Path = prefix.empty() ? n : prefix + "/" + n,
                   .Dir = S_ISDIR(st.st_mode),
                   .Size = static_cast<int64_t>(st.st_size)});
  }
  ::closedir(dir);
  return out;
}

namespace {
// nftw passes no user pointer to its callback, so the total lives here, one per thread so that
// parallel calls do not mix.
thread_local int64_t sizeTotal = 0;
int AddSize(const char*, const struct stat* st, int type, FTW*) {
  // For FTW_NS the stat failed and st holds nothing usable; the other two types are folders.
  if (type != FTW_D && type != FTW_DNR && type != FTW_NS) sizeTotal += st->st_size;
  return 0;
}
}  // namespace

int64_t Size(std::string_view root) {
  std::string p(root);
  if (!detail::SafeCString(p) || p.empty()) return 0;
  sizeTotal = 0;
  ::nftw(p.c_str(), AddSize, 32, FTW_PHYS);
  int64_t total = sizeTotal;
  sizeTotal = 0;
  return total;
}

std::string FormatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  for (const char* unit : kUnits) {
    v /= 1024;
    // One decimal below ten, none from there on: 1536 gives "1.5 KB", 10240 gives "10 KB".
    if (v < 1024) return v >= 10 ? fmt::format("{:.0f} {}", v, unit) : fmt::format("{:.1f} {}", v, unit);
  }
  return fmt::format("{:.1f} PB", v / 1024);
}

bool SamePath(std::string_view a, std::string_view b) {
  std::string_view ta = base::TrimSpaceUnicode(a), tb = base::TrimSpaceUnicode(b);
  if (ta.empty() || tb.empty()) return false;
  // Compares text only: "/a/b/" equals "/a/./b", but a link and its target count as different.
  return CleanPath(ta) == CleanPath(tb);
}

}  // namespace murvo::drive
