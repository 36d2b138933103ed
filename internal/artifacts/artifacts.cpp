/*
 * Keeps artifact bytes as files two levels below a root directory and reads them back without
 * following a name or link out of it. Writing flattens the step run id and the name to one path
 * element each, then works relative to open directory descriptors. Reading takes a whole path,
 * compares it lexically with the root and then has the kernel enforce the same limit during the
 * walk. A separate pass narrows the permissions of an existing tree. Errors are built from errno,
 * so it has to be saved before any cleanup call can change it.
 */
#include "internal/artifacts/artifacts.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <openssl/sha.h>

#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/fd.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::artifacts {

namespace {

using base::Fd;

// The operating system's message in the lower-case form used in error texts.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, ErrnoText(err));
}


// Splits at "/" and drops empty parts, so "/a//b/" gives "a" and "b". The views point into p,
// which must outlive them.
std::vector<std::string_view> Components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Lexical clean of an absolute path: no ".", "..", repeated or trailing "/".
std::string CleanAbsolute(std::string_view p) {
  std::vector<std::string_view> stack;
  for (auto c : Components(p)) {
    if (c == ".") continue;
    // A ".." at the top is dropped, so "/../a" becomes "/a". This is purely textual:
    // "/a/link/../b" becomes "/a/b" wherever the link points.
    if (c == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(c);
  }
  std::string out;
  for (auto c : stack) {
    out += '/';
    out += c;
  }
  return out.empty() ? "/" : out;
}

// A relative path is taken from the working directory at the time of the call; an empty one gives
// that directory itself.
base::Result<std::string> Absolute(std::string_view p) {
  if (p.starts_with('/')) return CleanAbsolute(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(PathError("getwd", "", errno));
  return CleanAbsolute(std::string(buf) + "/" + std::string(p));
}

// The path of target relative to base, both clean and absolute.
std::string Relative(std::string_view base, std::string_view target) {
  auto b = Components(base), t = Components(target);
  // From "/srv/art", the target "/srv/art/s1/x" gives "s1/x", "/srv/other" gives "../other", and
  // the base itself gives ".".
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) common++;
  std::string out;
  for (size_t i = common; i < b.size(); i++) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); i++) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? "." : out;
}

// Relative puts any ".." elements first, so looking at the start is enough. The slash matters: a
// file named "..x" lies inside.
bool Outside(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// Creates every missing directory of an absolute path with mode 0700: the
// store holds what steps saw (screenshots, traces), for the owner alone.
base::Status MakeDirs(const std::string& dir) {
  std::string cur;
  for (auto c : Components(dir)) {
    cur += '/';
    cur += c;
    // EEXIST is accepted for directories already there or made at the same moment by another
    // thread; their mode stays as it is.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(PathError("mkdir", cur, errno));
  }
  // EEXIST also covers a plain file in the last place, which only this check notices. stat follows
  // links, so a link to a directory passes here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(PathError("mkdir", dir, ENOTDIR));
  return base::Ok();
}

// Opens rel beneath the directory rootFD without letting any path element or
// symbolic link lead out of it. Returns -1 with errno set; EXDEV means the
// path would have left the root.
int OpenBeneath(int rootFD, const std::string& rel, int flags) {
  // The mode field stays zero, so this suits only flags that do not create a file.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, rootFD, rel.c_str(), &how, sizeof how);
  return static_cast<int>(fd);
}

// Without openat2 (old kernels, some sandboxes): resolve the target and the
// root fully and compare. Racy against a concurrent swap of links, which only
// the server itself can make inside its store.
int OpenResolved(const std::string& absRoot, const std::string& absTarget, int flags) {
  char root[PATH_MAX], target[PATH_MAX];
  // The root is resolved too: if it lies behind a link itself, every resolved target would
  // otherwise seem to be outside. A failing realpath leaves its errno for the caller.
  if (::realpath(absRoot.c_str(), root) == nullptr) return -1;
  if (::realpath(absTarget.c_str(), target) == nullptr) return -1;
  if (Outside(Relative(root, target))) {
    errno = EXDEV;
    return -1;
  }
  return ::open(target, flags | O_CLOEXEC);
}

}  // namespace

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> Reader::Read(char* buf, size_t n) {
  for (;;) {
    // May return fewer than n bytes before the end of the file, so callers loop until 0; a read
    // interrupted by a signal is repeated.
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::Errorf("read: {}", ErrnoText(errno)));
  }
}

