// The drive archive both ways, over libarchive: a gzip stream of a tar
// archive in the restricted PAX form (plain ustar headers unless a name or a
// value does not fit), read and written as streams through fixed buffers.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include <openssl/evp.h>

#include "internal/drive/archive_loader.hpp"
#include "internal/drive/beneath.hpp"
#include "internal/drive/drive.hpp"
#include "internal/drive/packed.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::drive {

namespace {

constexpr size_t kBufferSize = 256 << 10;

bool isStagedSkills(std::string_view rel) { return rel == ".murvo/skills" || rel.starts_with(".murvo/skills/"); }

// The library converts names between the archive and the current locale's
// character set. File names here are UTF-8 bytes whatever the process
// locale is, so the conversions run in a UTF-8 locale for this thread only.
class Locale {
 public:
  Locale() {
    if (locale_t utf8 = base::detail::UTF8Locale()) old_ = ::uselocale(utf8);
  }
  ~Locale() {
    if (old_) ::uselocale(old_);
  }
  Locale(const Locale&) = delete;
  Locale& operator=(const Locale&) = delete;

 private:
  locale_t old_ = nullptr;
};

// ----------------------------------------------------------------- writing

struct Sink {
  base::Writer* out;
  std::optional<base::Error> err;
  // Once anything failed, nothing more reaches the output: no end blocks and
  // no gzip trailer, so a reader sees a broken stream, never a short but
  // well-formed archive.
  bool stopped = false;
};

la_ssize_t SinkWrite(struct archive* a, void* client, const void* buf, size_t len) {
  auto* s = static_cast<Sink*>(client);
  if (s->stopped) {
    archive_set_error(a, EIO, "output closed");
    return -1;
  }
  auto st = s->out->Write(std::string_view(static_cast<const char*>(buf), len));
  if (!st) {
    s->err = st.error();
    s->stopped = true;
    archive_set_error(a, EIO, "%s", st.error().What().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(len);
}

// Owner names looked up once per id.
class Owners {
 public:
  const std::string& User(uid_t id) {
    auto it = users_.find(id);
    if (it != users_.end()) return it->second;
    std::string name;
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    if (::getpwuid_r(id, &pw, buf, sizeof buf, &res) == 0 && res) name = res->pw_name;
    return users_.emplace(id, name).first->second;
  }
  const std::string& Group(gid_t id) {
    auto it = groups_.find(id);
    if (it != groups_.end()) return it->second;
    std::string name;
    struct group gr {};
    struct group* res = nullptr;
    char buf[4096];
    if (::getgrgid_r(id, &gr, buf, sizeof buf, &res) == 0 && res) name = res->gr_name;
    return groups_.emplace(id, name).first->second;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return detail::Hex(md, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

class Packer {
 public:
  Packer(struct archive* a, Sink& sink, std::map<std::string, std::string>* sent)
      : a_(a), sink_(sink), buf_(new char[kBufferSize]), sent_(sent) {}

  base::Status Walk(int dirfd, const std::string& dirPath, const std::string& rel) {
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return base::Fail(detail::PathError("open", dirPath, errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      int err = errno;
      ::close(dup);
      return base::Fail(detail::PathError("open", dirPath, err));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return base::Fail(detail::PathError("readdirent", dirPath, readErr));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string childRel = rel.empty() ? n : rel + "/" + n;
      std::string childPath = dirPath + "/" + n;
      struct stat st {};
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(detail::PathError("lstat", childPath, errno));
      }
      if (isStagedSkills(childRel)) continue;  // a folder there is not entered
      if (S_ISDIR(st.st_mode)) {
        if (auto e = Header(childRel + "/", st, AE_IFDIR, 0); !e) return e;
        detail::Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return base::Fail(detail::PathError("open", childPath, errno));
        if (auto e = Walk(sub.get(), childPath, childRel); !e) return e;
      } else if (S_ISREG(st.st_mode)) {
        if (auto e = File(dirfd, n, childPath, childRel, st); !e) return e;
      }
      // Links, devices, pipes and sockets are neither stored nor followed.
    }
    return base::Ok();
  }

  base::Status WriterError(std::string_view fallback) {
    if (sink_.err) return base::Fail(*sink_.err);
    const char* msg = archive_error_string(a_);
    return base::Failf("{}", msg ? msg : std::string(fallback));
  }

 private:
  base::Status Header(const std::string& name, const struct stat& st, unsigned type, int64_t size) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), size);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0), 0);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    const std::string& user = owners_.User(st.st_uid);
    const std::string& group = owners_.Group(st.st_gid);
    if (!user.empty()) archive_entry_set_uname(e.get(), user.c_str());
    if (!group.empty()) archive_entry_set_gname(e.get(), group.c_str());
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return WriterError("archive/tar: write failed");
    return base::Ok();
  }

  base::Status File(int dirfd, const std::string& name, const std::string& path, const std::string& rel,
                    const struct stat& st) {
    // O_NOFOLLOW: the entry was a regular file when looked at; a link swapped
    // in since is refused, not followed.
    detail::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return base::Fail(detail::PathError("open", path, errno));
    int64_t size = st.st_size;
    if (auto e = Header(rel, st, AE_IFREG, size); !e) return e;
    int64_t left = size;
    std::optional<Sha256> sha;
    if (sent_) sha.emplace();
    while (true) {
      ssize_t n = ::read(fd.get(), buf_.get(), left > 0 ? static_cast<size_t>(std::min<int64_t>(left, kBufferSize)) : 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(detail::PathError("read", path, errno));
      if (n == 0) break;
      if (left == 0) return base::Failf("archive/tar: write too long");
      if (archive_write_data(a_, buf_.get(), static_cast<size_t>(n)) != n) {
        return WriterError("archive/tar: write failed");
      }
      if (sha) sha->Update(buf_.get(), static_cast<size_t>(n));
      left -= n;
    }
    if (left > 0) {
      // The header promised more; the entry stays half-written.
      sink_.stopped = true;
      return base::Failf("archive/tar: missed writing {} bytes", left);
    }
    if (sha) (*sent_)[rel] = sha->Hex();
    return base::Ok();
  }

  struct archive* a_;
  Sink& sink_;
  std::unique_ptr<char[]> buf_;
  Owners owners_;
  std::map<std::string, std::string>* sent_;
};

// ----------------------------------------------------------------- reading

struct Source {
  base::Reader* in;
  std::string head;  // bytes read ahead to check the gzip header
  std::unique_ptr<char[]> buf{new char[kBufferSize]};
};

la_ssize_t SourceRead(struct archive* a, void* client, const void** out) {
  auto* s = static_cast<Source*>(client);
  if (!s->head.empty()) {
    size_t n = std::min(s->head.size(), kBufferSize);
    std::copy_n(s->head.data(), n, s->buf.get());
    s->head.erase(0, n);
    *out = s->buf.get();
    return static_cast<la_ssize_t>(n);
  }
  auto n = s->in->Read(std::span<char>(s->buf.get(), kBufferSize));
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().What().c_str());
    return -1;
  }
  *out = s->buf.get();
  return static_cast<la_ssize_t>(*n);
}

