// Sessions, the relay to the computer's browser, and the interception that
// puts every request of the browser through the URL guard.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include <fmt/format.h>

#include "internal/browser/browser.hpp"
#include "internal/browser/devtools.hpp"
#include "internal/browser/guard.hpp"
#include "internal/browser/session.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::browser {

using nlohmann::json;

base::Result<ChromeLine> parseChromeLine(std::string_view output) {
  auto trimmed = base::TrimSpace(output);
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = base::TrimSpace(rest.substr(0, nl));
    // When no newline is left, rest becomes empty and ends the loop, so a last line without a
    // terminator is still examined.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() != 2 || !fields[1].starts_with("ws://")) continue;
    // Fewer than nine digits keeps the value at 99999999 or below, so std::stoi below can't throw
    // for being out of range.
    bool digits = !fields[0].empty() && fields[0].size() < 9;
    for (char c : fields[0]) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits) continue;
    return ChromeLine{std::stoi(std::string(fields[0])), std::string(fields[1])};
  }
  return base::Failf("the Computer's browser did not report a debugging port: {}", base::Quote(trimmed));
}

base::Result<std::string> rewriteHost(const std::string& wsURL, const std::string& addr) {
  auto parts = SplitURL(wsURL);
  if (!parts || base::ToLower(parts->Scheme) != "ws" || parts->Host.empty()) {
    base::Error cause = parts ? base::Errorf("not a ws address") : parts.error();
    return base::Fail(base::Wrap(cause, "the Computer's browser reported an unusable address {}", base::Quote(wsURL)));
  }
  return "ws://" + addr + parts->Rest;
}

// ---- attachment ----

attachment::~attachment() { close(); }

// The order matters: the listener goes first so that no new client is admitted, then the open
// connections are closed to wake their relay threads, and only then are the threads joined. A
// later call finds -1 and empty lists, so the destructor may run it again after an explicit close.
void attachment::close() {
  int fd = listener.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  std::vector<std::shared_ptr<relayed>> open;
  {
    std::lock_guard g(mu);
    // The list is taken out under the lock and closed outside it, so mu is not held while sockets
    // and streams shut down.
    open.swap(conns);
  }
  for (auto& r : open) r->close();
  // The acceptor is joined before relays is collected, since it is the thread that adds to relays;
  // the other order could leave a relay thread unjoined.
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> done;
  {
    std::lock_guard g(mu);
    done.swap(relays);
  }
  for (auto& t : done) t.join();
}

void relayed::close() {
  // Both the relay thread and attachment::close may get here. The exchange hands the descriptor to
  // one of them alone, so it is closed once and a reused number is not closed by mistake.
  int fd = sock.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  if (stream) (void)stream->Close();
}

// Runs on the acceptor thread until close() sets the listener to -1 or accept fails with something
// other than EINTR. Each accepted client gets its own dialled stream to the computer's port and
// its own relay thread; a failed dial drops that client and the loop goes on.
void attachment::serve(fleet::SessionPtr computer, int port, logger::LoggerPtr log) {
  for (;;) {
    int lfd = listener.load();
    if (lfd < 0) return;
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The background context is used because clients may connect long after the context given to
    // attachTo has run out.
    auto stream = computer->DialPort(base::Background(), port);
    if (!stream) {
      if (log) log->Warn("could not reach the browser inside the Computer", {{"error", stream.error()}});
      ::close(fd);
      continue;
    }
    auto r = std::make_shared<relayed>();
    r->sock = fd;
    r->stream = std::move(*stream);
    std::lock_guard g(mu);
    // Checked under mu to pair with close(), which clears listener before it takes conns. Either
    // this sees -1 and drops the connection, or the entry is in conns before close() swaps the
    // list out and so gets closed there.
    if (listener.load() < 0) {
      r->close();
      return;
    }
    conns.push_back(r);
    // The lambdas hold r by shared_ptr, so the socket and stream outlive whichever of conns and
    // the two threads lets go first.
    relays.emplace_back([r] {
      // Towards the computer on a thread of its own; towards the client here.
      std::thread up([r] {
        char buf[65536];
        for (;;) {
          int fd = r->sock.load();
          if (fd < 0) break;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (!r->stream->Write(std::string_view(buf, static_cast<size_t>(n)))) break;
        }
        (void)r->stream->Close();
      });
      char buf[65536];
      for (;;) {
        auto n = r->stream->Read(std::span<char>(buf, sizeof buf));
        if (!n || *n == 0) break;
        int fd = r->sock.load();
        if (fd < 0) break;
        size_t off = 0;
        bool ok = true;
        while (off < *n) {
          // A send may take only part of the data, hence the loop over off. MSG_NOSIGNAL turns a
          // vanished client into an error return instead of a SIGPIPE that would end the process.
          ssize_t w = ::send(fd, buf + off, *n - off, MSG_NOSIGNAL);
          if (w <= 0) {
            ok = false;
            break;
          }
          off += static_cast<size_t>(w);
        }
        if (!ok) break;
      }
      int fd = r->sock.load();
      // Shutting the socket down wakes the other thread if it is blocked in recv, so the join can
      // finish. The descriptor itself is released by r->close() only after the join.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      up.join();
      r->close();
    });
  }
}