base::Result<std::string> Reader::ReadAtMost(size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // Asks for one byte beyond the limit at most. With a limit of 10, a 10-byte file comes back
    // whole, while a 12-byte file yields 11 bytes and ends the loop.
    auto got = Read(buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

std::string SafeName(std::string_view name) {
  std::string_view n = base::TrimSpaceUnicode(name);
  while (!n.empty() && n.back() == '/') n.remove_suffix(1);
  // Keeps what follows the last slash: "shots/a.png" and "a.png" both give "a.png", and "///" is
  // already empty by now and becomes ".".
  if (auto slash = n.rfind('/'); slash != std::string_view::npos) n.remove_prefix(slash + 1);
  std::string result = n.empty() ? "." : std::string(n);
  // The digest depends only on the reduced name, so writing and later opening under the same name
  // agree. An empty name and "." share one result.
  if (result == "." || result.starts_with("..")) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(result.data()), result.size(), digest);
    return "artifact-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
  }
  return result;
}

base::Result<size_t> TightenStore(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return size_t{0};
    return base::Fail(PathError("stat", root, errno));
  }
  // A root closed to group and others ends the pass at once, without a look at the entries below
  // it.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return size_t{0};
  // The store is two levels deep (step folder, file); links are left alone,
  // so none planted in it leads a chmod elsewhere.
  size_t changed = 0;
  auto tighten = [&](const std::string& path, const struct stat& s) -> base::Status {
    if ((s.st_mode & 077) == 0) return base::Ok();
    if (::chmod(path.c_str(), S_ISDIR(s.st_mode) ? 0700 : 0600) != 0) return base::Fail(PathError("chmod", path, errno));
    changed++;
    return base::Ok();
  };
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    std::string path = it->path().string();
    struct stat s {};
    // chmod follows links, hence the check by lstat first. An entry that vanished since it was
    // listed is skipped.
    if (::lstat(path.c_str(), &s) != 0 || S_ISLNK(s.st_mode)) continue;
    if (!S_ISDIR(s.st_mode) && !S_ISREG(s.st_mode)) continue;
    if (auto t = tighten(path, s); !t) return base::Fail(t.error());
  }
  // An iteration error also ends the loop, so only this check tells a broken walk from a finished
  // one.
  if (ec) return base::Fail(PathError("walk", root, ec.value()));
  // The root comes last: if the pass fails midway, its open mode remains and the next call walks
  // the tree again.
  if (auto t = tighten(root, st); !t) return base::Fail(t.error());
  return changed;
}

base::Result<std::shared_ptr<FSStore>> NewFSStore(std::string root) {
  auto abs = Absolute(root);
  if (!abs) return base::Fail(base::Wrap(abs.error(), "artifacts: create root"));
  if (auto st = MakeDirs(*abs); !st) {
    return base::Fail(base::Wrap(st.error(), "artifacts: create root"));
  }
  // The store keeps the root as given, not its absolute form, so the paths Put returns begin with
  // exactly this text.
  return std::make_shared<FSStore>(std::move(root));
}