base::Error ArchiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return base::Errorf("drive archive: {}", msg ? msg : "unreadable archive");
}

base::Error NameError(const std::string& name, const base::Error& why) {
  return base::Error::Wrap(fmt::format("drive archive: {}: {}", base::Quote(name), why.What()), why);
}

// The entry's name as bytes (names are UTF-8 while a Locale is in scope).
std::optional<std::string> EntryName(archive_entry* e) {
  if (const char* p = archive_entry_pathname(e)) return std::string(p);
  if (const char* u = archive_entry_pathname_utf8(e)) return std::string(u);
  return std::nullopt;
}


// Where files of one folder are written; the last folder is kept open, since
// an archive names the files of one folder one after another.
class Target {
 public:
  explicit Target(int rootfd) : rootfd_(rootfd) {}
  int Dir(const std::string& parentRel) {
    if (!dirfd_ || parentRel != rel_) {
      dirfd_ = detail::Fd(detail::MkdirAllBeneath(rootfd_, parentRel));
      rel_ = parentRel;
      if (!dirfd_) {
        int err = errno;
        rel_.clear();
        errno = err;
        return -1;
      }
    }
    return dirfd_.get();
  }
  void Forget() {
    dirfd_.reset();
    rel_.clear();
  }

 private:
  int rootfd_;
  detail::Fd dirfd_;
  std::string rel_;
};

