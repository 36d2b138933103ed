// fenwy-preview: serves one drive folder as a static site on the loopback
// address, for the drive's preview. Agents write into drives, so every lookup
// is made beneath the folder's real path (openat2 with RESOLVE_BENEATH): no
// "..", absolute link or link that climbs out can reach the person's other
// files. Only GET and HEAD of regular files, index.html or a listing for a
// folder; bounded request heads and idle times.
//
//   fenwy-preview PORT FOLDER
//
// It ends when its standard input ends: fenwy holds the other end, so the
// server never outlives it, however fenwy ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <string_view>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr int kIdleSeconds = 15;
constexpr int kMaxConnections = 256;
// A request head must arrive whole within this of when it was awaited, so
// that connections trickling partial heads cannot hold every slot.
int g_headMillis = 10000;

int g_root = -1;
std::atomic<int> g_open{0};

int open_beneath(std::string_view rel, int flags) {
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = ::syscall(SYS_openat2, g_root, path.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return static_cast<int>(fd);
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request path, percent-decoded and split into its parts; false when it
// holds a NUL, a bad escape or a ".." part.
bool folder_parts(std::string_view target, std::vector<std::string>& parts, bool& trailing_slash) {
  size_t q = target.find_first_of("?#");
  if (q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with('/')) return false;
  std::string decoded;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      decoded += target[i];
      continue;
    }
    if (i + 2 >= target.size() || hex(target[i + 1]) < 0 || hex(target[i + 2]) < 0) return false;
    decoded += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
    i += 2;
  }
  if (decoded.find('\0') != std::string::npos) return false;
  trailing_slash = decoded.ends_with('/');
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    std::string part = decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string_view content_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},  {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},    {".xml", "application/xml"},
      {".pdf", "application/pdf"},            {".wasm", "application/wasm"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".mp4", "video/mp4"},                  {".webm", "video/webm"},
  };
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [ext, type] : types)
    if (lower.ends_with(ext)) return type;
  return "application/octet-stream";
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string url_escape(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// What goes back for one request: its bytes, then, for a larger file, the
// file itself from `off` to `end`.
struct Reply {
  std::string bytes;
  int file = -1;
  off_t off = 0, end = 0;
  bool close = false;  // the connection ends once it is sent
};

Reply answer(int status, std::string_view reason, std::string_view type, std::string_view body, bool head, bool keep,
             std::string_view extra = {}) {
  Reply r;
  std::string& h = r.bytes;
  h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  h += "Content-Type: " + std::string(type) + "\r\n";
  h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  h += "X-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n";
  h += extra;
  h += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head) h += body;
  r.close = !keep;
  return r;
}

Reply not_found(bool head, bool keep) {
  return answer(404, "Not Found", "text/plain; charset=utf-8", "not found\n", head, keep);
}

Reply listing(int dir, const std::string& shown, bool head, bool keep) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (!d) {
    if (dup >= 0) ::close(dup);
    return not_found(head, keep);
  }
  std::vector<std::pair<std::string, bool>> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    bool folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    names.emplace_back(std::string(n), folder);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string title = html_escape("Directory listing for /" + shown);
  std::string body = "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body>\n<h1>" +
                     title + "</h1>\n<hr>\n<ul>\n";
  for (const auto& [n, folder] : names) {
    std::string link = url_escape(n) + (folder ? "/" : "");
    body += "<li><a href=\"" + link + "\">" + html_escape(n) + (folder ? "/" : "") + "</a></li>\n";
  }
  body += "</ul>\n<hr>\n</body>\n</html>\n";
  return answer(200, "OK", "text/html; charset=utf-8", body, head, keep);
}

// Files up to this size are read into the reply and leave with its head in
// one send: one segment on the wire and one wake-up of the reader, where a
// head sent apart from its body costs two of each.
constexpr off_t kInlineFile = 64 * 1024;