// Runs the browser launcher on the computer, reads the port from its output and opens a local
// listener whose connections are relayed to that port. The returned attachment owns the listener
// and its threads, and its url is the one to dial.
base::Result<std::unique_ptr<attachment>> attachTo(const base::Context& ctx, fleet::SessionPtr computer,
                                                   const std::string& agentID, logger::LoggerPtr log) {
  auto out = computer->Exec(ctx, {"murvo-chrome", agentID.empty() ? "default" : agentID});
  if (!out.ok()) {
    return base::Fail(base::Wrapf(out.Err.error(), "could not start the browser on the Computer: {}: {}",
                                  out.Err.error().What(), base::TrimSpace(out.Output)));
  }
  auto line = parseChromeLine(out.Output);
  if (!line) return base::Fail(line.error());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is still zero, so bind lets the kernel choose a free one on the loopback
  // interface, and getsockname reads the choice back into sa.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // The message is built before ::close, which could overwrite errno.
    auto err = base::Errorf("{}", std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return base::Fail(base::Wrap(err, "could not open a local port for the Computer's browser"));
  }
  auto a = std::make_unique<attachment>();
  // The listener must be stored before the acceptor starts, as serve() returns at once when it
  // finds -1.
  a->listener = fd;
  a->port = ntohs(sa.sin_port);
  // The thread keeps a plain pointer to the attachment. That holds because the object stays at its
  // heap address when the unique_ptr moves, and its destructor joins the thread.
  a->acceptor = std::thread([a = a.get(), computer, port = line->Port, log] { a->serve(computer, port, log); });
  auto url = rewriteHost(line->URL, fmt::format("127.0.0.1:{}", a->port));
  if (!url) {
    a->close();
    return base::Fail(url.error());
  }
  a->url = *url;
  return a;
}

// ---- Session ----

Session::~Session() { close(); }

// Takes mu, so it waits for an action in progress. The guard thread is joined before the
// connection is closed because guardLoop posts its verdicts on conn, and the relay under the
// connection goes last. conn and att may still be null when onComputer fails early.
void Session::close() {
  std::lock_guard g(mu);
  {
    // This lock ends with the inner block: guardLoop needs guard_mu to wake and see stopping, so
    // joining while holding it would deadlock.
    std::lock_guard q(guard_mu);
    stopping = true;
    guard_cv.notify_all();
  }
  if (guard_thread.joinable()) guard_thread.join();
  if (conn) conn->Close();
  if (att) att->close();
}

// Handles the connection's events under guard_mu alone and not mu, so an action that holds mu
// while it waits for the browser does not block them. Paused requests are only queued here;
// guardLoop judges them on its own thread.
void Session::onEvent(const std::string& method, const json& params, const std::string& sess) {
  if (method == "Fetch.requestPaused") {
    std::lock_guard q(guard_mu);
    checks.push_back({sess, params.value("requestId", std::string()),
                      params.contains("request") ? params["request"].value("url", std::string()) : std::string()});
    guard_cv.notify_all();
    return;
  }
  if (method == "Target.attachedToTarget") {
    std::string child = params.value("sessionId", std::string());
    const json info = params.value("targetInfo", json::object());
    std::string type = info.value("type", std::string());
    // Interception first; the target starts only after these commands, as
    // the browser handles a session's commands in order.
    conn->Post("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}},
               child);
    // Pages and frames can open targets of their own, so auto-attach is set on their session too;
    // those children then arrive here paused and get interception in the same way.
    if (type == "page" || type == "iframe") {
      conn->Post("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                 child);
    }
    conn->Post("Runtime.runIfWaitingForDebugger", json::object(), child);
    // A page is recorded only after the commands above have been posted, so a session obtained
    // from waitPage already has its interception requested.
    if (type == "page") {
      std::lock_guard q(guard_mu);
      pages[info.value("targetId", std::string())] = child;
      guard_cv.notify_all();
    }
    return;
  }
  if (method == "Target.detachedFromTarget") {
    std::lock_guard q(guard_mu);
    // The event names the session while pages is keyed by target id, so the entry is found by its
    // value.
    std::erase_if(pages, [&](const auto& kv) { return kv.second == params.value("sessionId", std::string()); });
  }
}

// Takes queued requests in order of arrival and answers each with continue or fail. The lock
// covers only the queue, so events can still be added while an address is checked. Once stopping
// is set the loop leaves, even with requests queued.
void Session::guardLoop() {
  for (;;) {
    pausedRequest r;
    {
      std::unique_lock q(guard_mu);
      guard_cv.wait(q, [&] { return stopping || !checks.empty(); });
      if (stopping) return;
      r = std::move(checks.front());
      checks.pop_front();
    }
    // An address without a colon is taken whole as its scheme, and a missing one gives an empty
    // scheme; neither of an empty scheme nor an unknown one is let through.
    std::string scheme = base::ToLower(r.url.substr(0, r.url.find(':')));
    bool allowed;
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
      // A websocket address is judged as the http address of the same place.
      allowed = CheckURL(scheme.starts_with("ws") ? "http" + r.url.substr(2) : r.url).has_value();
    } else {
      // Addresses that name no network place (data, blob, about) stay
      // inside the browser; every other scheme is refused.
      allowed = scheme == "data" || scheme == "blob" || scheme == "about";
    }
    if (allowed) {
      conn->Post("Fetch.continueRequest", {{"requestId", r.id}}, r.session);
    } else {
      // The query and fragment are cut off before logging, so values carried there stay out of the
      // log.
      if (log) log->Info("agent's browser request refused", {{"url", r.url.substr(0, r.url.find_first_of("?#"))}});
      conn->Post("Fetch.failRequest", {{"requestId", r.id}, {"errorReason", "BlockedByClient"}}, r.session);
    }
  }
}

