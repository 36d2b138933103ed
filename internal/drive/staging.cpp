// Staging of an incoming drive archive: extracted into a hidden folder beside
// the drive, compared file by file with the live drive, then applied or
// thrown away by the caller.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <openssl/evp.h>

#include "internal/drive/beneath.hpp"
#include "internal/drive/drive.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"

namespace murvo::drive {

namespace {

// SHA-256 of what the descriptor reads, lower-case hex; nullopt on a read error.
std::optional<std::string> digestFd(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf.get(), 1 << 16);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.get(), static_cast<size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return detail::Hex(md, len);
}

// Whether the staged file (of this size and digest) changes the live file at
// rel; the Conflict to list when it does.
std::optional<Conflict> compare(int liveRootFd, const std::string& liveRoot, const std::string& name, int64_t size,
                                const std::string& digest) {
  auto rel = ResolveRel(liveRoot, name);
  if (!rel || *rel == ".") return std::nullopt;
  detail::Fd fd(detail::OpenBeneath(liveRootFd, *rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // new to the drive
    // Something is there that cannot be read from inside the drive (a link
    // leading out of it, a file without read access): it differs.
    struct stat st {};
    std::string full = JoinPath(liveRoot, *rel);
    int64_t local = ::lstat(full.c_str(), &st) == 0 ? st.st_size : 0;
    return Conflict{.Path = name, .LocalBytes = local, .IncomingBytes = size, .Digest = digest};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  auto live = S_ISREG(st.st_mode) ? digestFd(fd.get()) : std::nullopt;
  if (live && *live == digest) return std::nullopt;
  return Conflict{.Path = name, .LocalBytes = static_cast<int64_t>(st.st_size), .IncomingBytes = size,
                  .Digest = digest};
}

// A new hidden folder next to root: "." + name + "-sync-" + random digits.
base::Result<std::string> makeStagingDir(const std::string& root) {
  size_t slash = root.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : root.substr(0, slash));
  std::string leaf = slash == std::string::npos ? root : root.substr(slash + 1);
  for (int tries = 0; tries < 10000; tries++) {
    std::string bytes = base::RandomBytes(4);
    uint32_t n = 0;
    for (unsigned char c : bytes) n = (n << 8) | c;
    std::string dir = JoinPath(parent, "." + leaf + "-sync-" + std::to_string(n));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return base::Fail(detail::PathError("mkdirtemp", dir, errno));
  }
  return base::Failf("mkdirtemp {}: too many staging folders", parent);
}

// Moves one staged file over the live path: a rename when it can, else a copy
// into the live file opened beneath the drive.
base::Status replace(int stageDirFd, int liveDirFd, int liveRootFd, const std::string& name, const std::string& rel,
                     const std::string& livePath) {
  // A file that is there keeps its mode (a script stays executable).
  struct stat live {};
  if (::fstatat(liveDirFd, name.c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(live.st_mode)) {
    ::fchmodat(stageDirFd, name.c_str(), live.st_mode & 07777, 0);
  }
  if (::renameat(stageDirFd, name.c_str(), liveDirFd, name.c_str()) == 0) return base::Ok();
  detail::Fd in(::openat(stageDirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return base::Fail(detail::PathError("open", name, errno));
  int out = detail::OpenBeneath(liveRootFd, rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (out < 0) {
    if (detail::LeavesFolder(errno)) return base::Fail(ErrOutsideDrive);
    return base::Fail(detail::PathError("open", livePath, errno));
  }
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  while (true) {
    ssize_t n = ::read(in.get(), buf.get(), 1 << 16);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(out);
      return base::Fail(detail::PathError("read", name, e));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(out);
        return base::Fail(detail::PathError("write", livePath, e));
      }
      off += w;
    }
  }
  if (::close(out) != 0) return base::Fail(detail::PathError("close", livePath, errno));
  return base::Ok();
}

struct Applier {
  int liveRootFd;
  std::string liveRoot;
  UnpackResult res;

  // Walks one staged folder in name order, without following links.
  bool Walk(int stageDirFd, const std::string& rel) {
    int dup = ::fcntl(stageDirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
      if (dup >= 0) ::close(dup);
      res.Err = base::Fail(detail::PathError("open", rel, errno));
      return false;
    }
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string childRel = rel.empty() ? n : rel + "/" + n;
      auto resolved = ResolveRel(liveRoot, childRel);
      if (!resolved) {
        res.Err = base::Fail(resolved.error());
        return false;
      }
      std::string livePath = JoinPath(liveRoot, *resolved);
      struct stat st {};
      if (::fstatat(stageDirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        res.Err = base::Fail(detail::PathError("lstat", childRel, errno));
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        detail::Fd made(detail::MkdirAllBeneath(liveRootFd, *resolved));
        if (!made) {
          res.Err = base::Fail(detail::LeavesFolder(errno) ? ErrOutsideDrive
                                                           : detail::PathError("mkdir", livePath, errno));
          return false;
        }
        detail::Fd sub(::openat(stageDirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          res.Err = base::Fail(detail::PathError("open", childRel, errno));
          return false;
        }
        if (!Walk(sub.get(), childRel)) return false;
      } else if (S_ISREG(st.st_mode)) {
        auto [parent, leaf] = detail::SplitParent(*resolved);
        detail::Fd liveDir(detail::MkdirAllBeneath(liveRootFd, parent));
        if (!liveDir) {
          res.Err = base::Fail(detail::LeavesFolder(errno) ? ErrOutsideDrive
                                                           : detail::PathError("mkdir", livePath, errno));
          return false;
        }
        if (auto e = replace(stageDirFd, liveDir.get(), liveRootFd, n, *resolved, livePath); !e) {
          res.Err = e;
          return false;
        }
        res.Files++;
        res.Bytes += st.st_size;
      }
    }
    return true;
  }
};

}  // namespace

void to_json(nlohmann::json& j, const Conflict& c) {
  j = nlohmann::json{
      {"path", c.Path}, {"local_bytes", c.LocalBytes}, {"incoming_bytes", c.IncomingBytes}, {"digest", c.Digest}};
}

void from_json(const nlohmann::json& j, Conflict& c) {
  c.Path = j.value("path", "");
  c.LocalBytes = j.value("local_bytes", int64_t{0});
  c.IncomingBytes = j.value("incoming_bytes", int64_t{0});
  c.Digest = j.value("digest", "");
}

base::Result<Staged> Stage(std::string_view rootIn, base::Reader& in) {
  if (auto e = Ensure(rootIn); !e) return base::Fail(e.error());
  std::string root = CleanPath(rootIn);
  auto dir = makeStagingDir(root);
  if (!dir) return base::Fail(dir.error());
  Staged s;
  s.Dir = *dir;
  s.Root = root;
  detail::Fd liveRootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!liveRootFd) {
    int e = errno;
    std::error_code ec;
    std::filesystem::remove_all(s.Dir, ec);
    return base::Fail(detail::PathError("open", root, e));
  }
  detail::FileHook hook = [&](const std::string& name, const std::string&, int64_t size, const std::string& digest) {
    std::string n = name;
    if (n.size() > 1 && n.starts_with("./")) n.erase(0, 2);
    if (auto c = compare(liveRootFd.get(), root, n, size, digest)) s.changed_.push_back(std::move(*c));
  };
  UnpackResult r = detail::Extract(s.Dir, in, &hook);
  if (!r.Err) {
    std::error_code ec;
    std::filesystem::remove_all(s.Dir, ec);
    return base::Fail(r.Err.error());
  }
  s.files_ = r.Files;
  s.bytes_ = r.Bytes;
  std::sort(s.changed_.begin(), s.changed_.end(), [](const Conflict& a, const Conflict& b) { return a.Path < b.Path; });
  return s;
}

std::string Staged::Fingerprint() const {
  if (changed_.empty()) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& c : changed_) {
    std::string line = c.Path + ":" + c.Digest + "\n";
    EVP_DigestUpdate(ctx, line.data(), line.size());
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return detail::Hex(md, len);
}

UnpackResult Staged::Apply() {
  Applier ap{.liveRootFd = -1, .liveRoot = CleanPath(Root)};
  detail::Fd stageFd(::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  detail::Fd liveFd;
  if (!stageFd) {
    ap.res.Err = base::Fail(detail::PathError("open", Dir, errno));
  } else if (auto e = Ensure(ap.liveRoot); !e) {
    ap.res.Err = e;
  } else {
    liveFd = detail::Fd(::open(ap.liveRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!liveFd) {
      ap.res.Err = base::Fail(detail::PathError("open", ap.liveRoot, errno));
    } else {
      ap.liveRootFd = liveFd.get();
      ap.Walk(stageFd.get(), "");
    }
  }
  std::error_code ec;
  if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
  return ap.res;
}

UnpackResult Unpack(std::string_view rootIn, base::Reader& in) {
  std::string root = CleanPath(rootIn);
  size_t slash = root.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = Ensure(root.substr(0, slash)); !e) return UnpackResult{.Err = e};
  }
  // The archive is read into a new folder beside the drive; only a whole one
  // reaches the drive, so one that breaks off or passes a limit part way
  // leaves the drive as it was.
  auto dir = makeStagingDir(root);
  if (!dir) return UnpackResult{.Err = base::Fail(dir.error())};
  UnpackResult r = detail::Extract(*dir, in, nullptr);
  std::error_code ec;
  if (!r.Err) {
    std::filesystem::remove_all(*dir, ec);
    return r;
  }
  // A drive that is not there yet is the new folder, renamed into place.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT && ::rename(dir->c_str(), root.c_str()) == 0) {
    ::chmod(root.c_str(), 0755);
    return r;
  }
  // Otherwise its files are moved over the drive's (adding and overwriting).
  Staged s;
  s.Dir = *dir;
  s.Root = root;
  UnpackResult applied = s.Apply();
  r.Err = applied.Err;
  return r;
}

base::Status Staged::Discard() {
  if (Dir.empty()) return base::Ok();
  std::error_code ec;
  std::filesystem::remove_all(Dir, ec);
  if (ec) return base::Failf("unlinkat {}: {}", Dir, ec.message());
  return base::Ok();
}

}  // namespace murvo::drive
