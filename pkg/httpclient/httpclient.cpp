/*
 * Runs HTTP calls on libcurl's multi interface, each on the caller's own thread. Do checks the
 * URL, the context and the library, takes a Slot from the Pool, sets up its easy handle from
 * Request and Options, then alternates perform and poll until the transfer ends, the context ends
 * or the sink stops. The curl callbacks reach the call through one Transfer on Do's stack, where
 * they collect the response and note why they cut it short. Do then turns curl's result and those
 * notes into a Response or an Error, and the slot goes back to the pool on return.
 */
#include "pkg/httpclient/httpclient.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "pkg/base/context.hpp"
#include "pkg/base/text.hpp"
#include "pkg/httpclient/curl_loader.hpp"

namespace murvo::httpclient {

// Callers test for these with base::Is; CallError wraps them, so the text can name the call while
// the cause stays recognizable.
const base::Error ErrTimeout = base::Error::Sentinel("timeout exceeded");
const base::Error ErrAborted = base::Error::Sentinel("response reading stopped by the receiver");
const base::Error ErrAddressRefused = base::Error::Sentinel("address not allowed");

// ---- Headers ----

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// The new field goes to the end of the list: Set of A on [A, B] gives [B, A]. Del must run first,
// since it looks at name before the move empties it.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

// An absent field and one with an empty value look the same here; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return base::EqualFold(f.first, name); });
}

void Request::SetBearer(std::string_view token) { Header.Set("Authorization", "Bearer " + std::string(token)); }

// ---- helpers ----

std::string RedactURL(std::string_view url) {
  std::string u(url);
  // The query goes first, so that a '/' or '@' inside it cannot be taken for part of the
  // authority.
  if (auto cut = u.find_first_of("?#"); cut != std::string::npos) u.resize(cut);
  // Drop "user:password@" from the authority.
  auto scheme = u.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = u.find('/', start);
  if (end == std::string::npos) end = u.size();
  // Searching backwards from the end of the authority finds its last '@', so a password with an
  // '@' in it goes whole, while an '@' in the path stays.
  auto at = u.rfind('@', end);
  if (at != std::string::npos && at >= start) u.erase(start, at + 1 - start);
  return u;
}