std::string Session::waitPage(const std::string& targetID, std::chrono::milliseconds wait) {
  std::unique_lock q(guard_mu);
  // onEvent signals the same condition variable for queued requests as well, hence the predicate.
  // The lookup is repeated afterwards because the wait may also end by timing out.
  guard_cv.wait_for(q, wait, [&] { return pages.count(targetID) > 0; });
  auto it = pages.find(targetID);
  return it == pages.end() ? "" : it->second;
}

// Builds a session with one tab ready for use: attach, dial, start the guard, turn on auto-attach,
// then find or create a page. The launch, the dial and the calls share one 60-second limit, while
// the waits for a page have their own.
base::Result<std::shared_ptr<Session>> onComputer(fleet::SessionPtr computer, const std::string& agentID,
                                                  logger::LoggerPtr log) {
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto att = attachTo(ctx.ctx, computer, agentID, log);
  if (!att) return base::Fail(att.error());
  auto s = std::make_shared<Session>();
  s->log = log;
  s->att = std::move(*att);
  auto fail = [&](const base::Error& e) {
    s->close();
    return base::Fail(base::Wrap(e, "could not reach the browser on the Computer"));
  };
  // The callback and the guard thread use a plain pointer. A shared_ptr held by them would keep
  // the session alive from within itself, and its destructor would not run.
  Session* raw = s.get();
  auto conn = devtools::Conn::Dial(ctx.ctx, s->att->url, [raw](const std::string& m, const json& p,
                                                               const std::string& sess) { raw->onEvent(m, p, sess); });
  if (!conn) return fail(conn.error());
  s->conn = *conn;
  // The guard starts once conn is set, which it posts on, and before auto-attach, since from then
  // on the browser's intercepted requests wait for its answer.
  s->guard_thread = std::thread([raw] { raw->guardLoop(); });
  if (auto r = s->conn->Call(ctx.ctx, "Target.setAutoAttach",
                             {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
      !r) {
    return fail(r.error());
  }
  auto targets = s->conn->Call(ctx.ctx, "Target.getTargets");
  if (!targets) return fail(targets.error());
  std::string first;
  for (const auto& t : targets->value("targetInfos", json::array())) {
    if (t.value("type", "") == "page") {
      first = t.value("targetId", "");
      break;
    }
  }
  // A browser with no page open gets a blank one; its creation leads to the same attach event that
  // waitPage looks for.
  if (first.empty()) {
    auto made = s->conn->Call(ctx.ctx, "Target.createTarget", {{"url", "about:blank"}});
    if (!made) return fail(made.error());
    first = made->value("targetId", "");
  }
  std::string sess = s->waitPage(first, std::chrono::seconds(3));
  if (sess.empty()) {
    // A page that was open before auto-attaching is attached by hand.
    auto a = s->conn->Call(ctx.ctx, "Target.attachToTarget", {{"targetId", first}, {"flatten", true}});
    if (!a) return fail(a.error());
    sess = s->waitPage(first, std::chrono::seconds(5));
    if (sess.empty()) return fail(base::Errorf("the first tab did not attach"));
  }
  if (auto r = s->conn->Call(ctx.ctx, "Page.enable", json::object(), sess); !r) return fail(r.error());
  s->tabs["tab-1"] = tab{"tab-1", first, sess};
  s->active = "tab-1";
  return s;
}

}  // namespace murvo::browser
