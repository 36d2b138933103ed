// Routing, the request context and the in-memory test path of pkg/web.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/io.hpp"
#include "pkg/base/text.hpp"
#include "pkg/web/inline.hpp"
#include "pkg/web/internal.hpp"

namespace murvo::web {

// Compiles registered paths into segment patterns, keeps them in one ordered stack in App::State,
// and walks that stack for a request. Impl::Run splits the decoded path, and Next resumes after
// the entry that last ran. Handlers work on one shared Ctx::Impl, which holds the request, the
// state of the body and a response that is either a string or a stream. Body bytes count against
// app-wide bounds on memory and disk and are given back when the Impl is destroyed at the latest.
// A parked request is settled once, by Answer or End, under its own mutex. Registration takes no
// lock, so the stack must be complete before requests run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace detail {

// The segments copy their text, so a pattern does not depend on the path string it came from.
// "/tasks/:id?" becomes the literal "tasks" and an optional parameter "id".
std::vector<Segment> CompilePattern(std::string_view path) {
  std::vector<Segment> out;
  for (std::string_view s : SplitPath(path)) {
    Segment seg;
    // Only a whole segment "*" is a wildcard; "*.js" stays a literal, and so does a lone ":".
    if (s == "*") {
      seg.kind = Segment::Wildcard;
      seg.text = "*";
    } else if (s.size() > 1 && s[0] == ':') {
      seg.kind = Segment::Param;
      std::string_view name = s.substr(1);
      if (name.ends_with('?')) {
        seg.optional = true;
        name.remove_suffix(1);
      }
      seg.text = std::string(name);
    } else {
      seg.text = std::string(s);
    }
    out.push_back(std::move(seg));
  }
  return out;
}

// Returns views into path, so the caller must keep that string alive and unchanged. One slash is
// dropped at each end, which makes "/a/" equal to "/a". Inner empty segments stay: "/a//b" gives
// "a", "" and "b". The root gives no segments at all.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Tests the whole pattern first and writes params only once the match is certain, so a failed try
// leaves the parameters of the entry matched before. Literals compare byte for byte, case
// included.
bool Match(const Entry& e, const std::vector<std::string_view>& segs,
           std::vector<std::pair<std::string, std::string>>& params) {
  const auto& pat = e.pattern;
  size_t i = 0;
  // Cheap rejection before touching params.
  for (; i < pat.size(); i++) {
    const Segment& p = pat[i];
    if (p.kind == Segment::Wildcard) break;
    if (i >= segs.size()) {
      // A missing segment is forgiven only for an optional parameter at the very end. "/:a?/:b?"
      // therefore matches "/x" but not "/", where "a" is missing and is not the last.
      if (p.kind == Segment::Param && p.optional && i + 1 == pat.size()) continue;
      return false;
    }
    if (p.kind == Segment::Literal && p.text != segs[i]) return false;
    // An empty segment, as in the middle of "/a//b", never fills a parameter.
    if (p.kind == Segment::Param && segs[i].empty()) return false;
  }
  bool wildcard = i < pat.size() && pat[i].kind == Segment::Wildcard;
  // Segments left over are fine for middleware, which covers everything under its prefix, and for
  // a wildcard, which takes them. A plain route must use up the path.
  if (!wildcard && !e.use && segs.size() > pat.size()) return false;
  params.clear();
  for (size_t k = 0; k < pat.size(); k++) {
    const Segment& p = pat[k];
    if (p.kind == Segment::Param) {
      // An absent optional parameter is stored as an empty string, so Params returns "" for it and
      // not the caller's default.
      params.emplace_back(p.text, k < segs.size() ? std::string(segs[k]) : std::string());
    } else if (p.kind == Segment::Wildcard) {
      std::string rest;
      for (size_t r = k; r < segs.size(); r++) {
        if (r > k) rest += '/';
        rest.append(segs[r]);
      }
      params.emplace_back("*", std::move(rest));
      break;
    }
  }
  return true;
}

static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits behind it is copied as it stands, so malformed input never fails.
// "a%20b" gives 2 * 16 + 0 = 32, a space.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        // Skips the plus rule below, so an encoded "%2B" stays a plus even where a bare '+' means
        // a space.
        continue;
      }
    }
    if (c == '+' && plusIsSpace) c = ' ';
    out.push_back(c);
  }
  return out;
}