// Writes one entry's content under a temporary name beside the target and
// renames it over the target once complete, so that a stream that breaks off
// never leaves a half-written file under the real name. An existing file
// keeps its mode. Returns the bytes copied, also on failure.
int64_t writeFile(struct archive* a, int dirfd, const std::string& name, const std::string& fullPath,
                  int64_t size, char* buf, Sha256* sha, base::Status& err) {
  std::string tmp = ".murvo-unpack-" + base::RandomHex(8);
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = base::Fail(detail::PathError("open", fullPath, errno));
    return 0;
  }
  int64_t copied = 0;
  auto fail = [&](base::Error e) {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    err = base::Fail(std::move(e));
    return copied;
  };
  while (copied < size) {
    la_ssize_t n = archive_read_data(a, buf, static_cast<size_t>(std::min<int64_t>(size - copied, kBufferSize)));
    if (n < 0) return fail(ArchiveError(a));
    if (n == 0) break;
    if (sha) sha->Update(buf, static_cast<size_t>(n));
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(detail::PathError("write", fullPath, errno));
      off += w;
      copied += w;
    }
  }
  if (copied < size) return fail(base::Errorf("drive archive: unexpected EOF"));
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, st.st_mode & 07777);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    err = base::Fail(detail::PathError("close", fullPath, e));
    return copied;
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    err = base::Fail(detail::PathError("open", fullPath, e));
    return copied;
  }
  err = base::Ok();
  return copied;
}

}  // namespace

std::string detail::Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

namespace {

// What Pack would store under dirfd, counted the way it walks (regular files
// and folders, the staged skills left out), stopping as soon as a limit of
// Unpack is passed: a drive the other side would refuse part way is refused
// here, before a byte is written.
base::Status CheckPackable(int dirfd, const std::string& rel, int64_t& files, int64_t& bytes) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Ok();  // Pack reports what it cannot open
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return base::Ok();
  }
  std::vector<std::pair<std::string, bool>> dirs;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    std::string childRel = rel.empty() ? std::string(n) : rel + "/" + std::string(n);
    if (isStagedSkills(childRel)) continue;
    struct stat st {};
    if (::fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      dirs.emplace_back(std::string(n), true);
    } else if (S_ISREG(st.st_mode)) {
      files++;
      bytes += st.st_size;
    }
    if (files > MaxSyncFiles) {
      ::closedir(d);
      return base::Failf("this drive has more than {} files, more than one transfer carries", MaxSyncFiles);
    }
    if (bytes > MaxSyncBytes) {
      ::closedir(d);
      return base::Failf("this drive holds more than {}, more than one transfer carries", FormatSize(MaxSyncBytes));
    }
  }
  ::closedir(d);
  for (const auto& [n, isDir] : dirs) {
    detail::Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    if (auto e = CheckPackable(sub.get(), rel.empty() ? n : rel + "/" + n, files, bytes); !e) return e;
  }
  return base::Ok();
}

}  // namespace

