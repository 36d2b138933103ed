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
#include <poll.h>
#include <signal.h>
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

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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

bool answer(int fd, int status, std::string_view reason, std::string_view type, std::string_view body, bool head,
            bool keep, std::string_view extra = {}) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  h += "Content-Type: " + std::string(type) + "\r\n";
  h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  h += "X-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n";
  h += extra;
  h += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head) h += body;
  return send_all(fd, h);
}

bool not_found(int fd, bool head, bool keep) {
  return answer(fd, 404, "Not Found", "text/plain; charset=utf-8", "not found\n", head, keep);
}

bool listing(int fd, int dir, const std::string& shown, bool head, bool keep) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (!d) {
    if (dup >= 0) ::close(dup);
    return not_found(fd, head, keep);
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
  return answer(fd, 200, "OK", "text/html; charset=utf-8", body, head, keep);
}

// Files up to this size go out with their head in one send: one segment on
// the wire and one wake-up of the reader, where a head sent apart from its
// body costs two of each.
constexpr off_t kInlineFile = 64 * 1024;

bool send_file(int fd, int file, const struct stat& st, std::string_view name, bool head, bool keep) {
  auto head_of = [&](off_t size) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type(name)) +
           "\r\nContent-Length: " + std::to_string(size) +
           "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n" +
           (keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
  };
  if (head) return send_all(fd, head_of(st.st_size));
  if (st.st_size <= kInlineFile) {
    char body[kInlineFile];
    off_t got = 0;
    while (got < st.st_size) {
      ssize_t n = ::pread(file, body + got, static_cast<size_t>(st.st_size - got), got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;  // shrunk since fstat: send what is there, and say so
      got += n;
    }
    std::string out = head_of(got);
    out.append(body, static_cast<size_t>(got));
    return send_all(fd, out);
  }
  // Larger files: the head waits in the socket (MSG_MORE) and leaves with the
  // first part of the body.
  std::string h = head_of(st.st_size);
  std::string_view rest = h;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  off_t off = 0;
  while (off < st.st_size) {
    ssize_t n = ::sendfile(fd, file, &off, static_cast<size_t>(st.st_size - off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

// One request; false when the connection is to end.
bool serve(int fd, std::string_view method, std::string_view target, bool keep) {
  bool head = method == "HEAD";
  if (method != "GET" && !head)
    return answer(fd, 405, "Method Not Allowed", "text/plain; charset=utf-8", "only GET and HEAD\n", false, false,
                  "Allow: GET, HEAD\r\n") && false;
  std::vector<std::string> parts;
  bool slash = false;
  if (!folder_parts(target, parts, slash)) return not_found(fd, head, keep) && keep;
  std::string rel = join(parts);
  // O_NONBLOCK: a planted FIFO must not hold the connection.
  int f = open_beneath(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (f < 0) return not_found(fd, head, keep) && keep;
  struct stat st{};
  bool ok = true;
  if (::fstat(f, &st) != 0) {
    ok = not_found(fd, head, keep);
  } else if (S_ISDIR(st.st_mode)) {
    if (!slash && !parts.empty()) {
      std::string loc = "/";
      for (const auto& p : parts) loc += url_escape(p) + "/";
      ok = answer(fd, 301, "Moved Permanently", "text/plain; charset=utf-8", "", head, keep, "Location: " + loc + "\r\n");
    } else {
      int index = open_beneath(rel.empty() ? "index.html" : rel + "/index.html", O_RDONLY | O_NONBLOCK | O_NOCTTY);
      struct stat ist{};
      if (index >= 0 && ::fstat(index, &ist) == 0 && S_ISREG(ist.st_mode))
        ok = send_file(fd, index, ist, "index.html", head, keep);
      else
        ok = listing(fd, f, rel.empty() ? "" : rel + "/", head, keep);
      if (index >= 0) ::close(index);
    }
  } else if (S_ISREG(st.st_mode)) {
    ok = send_file(fd, f, st, parts.empty() ? "" : parts.back(), head, keep);
  } else {
    ok = not_found(fd, head, keep);
  }
  ::close(f);
  return ok && keep;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void connection(int fd) {
  timeval tv{kIdleSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The first read of a head blocks at most as long as the whole head may
  // take; only a head that comes in parts pays for a poll per part.
  int wait_ms = std::min(g_headMillis, kIdleSeconds * 1000);
  timeval rtv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[8192];
  while (true) {
    size_t end;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_headMillis);
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        (void)answer(fd, 431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "", false, false);
        return;
      }
      if (!buf.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (end > kMaxHead) {
      (void)answer(fd, 431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "", false, false);
      return;
    }
    std::string_view head(buf.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) {
      (void)answer(fd, 400, "Bad Request", "text/plain; charset=utf-8", "", false, false);
      return;
    }
    std::string_view method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1),
                     version = line.substr(s2 + 1);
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
    if (!serve(fd, method, target, keep)) return;
    buf.erase(0, end + 4);
  }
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
  while (true) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
      continue;
    }
    if (g_open.load() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    ++g_open;
    try {
      std::thread([fd] {
        connection(fd);
        ::close(fd);
        --g_open;
      }).detach();
    } catch (...) {
      ::close(fd);
      --g_open;
    }
  }
}