// Joins with exactly one slash between the parts: "/api/" and "tasks" give "/api/tasks". An empty
// or "/" path gives the prefix alone, or "/" when that is empty too.
std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string p(prefix);
  while (p.ends_with('/')) p.pop_back();
  if (path.empty() || path == "/") return p.empty() ? "/" : p;
  if (!path.starts_with('/')) p += '/';
  p.append(path);
  return p;
}

}  // namespace detail

// ---------------------------------------------------------------- Router

Router& Router::Use(Handler h) { return Use("", std::move(h)); }

Router& Router::Use(std::string_view prefix, Handler h) {
  detail::Entry e;
  // The method stays empty, which MethodMatches takes as every method; the flag lets Match accept
  // paths longer than the pattern.
  e.use = true;
  e.path = detail::JoinPath(prefix_, prefix);
  e.pattern = detail::CompilePattern(e.path);
  e.handlers.push_back(std::move(h));
  app_->state_->stack.push_back(std::move(e));
  return *this;
}

Router& Router::Add(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  detail::Entry e;
  e.method = std::string(method);
  e.path = detail::JoinPath(prefix_, path);
  e.pattern = detail::CompilePattern(e.path);
  e.handlers = std::move(handlers);
  // Next calls handlers[0] without a check, so an entry with no handlers must not reach the stack.
  if (e.handlers.empty()) return *this;
  app_->state_->stack.push_back(std::move(e));
  return *this;
}

// The returned router holds only the App pointer and a prefix, so the App must outlive it. Its
// routes go into the same stack as all others.
Router Router::Group(std::string_view prefix, std::vector<Handler> middleware) {
  Router g(app_, detail::JoinPath(prefix_, prefix));
  // A group at the root keeps an empty prefix, the same form the App itself starts with.
  if (g.prefix_ == "/") g.prefix_.clear();
  if (!middleware.empty()) {
    detail::Entry e;
    e.use = true;
    e.path = g.prefix_.empty() ? "/" : g.prefix_;
    e.pattern = detail::CompilePattern(e.path);
    // All the middleware shares one entry. Next steps through its handlers in order, so each of
    // them must call Next for the following one to run.
    e.handlers = std::move(middleware);
    app_->state_->stack.push_back(std::move(e));
  }
  return g;
}

// ---------------------------------------------------------------- App