namespace {

void GlobalInit() {
  // Clients may be built on several threads at once; the flag lets one of them do curl's
  // process-wide set-up while the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", "Get", ... as Go's url.Error names the operation.
std::string OpName(std::string_view method) {
  // Only the letters after the first are lowered: "POST" gives "Post", and an empty method counts
  // as GET and gives "Get".
  std::string m = method.empty() ? "GET" : std::string(method);
  std::string out = m.substr(0, 1);
  out += base::ToLower(m.substr(1));
  return out;
}

// With a cause the error wraps it, so base::Is finds the sentinel or the context's error; with
// null it is plain text.
base::Error CallError(const Request& req, const std::string& reason, const base::Error* cause) {
  std::string text = fmt::format("{} {}: {}", OpName(req.Method), base::Quote(RedactURL(req.URL)), reason);
  if (cause) return base::Error::Wrap(std::move(text), *cause);
  return base::Error(std::move(text));
}

// Wakes the transfer loop when the caller's context ends. The callback may run
// on another thread after the call returned, so it only touches this shared
// guard.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    // Holding the lock across the wake-up means that once Detach has returned, no Wake is still
    // using the handle, which by then may serve another call.
    std::lock_guard<std::mutex> g(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> g(mu);
    multi = nullptr;
  }
};

// State of one call, shared by Do and the curl callbacks. The pointers are borrowed from Do's
// arguments and its client, which outlive the transfer. curl reports a callback's stop only as a
// general code, so the flags record the real reason for Do to read afterwards.
struct Transfer {
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  const BodySink* sink = nullptr;
  Response resp;
  size_t kept = 0;  // body bytes kept or handed on
  bool head_done = false;
  bool sink_stopped = false;
  bool capped = false;
  bool refused = false;
  bool body_failed = false;
  // How much of Request::Body has been sent; OnRead advances it and OnSeek sets it back for a
  // resend.
  size_t body_pos = 0;
  const Options* opts = nullptr;
};

// curl calls this once for each header line. Returning anything but the full length would fail the
// transfer, so lines that hold no field are skipped by returning len.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new response head (after a redirect or an interim 1xx): start over.
    t->resp.Header = Headers();
    auto sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 give 200. The status
    // is needed this early because a sink gets the head with its first chunk, before Do asks curl
    // for the code.
    t->resp.Status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) return len;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.Header.Add(std::string(base::TrimSpace(line.substr(0, colon))),
                     std::string(base::TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view chunk(data, len);
  bool over = false;
  // The cap counts decoded bytes, since curl undoes the content encoding before it calls here.
  size_t cap = t->req->MaxResponseBytes;
  // A body of exactly the cap is not cut: with cap 5000 and 5000 bytes the sum never exceeds it.
  // With cap 1000, a first chunk of 4000 is trimmed to 1000 and marked over. Because of the
  // trimming kept never passes cap, so the subtraction cannot wrap.
  if (cap > 0 && t->kept + chunk.size() > cap) {
    chunk = chunk.substr(0, cap - t->kept);
    over = true;
  }
  // Past a stop that lets the arrived rest finish: read, not handed on.
  if (t->sink_stopped) return len;
  // Empty when the cap was already used up by earlier chunks; the sink is then not called again
  // and only the cut is recorded.
  if (!chunk.empty()) {
    // The Do without a sink passes an empty function, so both the pointer and the function have to
    // be tested before the body is collected instead.
    if (t->sink && *t->sink) {
      if (!(*t->sink)(t->resp, chunk)) {
        t->sink_stopped = true;
        // Claiming the whole chunk keeps the transfer alive, so that the loop in Do can make its
        // last pass over what has arrived.
        if (t->req->FinishArrivedOnStop) return len;
        return 0;  // aborts with CURLE_WRITE_ERROR
      }
    } else {
      t->resp.Body.append(chunk);
    }
    t->kept += chunk.size();
  }
  if (over) {
    t->capped = true;
    t->resp.Truncated = true;
    return 0;  // stop reading: the rest stays unread
  }
  return len;
}

// Supplies the request body to curl, from BodyFrom when set and else from Body. Returning 0 ends
// the body, which the in-memory branch does once body_pos reaches the size.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t max = size * n;
  if (t->req->BodyFrom) {
    auto got = t->req->BodyFrom(buf, max);
    if (!got) {
      t->body_failed = true;
      // curl would report this as a general callback abort; body_failed lets Do give the actual
      // reason.
      return CURL_READFUNC_ABORT;
    }
    // Keeps a source that reports more than it was offered from making curl read past the buffer.
    return std::min(*got, max);
  }
  const std::string& body = t->req->Body;
  size_t left = body.size() - t->body_pos;
  size_t k = std::min(left, max);
  std::memcpy(buf, body.data() + t->body_pos, k);
  t->body_pos += k;
  return k;
}

