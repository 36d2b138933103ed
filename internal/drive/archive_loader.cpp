// libarchive, loaded at its first use (packing or unpacking a drive) instead
// of when the program starts: with it come libxml2, ICU and the compressors,
// which the dynamic loader would otherwise map and bind at every start.
//
// The functions the program calls are defined here under their own names,
// hidden (never exported, so libarchive's own calls never land here), and
// each forwards to libarchive's.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "internal/drive/archive_loader.hpp"
#include "internal/drive/drive.hpp"
#include "pkg/base/module.hpp"

#pragma GCC visibility push(hidden)
#include <archive.h>
#include <archive_entry.h>

#define MURVO_ARCHIVE_ALL(X)                                                                                        \
  X(archive_error_string) X(archive_set_error) X(archive_read_new) X(archive_read_free)                          \
  X(archive_read_support_format_tar) X(archive_read_support_filter_gzip) X(archive_read_open2)                   \
  X(archive_read_next_header) X(archive_read_data) X(archive_write_new) X(archive_write_free)                    \
  X(archive_write_set_format_pax_restricted) X(archive_write_add_filter_gzip) X(archive_write_set_filter_option) \
  X(archive_write_set_bytes_in_last_block) X(archive_write_open2) X(archive_write_header) X(archive_write_data)  \
  X(archive_write_close) X(archive_entry_new) X(archive_entry_free) X(archive_entry_pathname)                    \
  X(archive_entry_pathname_utf8) X(archive_entry_hardlink) X(archive_entry_filetype) X(archive_entry_size)       \
  X(archive_entry_size_is_set) X(archive_entry_set_pathname) X(archive_entry_set_filetype)                       \
  X(archive_entry_set_perm) X(archive_entry_set_size) X(archive_entry_set_mtime) X(archive_entry_set_uid)        \
  X(archive_entry_set_gid) X(archive_entry_set_uname) X(archive_entry_set_gname) X(archive_entry_set_symlink)

namespace {

constexpr murvo::base::SystemLibrary kArchive{"libarchive.so.13", "libarchive13"};

struct Archive {
#define MURVO_ARCHIVE(name) decltype(&::name) name = nullptr;
  MURVO_ARCHIVE_ALL(MURVO_ARCHIVE)
#undef MURVO_ARCHIVE
  // Empty when the library and all of the functions above were found.
  std::string why;
  bool ok() const { return why.empty(); }
};

const Archive& lib() {
  static Archive a;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = murvo::base::OpenSystemLibrary(kArchive, a.why);
    if (!h) return;
#define MURVO_ARCHIVE(name) \
  if (a.ok()) a.name = reinterpret_cast<decltype(a.name)>(murvo::base::SystemFunction(h, kArchive, #name, a.why));
    MURVO_ARCHIVE_ALL(MURVO_ARCHIVE)
#undef MURVO_ARCHIVE
  });
  return a;
}

}  // namespace

namespace murvo::drive {

const std::string& detail::ArchiveLoadError() { return lib().why; }

std::string ArchiveLibraryMissing() { return base::FindSystemLibrary(kArchive); }

}  // namespace murvo::drive

// Each forwarder has the declared signature; the macro names the parameters
// once for the definition and once for the call, and what the function
// answers when the library could not be loaded (pack and unpack check for
// that first, so these answers only keep a stray call harmless).
#define MURVO_FORWARD(ret, name, params, args, failed) \
  ret name params { return lib().ok() ? lib().name args : (failed); }
#define MURVO_FORWARD_VOID(name, params, args) \
  void name params {                            \
    if (lib().ok()) lib().name args;            \
  }