App::App(Config cfg) : Router(this, ""), cfg_(cfg), state_(std::make_unique<State>()) {
  // eventfd gives -1 on failure, which is why the destructor tests the descriptor before closing
  // it.
  state_->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

App::~App() {
  (void)Shutdown();
  if (state_->stopFd >= 0) close(state_->stopFd);
}

void InlineWhen(App& app, std::string path, std::function<bool(Ctx&)> check) {
  // An empty function is dropped here, so whatever is in the list can be called.
  if (check) app.state().inlineWhen.emplace_back(std::move(path), std::move(check));
}

// ---------------------------------------------------------------- Ctx::Impl

void Ctx::Impl::Run() {
  // The segments are views into path, so path must not change while the chain runs.
  segs = detail::SplitPath(path);
  // pos is one past the index of the running entry, and 0 means that none has run yet. hpos is the
  // index of the handler within that entry.
  pos = 0;
  hpos = 0;
  Ctx c(this);
  c.Next();
}

void Ctx::Impl::Finish() {
  // cancel is set only if someone asked for Context(). Clearing it afterwards makes a second
  // Finish do nothing.
  if (cancel) cancel(std::nullopt);
  cancel = nullptr;
}

static bool MethodMatches(const detail::Entry& e, std::string_view method) {
  if (e.method.empty()) return true;
  if (e.method == method) return true;
  // A GET route also answers HEAD. As the stack is walked in order, a HEAD route of its own must
  // be registered before the GET route to be reached first.
  return method == "HEAD" && e.method == "GET";
}

// A handler whose body broke off ends where it asked for it; the answer is
// the body's, and the entries that called Next see it as any other.
void Ctx::RunHandler(const Handler& h) {
  // Only BodyIncomplete is caught; other exceptions travel up through the handlers that called
  // Next.
  try {
    h(*this);
  } catch (const BodyIncomplete& b) {
    // Clears headers set by earlier middleware too, not just those of the failed handler. It has
    // to come before Set and SendString, which add the headers of the new answer.
    impl_->resHeaders.clear();
    if (b.Status == 503) Set("Retry-After", "1");
    Status(b.Status).SendString(std::string(StatusText(b.Status)));
  }
}

// Runs the next handler of the current entry if there is one, else the first handler of the next
// entry that matches. With handlers A and B in one entry, A's Next finds 0 + 1 < 2 and runs B; B's
// Next finds 1 + 1 < 2 false and searches the stack from pos.
void Ctx::Next() {
  Impl& m = *impl_;
  auto& stack = m.app->state().stack;
  if (m.pos > 0) {
    const detail::Entry& cur = stack[m.pos - 1];
    if (m.hpos + 1 < cur.handlers.size()) {
      m.hpos++;
      RunHandler(cur.handlers[m.hpos]);
      return;
    }
  }
  for (size_t i = m.pos; i < stack.size(); i++) {
    const detail::Entry& e = stack[i];
    if (!MethodMatches(e, m.method)) continue;
    // A match replaces the parameters, so middleware that reads Params after its own Next returns
    // sees those of the last entry matched.
    if (!detail::Match(e, m.segs, m.params)) continue;
    m.pos = i + 1;
    m.hpos = 0;
    RunHandler(e.handlers[0]);
    return;
  }
  m.pos = stack.size() + 1;
  m.params.clear();
  Status(404).SendString("Cannot " + m.method + " " + m.path);
}

// ---------------------------------------------------------------- Ctx request

std::string_view Ctx::Method() const { return impl_->method; }
std::string_view Ctx::Path() const { return impl_->path; }
std::string_view Ctx::OriginalURL() const { return impl_->target; }

std::string Ctx::Params(std::string_view name, std::string_view def) const {
  for (auto& [k, v] : impl_->params) {
    if (k == name) return v;
  }
  return std::string(def);
}

// Calls fn with the decoded key and the still encoded value until fn returns false. Leaving the
// value encoded spares callers that only look at keys the work.
template <typename Fn>
static void EachQuery(std::string_view q, Fn fn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty parts are skipped, so "a=1&&b=2" has two parameters.
    if (part.empty()) continue;
    // Only the first '=' separates: "a=b=c" is key "a" with value "b=c". A part without one is a
    // key with an empty value.
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!fn(detail::PercentDecode(k, true), v)) return;
  }
}

std::string Ctx::Query(std::string_view name, std::string_view def) const {
  // Tells an empty value from an absent one: "?q=" gives "", and only a missing "q" gives the
  // default. The first of several equal names wins.
  std::optional<std::string> out;
  EachQuery(impl_->rawQuery, [&](const std::string& k, std::string_view v) {
    if (k != name) return true;
    out = detail::PercentDecode(v, true);
    return false;
  });
  return out ? *out : std::string(def);
}