// `file` is the reply's to close when it keeps it for sending.
Reply file_reply(int& file, const struct stat& st, std::string_view name, bool head, bool keep) {
  auto head_of = [&](off_t size) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type(name)) +
           "\r\nContent-Length: " + std::to_string(size) +
           "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n" +
           (keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
  };
  Reply r;
  r.close = !keep;
  if (head) {
    r.bytes = head_of(st.st_size);
    return r;
  }
  if (st.st_size <= kInlineFile) {
    std::string body(static_cast<size_t>(st.st_size), '\0');
    off_t got = 0;
    while (got < st.st_size) {
      ssize_t n = ::pread(file, body.data() + got, static_cast<size_t>(st.st_size - got), got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.bytes.clear();
        r.close = true;  // nothing sent yet; the connection just ends
        return r;
      }
      if (n == 0) break;  // shrunk since fstat: send what is there, and say so
      got += n;
    }
    r.bytes = head_of(got);
    r.bytes.append(body.data(), static_cast<size_t>(got));
    return r;
  }
  r.bytes = head_of(st.st_size);
  r.file = file;
  r.end = st.st_size;
  file = -1;
  return r;
}

Reply serve(std::string_view method, std::string_view target, bool keep) {
  bool head = method == "HEAD";
  if (method != "GET" && !head)
    return answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "only GET and HEAD\n", false, false,
                  "Allow: GET, HEAD\r\n");
  std::vector<std::string> parts;
  bool slash = false;
  if (!folder_parts(target, parts, slash)) return not_found(head, keep);
  std::string rel = join(parts);
  // O_NONBLOCK: a planted FIFO must not hold the connection.
  int f = open_beneath(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (f < 0) return not_found(head, keep);
  struct stat st{};
  Reply r;
  if (::fstat(f, &st) != 0) {
    r = not_found(head, keep);
  } else if (S_ISDIR(st.st_mode)) {
    if (!slash && !parts.empty()) {
      std::string loc = "/";
      for (const auto& p : parts) loc += url_escape(p) + "/";
      r = answer(301, "Moved Permanently", "text/plain; charset=utf-8", "", head, keep, "Location: " + loc + "\r\n");
    } else {
      int index = open_beneath(rel.empty() ? "index.html" : rel + "/index.html", O_RDONLY | O_NONBLOCK | O_NOCTTY);
      struct stat ist{};
      if (index >= 0 && ::fstat(index, &ist) == 0 && S_ISREG(ist.st_mode))
        r = file_reply(index, ist, "index.html", head, keep);
      else
        r = listing(f, rel.empty() ? "" : rel + "/", head, keep);
      if (index >= 0) ::close(index);
    }
  } else if (S_ISREG(st.st_mode)) {
    r = file_reply(f, st, parts.empty() ? "" : parts.back(), head, keep);
  } else {
    r = not_found(head, keep);
  }
  if (f >= 0) ::close(f);
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The reply to one whole request head (without its blank line).
Reply respond(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1)
    return answer(400, "Bad Request", "text/plain; charset=utf-8", "", false, false);
  std::string_view method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1), version = line.substr(s2 + 1);
  bool keep = version == "HTTP/1.1";
  bool body = false;
  for (size_t at = eol; at != std::string_view::npos && at < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    std::string h = lower(head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2));
    if (h.starts_with("connection:")) {
      if (h.find("close") != std::string::npos) keep = false;
      if (h.find("keep-alive") != std::string::npos && version == "HTTP/1.0") keep = true;
    }
    if (h.starts_with("content-length:") || h.starts_with("transfer-encoding:")) body = true;
    at = next;
  }
  // Requests with a body are not ours to read; answer and close.
  if (body) keep = false;
  return serve(method, target, keep);
}

// Connections are shared out over a few event threads, each with its own
// epoll set: a thread woken once serves every connection that is ready, so a
// busy machine pays far fewer wake-ups than with a thread per connection. A
// connection belongs to one thread and is touched by no other once that
// thread has taken it, so it needs no lock. One thread accepts and hands each
// new connection to the event thread that holds the fewest: left to take
// them from a shared listener, the first thread awake takes a burst of them
// and the others idle. File reads stay blocking: the files are small and
// local, and a drive's preview has one viewer.
using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  size_t slot = 0;  // its place in its thread's list
  std::string in;
  Reply out;
  size_t sent = 0;
  bool writing = false;  // waiting for room to send (EPOLLOUT) rather than for a head
  Clock::time_point deadline;
};