extern "C" {

MURVO_FORWARD(const char*, archive_error_string, (struct archive* a), (a), lib().why.c_str())
MURVO_FORWARD(struct archive*, archive_read_new, (void), (), nullptr)
MURVO_FORWARD(int, archive_read_free, (struct archive* a), (a), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_read_support_format_tar, (struct archive* a), (a), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_read_support_filter_gzip, (struct archive* a), (a), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_read_open2,
              (struct archive* a, void* data, archive_open_callback* open, archive_read_callback* read,
               archive_skip_callback* skip, archive_close_callback* close),
              (a, data, open, read, skip, close), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_read_next_header, (struct archive* a, struct archive_entry** e), (a, e), ARCHIVE_FATAL)
MURVO_FORWARD(la_ssize_t, archive_read_data, (struct archive* a, void* buf, size_t n), (a, buf, n), ARCHIVE_FATAL)
MURVO_FORWARD(struct archive*, archive_write_new, (void), (), nullptr)
MURVO_FORWARD(int, archive_write_free, (struct archive* a), (a), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_write_set_format_pax_restricted, (struct archive* a), (a), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_write_add_filter_gzip, (struct archive* a), (a), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_write_set_filter_option, (struct archive* a, const char* m, const char* o, const char* v),
              (a, m, o, v), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_write_set_bytes_in_last_block, (struct archive* a, int n), (a, n), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_write_open2,
              (struct archive* a, void* data, archive_open_callback* open, archive_write_callback* write,
               archive_close_callback* close, archive_free_callback* free),
              (a, data, open, write, close, free), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_write_header, (struct archive* a, struct archive_entry* e), (a, e), ARCHIVE_FATAL)
MURVO_FORWARD(la_ssize_t, archive_write_data, (struct archive* a, const void* buf, size_t n), (a, buf, n), ARCHIVE_FATAL)
MURVO_FORWARD(int, archive_write_close, (struct archive* a), (a), ARCHIVE_FATAL)
MURVO_FORWARD(struct archive_entry*, archive_entry_new, (void), (), nullptr)
MURVO_FORWARD_VOID(archive_entry_free, (struct archive_entry* e), (e))
MURVO_FORWARD(const char*, archive_entry_pathname, (struct archive_entry* e), (e), nullptr)
MURVO_FORWARD(const char*, archive_entry_pathname_utf8, (struct archive_entry* e), (e), nullptr)
MURVO_FORWARD(const char*, archive_entry_hardlink, (struct archive_entry* e), (e), nullptr)
MURVO_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry* e), (e), 0)
MURVO_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry* e), (e), 0)
MURVO_FORWARD(int, archive_entry_size_is_set, (struct archive_entry* e), (e), 0)
MURVO_FORWARD_VOID(archive_entry_set_pathname, (struct archive_entry* e, const char* p), (e, p))
MURVO_FORWARD_VOID(archive_entry_set_filetype, (struct archive_entry* e, unsigned int t), (e, t))
MURVO_FORWARD_VOID(archive_entry_set_perm, (struct archive_entry* e, __LA_MODE_T m), (e, m))
MURVO_FORWARD_VOID(archive_entry_set_size, (struct archive_entry* e, la_int64_t n), (e, n))
MURVO_FORWARD_VOID(archive_entry_set_mtime, (struct archive_entry* e, time_t t, long ns), (e, t, ns))
MURVO_FORWARD_VOID(archive_entry_set_uid, (struct archive_entry* e, la_int64_t id), (e, id))
MURVO_FORWARD_VOID(archive_entry_set_gid, (struct archive_entry* e, la_int64_t id), (e, id))
MURVO_FORWARD_VOID(archive_entry_set_uname, (struct archive_entry* e, const char* n), (e, n))
MURVO_FORWARD_VOID(archive_entry_set_gname, (struct archive_entry* e, const char* n), (e, n))
MURVO_FORWARD_VOID(archive_entry_set_symlink, (struct archive_entry* e, const char* p), (e, p))

// The message is formatted here and handed on whole.
void archive_set_error(struct archive* a, int err, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (lib().ok()) lib().archive_set_error(a, err, "%s", msg);
}

}  // extern "C"

#pragma GCC visibility pop