base::Result<std::string> FSStore::Put(std::string_view stepRunID, std::string_view name, std::string_view bytes) {
  if (bytes.size() > kMaxBytes) {
    return base::Failf("artifacts: {} bytes exceeds the {} byte cap", bytes.size(), kMaxBytes);
  }
  std::string dirName = SafeName(stepRunID), fileName = SafeName(name);
  std::string dir = root_ + "/" + dirName;
  std::string path = dir + "/" + fileName;
  auto dirFail = [](const base::Error& e) { return base::Fail(base::Wrap(e, "artifacts: create dir")); };
  auto writeFail = [](const base::Error& e) { return base::Fail(base::Wrap(e, "artifacts: write")); };
  // SafeName lets NUL bytes through, and c_str() would end the name there: "a\0b" would silently
  // be stored as "a".
  if (dirName.find('\0') != std::string::npos) return dirFail(PathError("mkdir", dir, EINVAL));
  if (fileName.find('\0') != std::string::npos) return writeFail(PathError("open", path, EINVAL));

  if (auto st = MakeDirs(Absolute(dir).value_or(dir)); !st) return dirFail(st.error());
  // The step folder is opened without following a link, and the file is
  // written beside its final name and renamed over it, so a link planted in
  // the store never redirects a write and readers never see half a file.
  Fd rootFD(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFD.get() < 0) return dirFail(PathError("open", root_, errno));
  // Fails when the step folder is a symbolic link, which MakeDirs accepts if it leads to a
  // directory.
  Fd dirFD(::openat(rootFD.get(), dirName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFD.get() < 0) return dirFail(PathError("open", dir, errno));

  // A random name with O_EXCL gives each concurrent write of one artifact its own temporary file;
  // the last rename wins.
  std::string tmp = ".tmp-" + base::RandomHex(8);
  Fd out(::openat(dirFD.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return writeFail(PathError("open", path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::unlinkat(dirFD.get(), tmp.c_str(), 0);
      return writeFail(PathError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // Closed by hand because some file systems report a failed write only here. release() keeps the
  // destructor from closing the descriptor again.
  if (::close(out.release()) != 0) {
    int err = errno;
    ::unlinkat(dirFD.get(), tmp.c_str(), 0);
    return writeFail(PathError("close", path, err));
  }
  // Both names are in the same directory, so the rename replaces an older file in one step.
  if (::renameat(dirFD.get(), tmp.c_str(), dirFD.get(), fileName.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirFD.get(), tmp.c_str(), 0);
    return writeFail(PathError("rename", path, err));
  }
  return path;
}

base::Result<std::unique_ptr<Reader>> FSStore::Open(std::string_view path) {
  auto outside = [&] { return base::Failf("artifacts: {} is outside the store", base::Quote(path)); };
  auto absRoot = Absolute(root_);
  if (!absRoot) return base::Fail(absRoot.error());
  auto absTarget = Absolute(path);
  if (!absTarget) return base::Fail(absTarget.error());
  std::string rel = Relative(*absRoot, *absTarget);
  if (Outside(rel)) return outside();
  if (path.find('\0') != std::string_view::npos) return base::Fail(PathError("open", *absTarget, EINVAL));

  Fd rootFD(::open(absRoot->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFD.get() < 0) return base::Fail(PathError("open", *absTarget, errno));
  int fd = OpenBeneath(rootFD.get(), rel, O_RDONLY);
  // Falls back only when openat2 is missing or forbidden. EXDEV, the kernel's refusal of a path
  // that leaves the root, is final.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = OpenResolved(*absRoot, *absTarget, O_RDONLY);
  if (fd < 0) {
    if (errno == EXDEV) return outside();
    return base::Fail(PathError("open", *absTarget, errno));
  }
  // The Reader owns the descriptor from here on and closes it.
  return std::make_unique<Reader>(fd);
}

base::Result<std::unique_ptr<Reader>> FSStore::OpenOfStepRun(std::string_view stepRunID, std::string_view name) {
  // Builds the path just as Put does, so the same id and name reach the same file, and Open's
  // checks still apply.
  return Open(root_ + "/" + SafeName(stepRunID) + "/" + SafeName(name));
}

}  // namespace murvo::artifacts