// A non-zero return aborts the transfer. This catches a context that ends while curl is busy
// inside perform, where the Waker has no poll to interrupt.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Installed only when AllowAddress is set. It runs when curl is about to open a socket, after name
// resolution, so the check sees the numeric address that will really be used. A reused connection
// opens no socket and is not asked about again.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->opts->AllowAddress) {
    char ip[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (addr->family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      port = ntohs(sin->sin_port);
    } else if (addr->family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
      port = ntohs(sin6->sin6_port);
    }
    if (!t->opts->AllowAddress(ip, port)) {
      // curl may go on to another address of the host after this. Do looks at the flag only when
      // the call has failed, so a refusal followed by a successful address does no harm.
      t->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  // Not inherited by the processes this one starts.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  // Only the in-memory body can be sent again (a kept connection that the
  // server had closed is retried on a new one).
  auto* t = static_cast<Transfer*>(user);
  if (t->req->BodyFrom || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->req->Body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// One transfer at a time: an easy handle and the multi handle it runs in.
// The multi handle keeps the connections its transfers leave open.
struct Client::Slot {
  // Either handle may be null after a failed init; the destructor copes with that, and Take turns
  // it into a null slot.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);  // closes the kept connections
    if (easy) curl_easy_cleanup(easy);
  }
  // The destructor frees raw handles, so a copy would free them twice.
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// The slots of calls that finished, with their open connections; calls at
// the same time each take a slot of their own.
struct Client::Pool {
  // Slots kept beyond this are closed when their call ends.
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        // The slot given back last is taken first, so calls made one after another land on the
        // same slot and find its open connection.
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    // Built outside the lock, so that other calls need not wait for curl's set-up.
    auto s = std::make_unique<Slot>();
    if (!s->easy || !s->multi) return nullptr;
    return s;
  }
  void Give(std::unique_ptr<Slot> s) {
    std::lock_guard g(mu);
    // Beyond the limit s keeps the slot and closes it as the parameter goes away, after the lock
    // is released.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(s));
  }
};

Client::Client() : Client(Options{}) {}

// The pool is held by shared_ptr, so copies of the client draw on the same slots.
Client::Client(Options opts) : opts_(std::move(opts)), pool_(std::make_shared<Pool>()) { GlobalInit(); }

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const { return Do(ctx, req, nullptr); }

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req, const BodySink& sink) const {
  if (req.URL.empty()) return base::Fail(CallError(req, "empty URL", nullptr));
  // A context that has already ended fails the call here, before a slot is taken or anything is
  // sent.
  if (auto err = ctx.Err()) return base::Fail(CallError(req, err->What(), &*err));
  if (const std::string& missing = detail::CurlLoadError(); !missing.empty())
    return base::Fail(CallError(req, missing, nullptr));

  std::unique_ptr<Slot> slot = pool_->Take();
  if (!slot) return base::Fail(CallError(req, "cannot start a transfer", nullptr));
  // Nothing of the slot's last call carries over but its open connections.
  curl_easy_reset(slot->easy);
  CURL* e = slot->easy;

  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  t.sink = &sink;
  t.opts = &opts_;
  // curl writes its detailed message here. It starts empty so that the end of Do can tell whether
  // there is one. The handle keeps the pointer after Do returns, and curl_easy_reset clears it
  // before the next use.
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string method = req.Method.empty() ? "GET" : req.Method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // POST, PUT and PATCH count as having a body even when it is empty, so they go out as uploads of
  // length 0. A DELETE has one only when it was given.
  bool has_body = req.BodyFrom || !req.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH";

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  // Without this curl may use signals for its time-outs, which does not suit a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Both lists are needed: the first limits the URL given, the second the targets that redirects
  // lead to.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts_.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts_.MaxRedirects));
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (opts_.NoProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!opts_.UserAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.UserAgent.c_str());
  // Accept what curl can decode and hand back decoded bytes, as Go does for gzip.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  auto timeout = req.Timeout.count() > 0 ? req.Timeout : opts_.Timeout;
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (opts_.ConnectTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.ConnectTimeout.count()));
  if (opts_.StallTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts whole seconds, so the bound is cut down to them but never below one: 1500 ms
    // becomes 1 s, and 200 ms becomes 1 s rather than 0, which would turn the check off.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(
                                                                opts_.StallTimeout).count())));
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only while this is off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (opts_.AllowAddress) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }

  // Tested before the body branch, so a HEAD request never sends a body. NOBODY also tells curl
  // not to wait for one in the reply.
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    std::optional<size_t> size = req.BodyFrom ? req.BodySize : std::optional<size_t>(req.Body.size());
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    // A streamed source cannot be rewound, see OnSeek, so it must not start on a kept connection
    // that may turn out closed.
    if (req.BodyFrom) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // With no POSTFIELDS set, curl takes the body from OnRead. A size of -1 means unknown and
      // makes it chunked on HTTP/1.1.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
    } else {
      // An upload is a PUT to curl; other methods are renamed below.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      if (size) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*size));
    }
  }
  // The options above already yield GET, HEAD, POST and PUT. What remains is renamed: PATCH is an
  // upload under another name, DELETE without a body is a GET under another name.
  if (method != "GET" && method != "HEAD" && method != "POST" && !(method == "PUT" && has_body)) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* raw = nullptr;
  for (const auto& [k, v] : req.Header.All()) {
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    raw = curl_slist_append(raw, line.c_str());
  }
  // No "Expect: 100-continue" round trip before bodies.
  if (!req.Header.Has("Expect")) raw = curl_slist_append(raw, "Expect:");
  // Otherwise curl labels a POST body as a web form, which the caller never said it was.
  if (has_body && !req.Header.Has("Content-Type")) raw = curl_slist_append(raw, "Content-Type:");
  // curl keeps the pointer and does not copy the list, so it has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  CURLM* multi = slot->multi;
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    // Returns before GiveBack exists, so this slot is destroyed and not pooled.
    return base::Fail(CallError(req, "cannot start a transfer", nullptr));
  }
  auto waker = std::make_shared<Waker>();
  // Set before the callback is registered, so that a context ending right then already finds the
  // handle to wake.
  waker->multi = multi;
  auto reg = ctx.OnDone([waker] { waker->Wake(); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool drained = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      // Marked as finished so that the checks below treat it as a failed transfer and report the
      // multi handle's message from errbuf.
      result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      finished = true;
      break;
    }
    int left = 0;
    // The multi handle runs just this one easy handle, so a DONE message can only be about this
    // call.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Done()) break;
    if (t.sink_stopped) {
      // Stopped with the rest left to what has arrived: one more pass reads
      // what the socket holds without waiting, then the transfer is cut.
      if (drained) break;
      drained = true;
      continue;
    }
    // Sleeps until a socket is ready, curl's own timer is due, a Wake comes or a second has
    // passed. curl remembers a wake-up sent before the poll starts, so one that falls between the
    // Done test and here is not lost.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.Reset();
  // Needed besides Reset for a callback that is already under way on another thread: after this it
  // finds a null handle.
  waker->Detach();
  // A transfer cut short leaves no connection behind to reuse: curl closes
  // those it cannot finish cleanly.
  curl_multi_remove_handle(multi, e);

  char* eff = nullptr;
  // The string belongs to the easy handle and is copied before the slot goes back to the pool.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t.resp.EffectiveURL = eff;
  long code = 0;
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) t.resp.Status = static_cast<int>(code);

  // The slot goes back to the pool however the call ends below.
  struct GiveBack {
    Pool* pool;
    std::unique_ptr<Slot>& slot;
    ~GiveBack() { pool->Give(std::move(slot)); }
  } give_back{pool_.get(), slot};

  // Filled before any of the returns below, so a caller has the head on failure too. It is copied,
  // since a successful call still returns resp.
  if (req.HeadOut) {
    req.HeadOut->Status = t.resp.Status;
    req.HeadOut->Header = t.resp.Header;
    req.HeadOut->EffectiveURL = t.resp.EffectiveURL;
  }
  // Being cut at the cap is a success although OnBody made curl report a write error, so this
  // comes before the failures.
  if (t.capped && (result == CURLE_WRITE_ERROR || result == CURLE_OK)) return std::move(t.resp);
  // A transfer that completed just before the context ended still counts as a success.
  if (ctx.Done() && (!finished || result != CURLE_OK)) {
    auto err = ctx.Err().value_or(base::ErrCanceled);
    return base::Fail(CallError(req, err.What(), &err));
  }
  // The stop with FinishArrivedOnStop whose end had not arrived. When it had, the CURLE_OK return
  // below answers instead, which is why that stands before the second sink_stopped test.
  if (!finished && t.sink_stopped) return base::Fail(CallError(req, ErrAborted.What(), &ErrAborted));
  if (!finished) return base::Fail(CallError(req, "transfer did not finish", nullptr));
  if (result == CURLE_OK) return std::move(t.resp);
  if (t.sink_stopped) return base::Fail(CallError(req, ErrAborted.What(), &ErrAborted));
  if (t.refused) return base::Fail(CallError(req, ErrAddressRefused.What(), &ErrAddressRefused));
  if (t.body_failed) return base::Fail(CallError(req, "reading the request body failed", nullptr));
  // curl uses the same code for a stall and for the overall limit; only its message, which says
  // "too slow", tells them apart.
  if (result == CURLE_OPERATION_TIMEDOUT && opts_.StallTimeout.count() > 0 && std::strstr(errbuf, "too slow")) {
    auto reason = fmt::format("{}: nothing moved for {}", ErrTimeout.What(),
                              base::FormatDuration(std::chrono::duration_cast<base::Duration>(opts_.StallTimeout)));
    return base::Fail(CallError(req, reason, &ErrTimeout));
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    auto reason = fmt::format("{} after {}", ErrTimeout.What(),
                              base::FormatDuration(std::chrono::duration_cast<base::Duration>(timeout)));
    return base::Fail(CallError(req, reason, &ErrTimeout));
  }
  std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  return base::Fail(CallError(req, reason, nullptr));
}

}  // namespace murvo::httpclient
