// libcurl, loaded at its first use instead of when the program starts.
// libcurl brings some thirty libraries (Kerberos, LDAP, SASL, SSH, RTMP,
// GnuTLS, IDN, ...) that the dynamic loader would otherwise map and bind at
// every start of the server, before it has made a single request; the
// server's start is much shorter without them.
//
// The functions the program calls are defined here under their own names,
// hidden (never exported, so libcurl's own calls never land here), and each
// forwards to libcurl's.
#define CURL_DISABLE_TYPECHECK 1
#include <cstdarg>
#include <mutex>

#include "pkg/base/module.hpp"
#include "pkg/httpclient/curl_loader.hpp"
#include "pkg/httpclient/httpclient.hpp"

#pragma GCC visibility push(hidden)
#include <curl/curl.h>

namespace {

constexpr murvo::base::SystemLibrary kCurl{"libcurl.so.4", "libcurl4"};

struct Curl {
#define MURVO_CURL(name) decltype(&::name) name = nullptr;
#define MURVO_CURL_ALL(X)                                                                                           \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset) X(curl_easy_perform)               \
  X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)       \
  X(curl_free) X(curl_url) X(curl_url_cleanup) X(curl_url_set) X(curl_url_get) X(curl_url_strerror)                \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle)                    \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read) X(curl_multi_strerror)
  MURVO_CURL_ALL(MURVO_CURL)
#undef MURVO_CURL
  // Empty when the library and all of the functions above were found.
  std::string why;
  bool ok() const { return why.empty(); }
};

const Curl& lib() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = murvo::base::OpenSystemLibrary(kCurl, c.why);
    if (!h) return;
#define MURVO_CURL(name)                                                                                \
  if (c.ok()) c.name = reinterpret_cast<decltype(c.name)>(murvo::base::SystemFunction(h, kCurl, #name, c.why));
    MURVO_CURL_ALL(MURVO_CURL)
#undef MURVO_CURL
  });
  return c;
}

// Calls the library's function, or, when the library could not be loaded,
// answers `failed` (what the function answers when it cannot do its work).
#define MURVO_OR(failed, name, ...) (lib().ok() ? lib().name(__VA_ARGS__) : (failed))

}  // namespace

namespace murvo::httpclient {

const std::string& detail::CurlLoadError() { return lib().why; }

std::string LibraryMissing() { return base::FindSystemLibrary(kCurl); }

}  // namespace murvo::httpclient

extern "C" {

CURLcode curl_global_init(long flags) { return MURVO_OR(CURLE_FAILED_INIT, curl_global_init, flags); }
CURL* curl_easy_init(void) { return MURVO_OR(nullptr, curl_easy_init); }
void curl_easy_cleanup(CURL* curl) {
  if (lib().ok()) lib().curl_easy_cleanup(curl);
}
void curl_easy_reset(CURL* curl) {
  if (lib().ok()) lib().curl_easy_reset(curl);
}
CURLcode curl_easy_perform(CURL* curl) { return MURVO_OR(CURLE_FAILED_INIT, curl_easy_perform, curl); }

// An option's one argument is a long, a pointer (data, string, list or
// callback) or a curl_off_t, by the range its number lies in.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!lib().ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = lib().curl_easy_setopt(curl, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = lib().curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = lib().curl_easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!lib().ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = lib().curl_easy_getinfo(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

// Without the library every failure is that one.
const char* curl_easy_strerror(CURLcode code) { return MURVO_OR(lib().why.c_str(), curl_easy_strerror, code); }
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return MURVO_OR(nullptr, curl_slist_append, list, data);
}
void curl_slist_free_all(struct curl_slist* list) {
  if (lib().ok()) lib().curl_slist_free_all(list);
}
void curl_free(void* p) {
  if (lib().ok()) lib().curl_free(p);
}
CURLU* curl_url(void) { return MURVO_OR(nullptr, curl_url); }
void curl_url_cleanup(CURLU* handle) {
  if (lib().ok()) lib().curl_url_cleanup(handle);
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return MURVO_OR(CURLUE_BAD_HANDLE, curl_url_set, handle, what, part, flags);
}
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return MURVO_OR(CURLUE_BAD_HANDLE, curl_url_get, handle, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) { return MURVO_OR(lib().why.c_str(), curl_url_strerror, code); }
CURLM* curl_multi_init(void) { return MURVO_OR(nullptr, curl_multi_init); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return MURVO_OR(CURLM_BAD_HANDLE, curl_multi_cleanup, multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return MURVO_OR(CURLM_BAD_HANDLE, curl_multi_add_handle, multi, curl);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return MURVO_OR(CURLM_BAD_HANDLE, curl_multi_remove_handle, multi, curl);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return MURVO_OR(CURLM_BAD_HANDLE, curl_multi_perform, multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  return MURVO_OR(CURLM_BAD_HANDLE, curl_multi_poll, multi, extra_fds, extra_nfds, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* multi) { return MURVO_OR(CURLM_BAD_HANDLE, curl_multi_wakeup, multi); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  return MURVO_OR(nullptr, curl_multi_info_read, multi, msgs_in_queue);
}
const char* curl_multi_strerror(CURLMcode code) { return MURVO_OR(lib().why.c_str(), curl_multi_strerror, code); }

}  // extern "C"

#pragma GCC visibility pop