enum class Sent { Done, Pending, Failed };

class EventThread {
 public:
  EventThread() = default;

  bool Open() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the hand-over of new connections
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) == 0;
  }

  // The connections this thread holds or has been handed, for the acceptor.
  int Held() const { return held_.load(std::memory_order_relaxed); }

  // Called by the acceptor: the connection is this thread's from now on.
  void Give(int fd) {
    held_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(inbox_mu_);
      inbox_.push_back(fd);
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void Run() {
    epoll_event evs[64];
    while (true) {
      int timeout = -1;
      if (!conns_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check_ - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      int n = ::epoll_wait(ep_, evs, 64, timeout);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        if (!evs[i].data.ptr) {
          TakeHanded();
        } else {
          Handle(static_cast<Conn*>(evs[i].data.ptr));
        }
      }
      if (!conns_.empty() && Clock::now() >= next_check_) Sweep();
    }
  }

 private:
  void TakeHanded() {
    uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<int> fds;
    {
      std::lock_guard lock(inbox_mu_);
      fds.swap(inbox_);
    }
    for (int fd : fds) Adopt(fd);
  }

  void Adopt(int fd) {
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->slot = conns_.size();
    Await(*c);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      Release(fd);
      return;
    }
    conns_.push_back(std::move(c));
  }

  void Release(int fd) {
    ::close(fd);
    held_.fetch_sub(1, std::memory_order_relaxed);
    --g_open;
  }

  // The connection's next deadline: a head must arrive whole within the
  // head time of when it is awaited; a send must make progress within the
  // idle time.
  void Await(Conn& c) { SetDeadline(c, std::chrono::milliseconds(std::min(g_headMillis, kIdleSeconds * 1000))); }
  void SetDeadline(Conn& c, std::chrono::milliseconds within) {
    c.deadline = Clock::now() + within;
    if (conns_.empty() || c.deadline < next_check_) next_check_ = c.deadline;
  }

  void Handle(Conn* c) {
    if (c->writing) {
      Sent s = Flush(*c);
      if (s == Sent::Pending) return;
      if (s == Sent::Failed || !Finished(*c)) return Drop(c);
      if (!Want(*c, EPOLLIN)) return Drop(c);
      if (!Process(*c)) Drop(c);
      return;
    }
    char chunk[8192];
    ssize_t n;
    do n = ::recv(c->fd, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return Drop(c);
    c->in.append(chunk, static_cast<size_t>(n));
    if (!Process(*c)) Drop(c);
  }

  // Answers every whole head in the buffer; false when the connection is to
  // end.
  bool Process(Conn& c) {
    while (!c.writing) {
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.in.size() <= kMaxHead) return true;
        end = c.in.size();
      }
      if (end > kMaxHead) {
        c.out = answer(431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "", false, false);
        c.in.clear();
      } else {
        c.out = respond(std::string_view(c.in).substr(0, end));
        c.in.erase(0, end + 4);
      }
      c.sent = 0;
      Sent s = Flush(c);
      if (s == Sent::Failed) return false;
      if (s == Sent::Pending) {
        c.writing = true;
        SetDeadline(c, std::chrono::seconds(kIdleSeconds));
        return Want(c, EPOLLOUT);
      }
      if (!Finished(c)) return false;
    }
    return true;
  }

  // After a reply has gone out whole: false when the connection ends here.
  bool Finished(Conn& c) {
    c.writing = false;
    if (c.out.close) return false;
    c.out = Reply{};
    Await(c);
    return true;
  }

  bool Want(Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    return ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev) == 0;
  }

  Sent Flush(Conn& c) {
    Reply& r = c.out;
    bool progress = false;
    while (c.sent < r.bytes.size()) {
      // The head of a larger file waits in the socket for its first part.
      ssize_t n = ::send(c.fd, r.bytes.data() + c.sent, r.bytes.size() - c.sent, MSG_NOSIGNAL | (r.file >= 0 ? MSG_MORE : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Pending(c, progress);
      if (n <= 0) return Sent::Failed;
      c.sent += static_cast<size_t>(n);
      progress = true;
    }
    while (r.file >= 0 && r.off < r.end) {
      ssize_t n = ::sendfile(c.fd, r.file, &r.off, static_cast<size_t>(r.end - r.off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Pending(c, progress);
      if (n <= 0) return Sent::Failed;  // the file shrank: the length sent no longer holds
      progress = true;
    }
    if (r.file >= 0) {
      ::close(r.file);
      r.file = -1;
    }
    return Sent::Done;
  }

  Sent Pending(Conn& c, bool progress) {
    if (progress && c.writing) SetDeadline(c, std::chrono::seconds(kIdleSeconds));
    return Sent::Pending;
  }

  void Drop(Conn* c) {
    if (c->out.file >= 0) ::close(c->out.file);
    Release(c->fd);  // closing also takes it out of the epoll set
    size_t at = c->slot;
    if (at + 1 != conns_.size()) {
      conns_[at] = std::move(conns_.back());
      conns_[at]->slot = at;
    }
    conns_.pop_back();
  }

  void Sweep() {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (size_t i = 0; i < conns_.size();) {
      Conn* c = conns_[i].get();
      if (c->deadline <= now) {
        Drop(c);  // the last one moves into slot i
        continue;
      }
      next = std::min(next, c->deadline);
      ++i;
    }
    next_check_ = next;
  }

  int ep_ = -1;
  int wake_ = -1;
  std::atomic<int> held_{0};
  std::mutex inbox_mu_;
  std::vector<int> inbox_;
  std::vector<std::unique_ptr<Conn>> conns_;
  Clock::time_point next_check_ = Clock::time_point::max();
};

// An event thread for each processor this process may use, up to 16: with
// fewer, a machine busy with other work gives the preview fewer turns on the
// processors than the page's parallel requests could use.
unsigned event_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(n, 1, 16));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fenwy-preview PORT FOLDER\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* ms = std::getenv("FENWY_PREVIEW_HEAD_MS"); ms && std::atoi(ms) > 0) g_headMillis = std::atoi(ms);
  char* end = nullptr;
  long port = std::strtol(argv[1], &end, 10);
  if (!end || *end || port < 1 || port > 65535) {
    std::fprintf(stderr, "fenwy-preview: bad port %s\n", argv[1]);
    return 2;
  }
  char real[PATH_MAX];
  if (!::realpath(argv[2], real)) {
    std::fprintf(stderr, "fenwy-preview: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  g_root = ::open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_root < 0) {
    std::fprintf(stderr, "fenwy-preview: %s: %s\n", real, std::strerror(errno));
    return 1;
  }
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  (void)::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 128) != 0) {
    std::fprintf(stderr, "fenwy-preview: cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
    return 1;
  }
  // The lifeline: standard input is a pipe from fenwy; its end is fenwy's end.
  std::thread([] {
    char c;
    while (true) {
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
    }
  }).detach();
  std::vector<std::unique_ptr<EventThread>> loops;
  for (unsigned i = 0; i < event_threads(); ++i) {
    loops.push_back(std::make_unique<EventThread>());
    if (!loops.back()->Open()) {
      std::fprintf(stderr, "fenwy-preview: cannot make an event loop: %s\n", std::strerror(errno));
      return 1;
    }
  }
  for (auto& l : loops)
    std::thread([t = l.get()] {
      t->Run();
      // Only a broken epoll set ends a loop; its connections would hang.
      std::fprintf(stderr, "fenwy-preview: event loop failed: %s\n", std::strerror(errno));
      ::_exit(1);
    }).detach();
  while (true) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
      continue;
    }
    if (g_open.fetch_add(1) >= kMaxConnections) {
      --g_open;
      ::close(fd);
      continue;
    }
    int yes = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    EventThread* least = loops.front().get();
    for (auto& l : loops)
      if (l->Held() < least->Held()) least = l.get();
    least->Give(fd);
  }
}