namespace {

base::Status pack(std::string_view rootIn, base::Writer& out, std::map<std::string, std::string>* sent) {
  if (const std::string& missing = detail::ArchiveLoadError(); !missing.empty()) return base::Fail(base::Error(missing));
  Locale utf8;
  {
    std::string root = CleanPath(rootIn);
    detail::Fd rootfd(detail::SafeCString(root) ? ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    int64_t files = 0, bytes = 0;
    if (rootfd) {
      if (auto e = CheckPackable(rootfd.get(), "", files, bytes); !e) return e;
    }
  }
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
  Sink sink{.out = &out};
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &sink, nullptr, SinkWrite, nullptr, nullptr) != ARCHIVE_OK) {
    if (sink.err) return base::Fail(*sink.err);
    return base::Failf("{}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "gzip writer failed");
  }
  Packer packer(a.get(), sink, sent);
  std::string root = CleanPath(rootIn);
  base::Status walked = base::Ok();
  detail::Fd rootfd(detail::SafeCString(root) ? ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  // A root that cannot be examined packs to a valid, empty archive.
  if (rootfd) walked = packer.Walk(rootfd.get(), root, "");
  if (!walked) sink.stopped = true;
  int closed = archive_write_close(a.get());
  if (!walked) return walked;
  if (closed != ARCHIVE_OK) return packer.WriterError("gzip writer failed");
  return base::Ok();
}

}  // namespace

base::Status Pack(std::string_view root, base::Writer& out) { return pack(root, out, nullptr); }

base::Status PackRecording(std::string_view root, base::Writer& out, std::map<std::string, std::string>& sent) {
  return pack(root, out, &sent);
}

UnpackResult detail::Extract(std::string_view rootIn, base::Reader& in, const FileHook* hook) {
  Locale utf8;
  UnpackResult res;
  if (const std::string& missing = ArchiveLoadError(); !missing.empty()) {
    res.Err = base::Fail(base::Error(missing));
    return res;
  }
  std::string root = CleanPath(rootIn);
  if (auto e = Ensure(root); !e) {
    res.Err = e;
    return res;
  }
  Source src{.in = &in};
  // Check the gzip header ourselves: the library would also take a plain tar
  // stream, or an empty input as an empty archive.
  while (src.head.size() < 2) {
    char b[2];
    auto n = in.Read(std::span<char>(b, 2 - src.head.size()));
    if (!n) {
      res.Err = base::Fail(base::Errorf("drive archive: {}", n.error().What()));
      return res;
    }
    if (*n == 0) {
      res.Err = base::Fail(base::Errorf("drive archive: {}", src.head.empty() ? "EOF" : "unexpected EOF"));
      return res;
    }
    src.head.append(b, *n);
  }
  if (static_cast<unsigned char>(src.head[0]) != 0x1f || static_cast<unsigned char>(src.head[1]) != 0x8b) {
    res.Err = base::Fail(base::Errorf("drive archive: gzip: invalid header"));
    return res;
  }
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open2(a.get(), &src, nullptr, SourceRead, nullptr, nullptr) != ARCHIVE_OK) {
    res.Err = base::Fail(ArchiveError(a.get()));
    return res;
  }
  Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) {
    res.Err = base::Fail(PathError("open", root, errno));
    return res;
  }
  Target target(rootfd.get());
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      res.Err = base::Fail(ArchiveError(a.get()));
      return res;
    }
    auto name = EntryName(e);
    if (!name) {
      res.Err = base::Fail(base::Errorf("drive archive: an entry has no readable name"));
      return res;
    }
    // Names are resolved before types are looked at, so a link entry that
    // climbs out fails the unpack like a file would.
    auto rel = ResolveRel(root, *name);
    if (!rel) {
      res.Err = base::Fail(NameError(*name, rel.error()));
      return res;
    }
    std::string full = *rel == "." ? root : root + "/" + *rel;
    unsigned type = archive_entry_filetype(e);
    bool hardlink = archive_entry_hardlink(e) != nullptr;
    if (type == AE_IFREG && !hardlink) {
      if (res.Files >= MaxSyncFiles) {
        res.Err = base::Fail(base::Errorf("drive archive: more than {} files", MaxSyncFiles));
        return res;
      }
      int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      if (res.Bytes + size > MaxSyncBytes) {
        res.Err = base::Fail(base::Errorf("drive archive: larger than {} bytes", MaxSyncBytes));
        return res;
      }
      if (*rel == ".") {
        res.Err = base::Fail(PathError("open", root, EISDIR));
        return res;
      }
      auto [parent, leaf] = SplitParent(*rel);
      int dirfd = target.Dir(std::string(parent));
      if (dirfd < 0) {
        res.Err = base::Fail(LeavesFolder(errno) ? NameError(*name, ErrOutsideDrive)
                                                 : PathError("mkdir", JoinPath(root, parent), errno));
        return res;
      }
      std::optional<Sha256> sha;
      if (hook) sha.emplace();
      base::Status wrote = base::Ok();
      res.Bytes += writeFile(a.get(), dirfd, std::string(leaf), full, size, buf.get(), sha ? &*sha : nullptr, wrote);
      if (!wrote) {
        res.Err = wrote;
        return res;
      }
      res.Files++;
      if (hook) (*hook)(*name, *rel, size, sha->Hex());
    } else if (type == AE_IFDIR && !hardlink) {
      Fd made(MkdirAllBeneath(rootfd.get(), *rel));
      if (!made) {
        res.Err = base::Fail(LeavesFolder(errno) ? NameError(*name, ErrOutsideDrive) : PathError("mkdir", full, errno));
        return res;
      }
      target.Forget();
    }
    // Links, devices and other entries are skipped without a word.
  }
  return res;
}


}  // namespace murvo::drive