bool Ctx::HasQuery(std::string_view name) const {
  bool found = false;
  EachQuery(impl_->rawQuery, [&](const std::string& k, std::string_view) {
    found = k == name;
    return !found;
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> Ctx::Queries() const {
  std::vector<std::pair<std::string, std::string>> out;
  EachQuery(impl_->rawQuery, [&](const std::string& k, std::string_view v) {
    out.emplace_back(k, detail::PercentDecode(v, true));
    return true;
  });
  return out;
}

std::string Ctx::Get(std::string_view header) const {
  for (auto& [k, v] : impl_->headers) {
    if (base::EqualFold(k, header)) return v;
  }
  return "";
}

bool Ctx::HasHeader(std::string_view header) const {
  for (auto& [k, v] : impl_->headers) {
    if (base::EqualFold(k, header)) return true;
  }
  return false;
}

std::string Ctx::IP() const { return impl_->peerIP; }
bool Ctx::TLS() const { return impl_->tls; }

namespace {

// Counts n more body bytes in memory against the server's bound; false
// (nothing counted) when they would pass it.
bool ReserveBody(Ctx::Impl& m, size_t n) {
  // Without an app or config nothing is counted. bodyReserved then stays as it was, and
  // ReleaseBody has nothing to give back for these bytes.
  if (!m.app || !m.cfg) return true;
  auto& held = m.app->state().bodyBytes;
  size_t limit = m.cfg->BodyMemoryLimit;
  size_t cur = held.load();
  // When another request changed the count in between, the failed exchange loads the new value
  // into cur, and the limit is tested again against it. With a limit of 100 and 60 held, 40 more
  // bytes pass and 41 do not.
  do {
    if (limit > 0 && cur + n > limit) return false;
  } while (!held.compare_exchange_weak(cur, cur + n));
  m.bodyReserved += n;
  return true;
}

void ReleaseBody(Ctx::Impl& m, size_t n) {
  // Never gives back more than this request took, so the unsigned shared count cannot wrap through
  // a release.
  n = std::min(n, m.bodyReserved);
  if (n == 0 || !m.app) return;
  m.app->state().bodyBytes -= n;
  m.bodyReserved -= n;
}

// Counts n more spooled bytes against the server's and the owner's bounds;
// false (nothing counted) when they would pass either.
bool ReserveSpool(Ctx::Impl& m, size_t n) {
  if (!m.app || !m.cfg) return true;
  auto& st = m.app->state();
  // One lock covers the bounds, the total and the owner's share, so both tests and both additions
  // happen as one step.
  std::lock_guard g(st.spoolMu);
  const SpoolBounds& b = st.spoolBounds;
  if (b.Total > 0 && st.spoolBytes + n > b.Total) return false;
  if (!m.spoolOwner.empty() && b.PerOwner > 0) {
    // find, not operator[], so that a refused request leaves no empty entry behind.
    auto it = st.spoolByOwner.find(m.spoolOwner);
    size_t held = it == st.spoolByOwner.end() ? 0 : it->second;
    if (held + n > b.PerOwner) return false;
  }
  st.spoolBytes += n;
  if (!m.spoolOwner.empty()) st.spoolByOwner[m.spoolOwner] += n;
  m.spoolReserved += n;
  return true;
}

void ReleaseSpool(Ctx::Impl& m) {
  if (m.spoolReserved == 0 || !m.app) return;
  auto& st = m.app->state();
  std::lock_guard g(st.spoolMu);
  // The clamp keeps the unsigned counts from wrapping below zero.
  st.spoolBytes -= std::min(st.spoolBytes, m.spoolReserved);
  if (!m.spoolOwner.empty()) {
    if (auto it = st.spoolByOwner.find(m.spoolOwner); it != st.spoolByOwner.end()) {
      it->second -= std::min(it->second, m.spoolReserved);
      // Owners that hold nothing are removed, so the map does not grow with every owner ever seen.
      if (it->second == 0) st.spoolByOwner.erase(it);
    }
  }
  m.spoolReserved = 0;
}

// A file without a name in dir, removed by the system once closed.
int OpenSpool(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Fallback for when the unnamed open fails, as on a file system without O_TMPFILE. mkostemp
  // writes the real name into path, which unlink then needs. The result is -1 if this fails too.
  std::string path = dir + "/body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

// write may take only part of the data, hence the loop. A result of 0 counts as failure, as it
// would otherwise loop forever.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Ctx::Impl::~Impl() {
  if (spoolFd >= 0) ::close(spoolFd);
  ReleaseSpool(*this);
  // A body that Body() loaded stays counted for as long as the request holds it, and is given back
  // here.
  ReleaseBody(*this, bodyReserved);
}

const std::string& Ctx::Body() {
  Impl& m = *impl_;
  // The body is read once. Later calls return the same string or throw the same status again.
  if (!m.bodyLoaded) {
    char buf[65536];
    bool spool = m.cfg && !m.cfg->SpoolDir.empty();
    size_t spooled = 0;
    // Only records the failure; the throw waits until the file is closed and the disk count given
    // back.
    auto fail = [&m](int status) {
      m.bodyFailed = true;
      m.bodyFailStatus = status;
    };
    if (spool && m.app) {
      // The name of the local is copied under the lock. Its value is the owner this request is
      // charged to, so middleware must set that local before the body is read.
      std::string local;
      {
        std::lock_guard g(m.app->state().spoolMu);
        local = m.app->state().spoolBounds.OwnerLocal;
      }
      if (!local.empty()) m.spoolOwner = LocalString(local);
    }
    // A body declared past what memory keeps takes its whole length on disk
    // at once, so that one with no room is refused before it is read.
    if (spool && m.contentLength && *m.contentLength > kBodyInMemory && !ReserveSpool(m, *m.contentLength)) {
      fail(503);
    }
    while (!m.bodyFailed) {
      auto n = ReadBody(buf, sizeof buf);
      if (!n) {
        // Too large is 413, too slow is 408, and any other broken read is 400.
        fail(base::Is(n.error(), ErrBodyTooLarge) ? 413 : base::Is(n.error(), detail::ErrBodyTooSlow) ? 408 : 400);
        break;
      }
      if (*n == 0) break;
      // With full reads of 65536 bytes, sixteen make exactly 1048576 and stay in memory; the
      // seventeenth opens the file.
      if (spool && m.spoolFd < 0 && m.body.size() + *n > kBodyInMemory) {
        // Past the first MiB the body waits on disk until it is whole.
        m.spoolFd = OpenSpool(m.cfg->SpoolDir);
        if (m.spoolFd < 0 || !WriteAll(m.spoolFd, m.body.data(), m.body.size())) {
          fail(503);
          break;
        }
        spooled = m.body.size();
        // The swap frees the buffer, where clear() would keep its capacity. Only then is the
        // memory reported as given back.
        std::string().swap(m.body);
        ReleaseBody(m, m.bodyReserved);
      }
      if (m.spoolFd >= 0) {
        // A body of no declared length is counted as it grows, a MiB at a time.
        if (spooled + *n > m.spoolReserved &&
            !ReserveSpool(m, std::max(spooled + *n - m.spoolReserved, kBodyInMemory))) {
          fail(503);
          break;
        }
        if (!WriteAll(m.spoolFd, buf, *n)) {
          fail(503);
          break;
        }
        spooled += *n;
        continue;
      }
      if (!ReserveBody(m, *n)) {
        fail(503);
        break;
      }
      m.body.append(buf, *n);
    }
    if (!m.bodyFailed && m.spoolFd >= 0) {
      // Whole now: the handler gets it in memory, if the server has room.
      if (!ReserveBody(m, spooled)) {
        fail(503);
      } else {
        m.body.resize(spooled);
        size_t got = 0;
        while (got < spooled) {
          // pread takes its own offset, so the file position left at the end by the writes does
          // not matter.
          ssize_t r = ::pread(m.spoolFd, m.body.data() + got, spooled - got, static_cast<off_t>(got));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          got += static_cast<size_t>(r);
        }
        // A file that ends early or cannot be read fails the request, so a short body is never
        // returned.
        if (got < spooled) fail(503);
      }
    }
    if (m.spoolFd >= 0) {
      ::close(m.spoolFd);
      m.spoolFd = -1;
    }
    // Comes after the close, which is what makes the system drop the file, so the count falls once
    // the disk space is let go.
    ReleaseSpool(m);
    m.bodyLoaded = true;
    // Puts the read position at the end, so a later ReadBody reports the end and does not deliver
    // the same bytes twice.
    m.bodyReadOffset = m.body.size();
  }
  if (m.bodyFailed) {
    m.body.clear();
    throw BodyIncomplete{m.bodyFailStatus};
  }
  return m.body;
}

// Reads from the source until Body() has loaded the body, and from the string in memory after that
// or when there is no source. Each byte is handed out once.
base::Result<size_t> Ctx::ReadBody(char* buf, size_t cap) {
  Impl& m = *impl_;
  if (m.source && !m.bodyLoaded) return m.source->Read(buf, cap);
  // The inner min keeps the subtraction from wrapping if the offset lies past the end of the body.
  size_t n = std::min(cap, m.body.size() - std::min(m.bodyReadOffset, m.body.size()));
  if (n > 0) std::memcpy(buf, m.body.data() + m.bodyReadOffset, n);
  m.bodyReadOffset += n;
  return n;
}

std::optional<size_t> Ctx::ContentLength() const { return impl_->contentLength; }
bool Ctx::IsWebSocketUpgrade() const { return impl_->upgrade; }

void SetSpoolBounds(App& app, SpoolBounds bounds) {
  // Uses the lock ReserveSpool takes, so new bounds apply to later reservations; bytes already
  // reserved stay.
  std::lock_guard g(app.state().spoolMu);
  app.state().spoolBounds = std::move(bounds);
}

bool PeerGone(Ctx& c) {
  Ctx::Impl& m = c.impl();
  int fd = m.peerFd;
  // A request without a socket, or one that is parked, is reported as still there without looking
  // at the connection.
  if (fd < 0 || m.parked) return false;
  char b;
  ssize_t n;
  do {
    // The peek leaves the byte for the real reader, and the call does not block. A result of 0
    // means the peer ended its sending side, which counts as gone even if it could still receive.
    n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return false;  // a pipelined request, or the rest of a body
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  return true;  // the peer closed its side, or the socket broke
}

const base::Context& Ctx::Context() {
  Impl& m = *impl_;
  // Created on first use, so a request that never asks for a context pays nothing for one.
  if (!m.ctx) {
    auto pair = base::WithCancel(base::Background());
    m.ctx = pair.ctx;
    m.cancel = pair.cancel;
  }
  return *m.ctx;
}

void Ctx::SetContext(base::Context ctx) {
  Context();  // keep the cancel function of the request's own context
  impl_->ctx = std::move(ctx);
}

void Ctx::Locals(const std::string& key, std::any value) { impl_->locals[key] = std::move(value); }

// The pointer leads to the stored value itself, so setting the same key again changes what it
// shows.
const std::any* Ctx::Local(const std::string& key) const {
  auto it = impl_->locals.find(key);
  return it == impl_->locals.end() ? nullptr : &it->second;
}

std::string Ctx::LocalString(const std::string& key) const {
  // The stored type must be exactly std::string. A literal passed to Locals is kept as a const
  // char*, and this returns "" for it.
  const std::string* s = LocalAs<std::string>(key);
  return s ? *s : std::string();
}

// ---------------------------------------------------------------- Ctx response

Ctx& Ctx::Status(int status) {
  impl_->status = status;
  return *this;
}
int Ctx::StatusCode() const { return impl_->status; }

Ctx& Ctx::Set(std::string_view header, std::string_view value) {
  auto& hs = impl_->resHeaders;
  // Removes every header of that name, including several added by Append, before the one new value
  // goes to the end of the list.
  hs.erase(std::remove_if(hs.begin(), hs.end(), [&](auto& kv) { return base::EqualFold(kv.first, header); }),
           hs.end());
  if (!value.empty()) hs.emplace_back(std::string(header), std::string(value));
  return *this;
}

// Keeps earlier headers of the same name, as several Set-Cookie lines need. Unlike Set, it stores
// an empty value as well.
Ctx& Ctx::Append(std::string_view header, std::string_view value) {
  impl_->resHeaders.emplace_back(std::string(header), std::string(value));
  return *this;
}

std::string Ctx::GetResponseHeader(std::string_view header) const {
  for (auto& [k, v] : impl_->resHeaders) {
    if (base::EqualFold(k, header)) return v;
  }
  return "";
}

void Ctx::SendString(std::string body) {
  if (GetResponseHeader("Content-Type").empty()) Set("Content-Type", "text/plain; charset=utf-8");
  impl_->resBody = std::move(body);
  // String and stream exclude each other: whichever is set last wins, so every setter of one drops
  // the other.
  impl_->resStream = nullptr;
}

void Ctx::Send(std::string body) {
  impl_->resBody = std::move(body);
  impl_->resStream = nullptr;
}

void Ctx::SendStream(BodyStream fn) {
  impl_->resBody.clear();
  impl_->resStream = std::move(fn);
}

void Ctx::SendStatus(int status) {
  Status(status);
  // HTTP allows no body with these statuses, so not even the reason phrase is sent.
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
    impl_->resBody.clear();
    impl_->resStream = nullptr;
    return;
  }
  SendString(std::string(StatusText(status)));
}

void Ctx::JSON(const nlohmann::json& v) {
  Set("Content-Type", "application/json");
  // The arguments ask for one line without indentation and leave non-ASCII text unescaped. Invalid
  // UTF-8 becomes the replacement character instead of an exception.
  impl_->resBody = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  impl_->resStream = nullptr;
}

// nlohmann::json sorts its keys, so callers that need their own order must build an ordered_json.
void Ctx::JSONOrdered(const nlohmann::ordered_json& v) {
  Set("Content-Type", "application/json");
  impl_->resBody = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  impl_->resStream = nullptr;
}

void Ctx::Redirect(std::string_view location, int status) {
  Set("Location", location);
  Status(status);
  impl_->resBody.clear();
  impl_->resStream = nullptr;
}

std::shared_ptr<Parked> Ctx::Park() {
  Impl& m = *impl_;
  // A second call hands back the same handle.
  if (m.parked) return m.parked;
  m.parked = std::make_shared<detail::ParkedRequest>();
  // The handle points at the request and does not copy it. Answer and End touch it only while
  // neither of them has settled the request.
  m.parked->req = impl_;
  m.parked->ctx = Context();
  return m.parked;
}

// The first of Answer and End wins. fill runs with mu held, so an End arriving meanwhile waits and
// then returns false, and a waiter on cv never sees a half-filled response.
bool detail::ParkedRequest::Answer(const std::function<void(Ctx&)>& fill) {
  std::function<void()> send;
  {
    std::lock_guard g(mu);
    if (answered || ended) return false;
    answered = true;
    Ctx c(req);
    // Any exception from fill becomes a 500 answer. The request still counts as answered, and the
    // result is true.
    try {
      fill(c);
    } catch (...) {
      req->status = 500;
      req->resBody = std::string(StatusText(500));
      req->resHeaders = {{"Content-Type", "text/plain; charset=utf-8"}};
    }
    // Taken out under the lock but called after it is released, so sending does not hold mu.
    send = std::move(onAnswer);
  }
  cv.notify_all();
  if (send) send();
  return true;
}

bool detail::ParkedRequest::End() {
  // Declared outside the locked block so that whatever keep held is let go on return, after the
  // unlock and after cv has been notified.
  std::shared_ptr<void> drop;
  {
    std::lock_guard g(mu);
    if (answered || ended) return false;
    ended = true;
    // Cancels the request's context, which tells the code holding the handle that an answer is no
    // longer wanted.
    req->Finish();
    drop = std::move(keep);
    onAnswer = nullptr;
  }
  cv.notify_all();
  return true;
}

const std::string& Ctx::ResponseBody() const { return impl_->resBody; }
// Leaves the headers alone, so a body of another type needs its Content-Type set separately.
void Ctx::SetResponseBody(std::string body) {
  impl_->resBody = std::move(body);
  impl_->resStream = nullptr;
}

// ---------------------------------------------------------------- Test

std::string TestResponse::Header(std::string_view name) const {
  for (auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// Fills the request side of a context from a target ("/path?query").
void FillTarget(Ctx::Impl& m, std::string_view target) {
  m.target = std::string(target);
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  // The query stays encoded because it must be split at '&' before decoding: "x=1%262" is one
  // parameter with value "1&2". In the path a '+' remains a plus.
  m.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  m.path = detail::PercentDecode(rawPath, false);
  // A target such as "?x=1" has no path and is treated as the root.
  if (m.path.empty()) m.path = "/";
}

// Builds the request on the stack, runs the chain on the calling thread and copies the response
// out.
TestResponse App::Test(const TestRequest& req) {
  Ctx::Impl m;
  m.app = this;
  m.cfg = &cfg_;
  m.method = req.Method;
  FillTarget(m, req.Target);
  m.headers = req.Headers;
  m.peerIP = req.RemoteIP;
  m.tls = req.TLS;
  m.body = req.Body;
  Ctx c(&m);
  if (auto cl = c.Get("Content-Length"); !cl.empty()) m.contentLength = std::stoull(cl);
  std::string upgrade = base::ToLower(c.Get("Upgrade"));
  m.upgrade = upgrade == "websocket";
  TestResponse res;
  // Tests the real size of the body, not the declared one, and answers before any middleware runs.
  if (req.Body.size() > cfg_.BodyLimit) {
    res.Status = 413;
    res.Body = std::string(StatusText(413));
    res.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return res;
  }
  try {
    m.Run();
  } catch (...) {
    m.status = 500;
    m.resBody = std::string(StatusText(500));
    m.resHeaders = {{"Content-Type", "text/plain; charset=utf-8"}};
    m.resStream = nullptr;
  }
  if (m.parked) {
    // In memory there is no peer to go away: the answer is waited for.
    std::unique_lock g(m.parked->mu);
    // Blocks until Answer or End has run, so if the handler did not settle the request itself,
    // another thread must. The response is read only afterwards, as Answer fills it in m.
    m.parked->cv.wait(g, [&] { return m.parked->answered || m.parked->ended; });
  }
  res.Status = m.status;
  res.Headers = m.resHeaders;
  res.Body = m.resBody;
  // HEAD never runs the producer. For other methods, bytes written before an error stay in Body
  // and Broken is set.
  if (m.resStream && m.method != "HEAD") {
    base::StringWriter w;
    res.Broken = !m.resStream(w);
    res.Body = w.str();
  }
  // Comes after the stream so that the request's context is still live while the producer runs.
  m.Finish();
  return res;
}

}  // namespace murvo::web
