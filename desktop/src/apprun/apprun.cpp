/*
 * Runs a folder's web app in a podman container and keeps its state for the desktop window. A
 * start checks the plan, picks a host port, replaces a leftover container of the same name and
 * registers the run; detached threads then read its logs and watch it. They share the run table
 * under one mutex and drop out when they find their run no longer listed. Named volumes keep
 * installed packages between runs, and a stamps file tells the clean-up which have gone stale. At
 * start-up, hold_starts must come before startup_cleanup, which releases the waiting starts when
 * it ends.
 */
#include "desktop/src/apprun/apprun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/src/lib/applog.hpp"
#include "desktop/src/lib/toolpath.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

#include "desktop/src/lib/build_values.inc"

namespace fenwy::apprun {

namespace base = murvo::base;
namespace proc = murvo::proc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lies outside /workspace, so the virtual environment goes into its own volume and not into the
// user's folder.
constexpr std::string_view kVenv = "/opt/venv";

// A download cache that belongs to a kind of app and not to one folder: run_arguments mounts it
// into the runs of that kind, and prune weighs these caches together.
struct SharedCache {
  std::string_view volume;
  Kind kind;
  std::string_view mount;
};
constexpr SharedCache kSharedCaches[] = {
    {"murvo-cache-npm", Kind::NodeWeb, "/root/.npm"},
    {"murvo-cache-pip", Kind::PythonWeb, "/root/.cache/pip"},
    {"murvo-cache-gomod", Kind::GoWeb, "/go/pkg/mod"},
    {"murvo-cache-gobuild", Kind::GoWeb, "/root/.cache/go-build"},
};

// The app images by kind; build.sh tags its images under these references.
constexpr std::pair<Kind, std::string_view> kImages[] = {
    {Kind::NodeWeb, "library/node:22-bookworm-slim"},
    {Kind::PythonWeb, "library/python:3.12-slim"},
    {Kind::GoWeb, "library/golang:1.23-bookworm"},
};

// A system clock set before 1970 gives 0 here; the plain cast would wrap to a huge time.
uint64_t system_unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(base::ToValidUTF8(s))); }

// A podman run whose output is not looked at; true when it exited with 0
// (within the limit, when one is given).
bool podman_status(const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  auto r = podman(args, limit);
  return r && r->code == 0;
}

// Nothing is escaped: podman splits this text at commas, so a comma in source or target would
// start a new option. start turns such folders away through unmountable first.
std::string mount_of(std::string_view type, std::string_view source, std::string_view target) {
  return "type=" + std::string(type) + ",source=" + std::string(source) + ",target=" + std::string(target);
}

}  // namespace

// The state behind an AppRuns. Copies of the object share it, and the detached threads hold it
// too, so it lives until the last of them ends. None of its mutexes is recursive: code that holds
// mu must let go before it calls info, current or stop.
struct AppRuns::Shared {
  struct AppRun {
    std::string name, label;
    Status status = Status::Starting;
    std::optional<std::string> error;
    std::deque<std::string> logs;
    // A start that replaces a failed run still in the table takes the next number, 1 becoming 2,
    // so threads left from the failed run find a mismatch and stop writing to the entry.
    uint64_t generation = 0;
    uint16_t port = 0;
  };
  std::string cache;
  // Its application's name on the containers it makes (kOwnerLabel), and
  // when it was made: the start-up sweep takes nothing made after that.
  std::string owner;
  std::chrono::system_clock::time_point started;
  Clock clock;
  mutable std::mutex mu;  // runs
  std::map<std::string, AppRun> runs;
  // One start of a folder at a time (a double click must not make two).
  std::mutex starts_mu;
  // Weak, so a folder's mutex lives just as long as some start holds it; a later start clears out
  // the expired entries.
  std::map<std::string, std::weak_ptr<std::mutex>> starts;
  // Every read-change-write of the stamps file.
  std::mutex file_mu;
  // Starts wait for the start-up clean-up, so its sweep never meets them.
  std::mutex startup_mu;
  // Signalled once startup_pending is false again; both belong to startup_mu.
  std::condition_variable startup_cv;
  bool startup_pending = false;
};

std::string_view status_name(Status s) {
  switch (s) {
    case Status::Starting: return "starting";
    case Status::Ready: return "ready";
    default: return "failed";
  }
}

// The error key is present even without an error, as null, whereas logs is left out unless the
// caller asked for them.
json RunInfo::to_json() const {
  json j = json::object();
  j["path"] = path;
  j["status"] = status_name(status);
  j["port"] = port;
  j["label"] = label;
  j["error"] = error ? json(*error) : json(nullptr);
  if (logs) j["logs"] = *logs;
  return j;
}

// Gives an empty string for a kind without an image; start refuses those kinds before it gets
// here.
std::string image_for(Kind k) {
  for (const auto& [kind, image] : kImages)
    if (kind == k) return std::string(FENWY_APP_IMAGE_HOST) + "/" + std::string(image);
  return "";
}

// SipHash with one round for each 8-byte word and three at the end. Container and volume names and
// the owner label are built from the result, so a changed bit here would cut the application off
// from what it made earlier.
uint64_t siphash13(std::string_view data) {
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;  // the key is all zero
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    // The word is put together byte by byte, lowest byte first, so the hash is the same whatever
    // the byte order of the machine.
    uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + b];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word holds the 0 to 7 bytes left over, with the length modulo 256 in its top byte.
  // For "abc" it is 0x0300000000636261.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t b = 0; i + b < n; ++b) last |= static_cast<uint64_t>(p[i + b]) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The same folder text gives the same name after a restart, which is how start and clear_cache
// find a container or volume again. It hashes the exact bytes, so "/a" and "/a/" are two folders.
// The added 0xff byte cannot occur in valid UTF-8, so it marks the end of the path.
std::string container_name(std::string_view folder) {
  std::string data(folder);
  data.push_back('\xff');
  return fmt::format("murvo-run-{:016x}", siphash13(data));
}

// Puts each word in single quotes, where the shell expands nothing. A quote inside a word closes
// the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string sh_join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += '\'';
    for (char c : words[i]) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

// Builds the one line that sh runs in the container. Installing with npm ci and running npm start
// gives: echo '$ npm ci' && 'npm' 'ci' && echo '$ npm start' && exec 'npm' 'start'. Since the
// steps are joined with &&, a failed install ends the container with its own exit code and the app
// is not started.
std::string start_script(const RunPlan& plan) {
  // Text for the log, not for running: it is placed between single quotes, so the quotes in it
  // have to go.
  auto echo_text = [](const std::vector<std::string>& w) {
    std::string s = sh_join(w);
    s.erase(std::remove(s.begin(), s.end(), '\''), s.end());
    return s;
  };
  std::vector<std::string> parts;
  if (plan.kind == Kind::PythonWeb)
    parts.push_back(fmt::format("{{ [ -x {0}/bin/python ] || python -m venv {0}; }}", kVenv));
  if (!plan.command.empty() && (plan.command[0] == "pnpm" || plan.command[0] == "yarn")) parts.push_back("corepack enable");
  if (!plan.install.empty()) {
    parts.push_back("echo '$ " + echo_text(plan.install) + "'");
    parts.push_back(sh_join(plan.install));
  }
  parts.push_back("echo '$ " + echo_text(plan.command) + "'");
  // With exec the app takes the shell's place, so it gets the stop signal itself and its exit code
  // becomes the container's.
  parts.push_back("exec " + sh_join(plan.command));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " && " : "") + parts[i];
  return out;
}

// Removes the sequences that begin with ESC and "[" and run to a character from 64 to 126, so ESC
// "[31mred" becomes "red". Other escapes stay. A sequence cut off by the end of the text takes the
// rest of the text with it.
std::string strip_ansi(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\x1b' && i + 1 < t.size() && t[i + 1] == '[') {
      size_t j = i + 2;
      while (j < t.size() && !(t[j] >= 64 && t[j] <= 126)) ++j;
      i = j;  // the final character (or the end) is left out too
      continue;
    }
    out += t[i];
  }
  return out;
}

std::string stopped_text(int64_t code) {
  return "The app stopped (exit code " + std::to_string(code) + "). See the logs for why.";
}

// An accepted connection is not enough to call the app ready: the reply must begin with "HTTP/".
// The status code is not looked at, so an app that answers 404 or 500 counts as up.
bool answers_http(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The socket starts out non-blocking so that the wait to connect ends after 500 ms. A writable
  // socket can also mean a failed connect, hence the look at SO_ERROR.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    rc = (::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
  }
  if (rc == 0) {
    // Back to blocking: on a non-blocking socket recv would return at once and the two-second
    // limits set below would have no effect.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{2, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    constexpr std::string_view req = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[5];
      size_t got = 0;
      // One recv may bring fewer than 5 bytes, so it is repeated until they are there or the peer
      // closes, fails or falls silent.
      while (got < 5) {
        ssize_t n = ::recv(fd, buf + got, 5 - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ok = got == 5 && std::string_view(buf, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

// The reason why a folder cannot be mounted, or nothing when it can. The --mount option is a
// comma-separated list with no escaping here, so a comma in a path would be read as the start of
// another option.
std::optional<std::string> unmountable(std::string_view folder, std::string_view root) {
  auto bad = [](std::string_view s) {
    for (unsigned char c : s)
      if (c == ',' || c < 0x20 || c == 0x7f) return true;
    return false;
  };
  if (bad(folder))
    return "This drive's folder path holds a comma or a control character, so it cannot be mounted into a container. "
           "Move or rename the folder, then try again.";
  if (bad(root))
    return "The app's folder in this drive holds a comma or a control character, so it cannot be mounted into a "
           "container. Rename it or change the run settings, then try again.";
  return std::nullopt;
}

// Two applications with different cache paths get different labels, and one application gets the
// same label after a restart, so its sweep recognises the containers of its previous session.
std::string owner_of(std::string_view cache_path) { return fmt::format("{:016x}", siphash13(cache_path)); }

// Text that is not a whole positive number gives false, so a container whose age cannot be read is
// left alone by the sweep.
bool made_before(std::string_view createdUnixNano, std::chrono::system_clock::time_point moment) {
  int64_t ns = 0;
  auto [end, ec] = std::from_chars(createdUnixNano.data(), createdUnixNano.data() + createdUnixNano.size(), ns);
  if (ec != std::errc() || end != createdUnixNano.data() + createdUnixNano.size() || ns <= 0) return false;
  constexpr int64_t kSecond = 1'000'000'000;
  // A time in whole seconds may have lost its fraction, so the latest moment it can stand for is
  // compared. With a start at 5.4 s, a container stamped 5 s counts as 5.999999999 and is kept,
  // while one stamped 4 s is taken.
  int64_t latest = ns % kSecond == 0 ? ns + kSecond - 1 : ns;
  return latest < std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
}

// The order is fixed by podman: options first, then the image, then the command for the container.
// A plan with the root "web" works in /workspace/web. The port is published on the loopback
// address, which keeps the app off the network.
std::vector<std::string> run_arguments(const std::string& folder, const RunPlan& plan, uint16_t host_port,
                                       const std::string& owner) {
  std::string name = container_name(folder);
  std::string work = plan.root.empty() ? "/workspace" : "/workspace/" + plan.root;
  std::vector<std::string> a = {"run", "-d", "--name", name, "--label", std::string(kLabel)};
  if (!owner.empty()) a.insert(a.end(), {"--label", std::string(kOwnerLabel) + "=" + owner});
  a.insert(a.end(), {"-p", fmt::format("127.0.0.1:{}:{}", host_port, plan.port.value_or(0)),
                                // --mount, not -v: a folder path may hold ":".
                                "--mount", mount_of("bind", folder, "/workspace"), "-w", work, "--memory", "2g",
                                "--pids-limit", "1024", "--security-opt", "no-new-privileges", "-e", "CI=1", "-e",
                                "PYTHONUNBUFFERED=1", "-e", "PIP_ROOT_USER_ACTION=ignore", "-e",
                                "PIP_DISABLE_PIP_VERSION_CHECK=1"});
  if (plan.kind == Kind::NodeWeb) {
    // Mounted over the project's own node_modules, so packages built for the container do not mix
    // with those of the host and survive the container's removal.
    a.insert(a.end(), {"--mount", mount_of("volume", name + "-node_modules", work + "/node_modules")});
  } else if (plan.kind == Kind::PythonWeb) {
    a.insert(a.end(), {"--mount", mount_of("volume", name + "-venv", kVenv), "-e", "VIRTUAL_ENV=" + std::string(kVenv),
                       "-e", "PATH=" + std::string(kVenv) + "/bin:/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"});
  }
  for (const auto& c : kSharedCaches)
    if (c.kind == plan.kind) a.insert(a.end(), {"--mount", mount_of("volume", c.volume, c.mount)});
  for (const auto& [k, v] : plan.env) a.insert(a.end(), {"-e", k + "=" + v});
  a.push_back(image_for(plan.kind));
  a.insert(a.end(), {"sh", "-c", start_script(plan)});
  return a;
}

// A missing file, bad JSON or one malformed entry gives an empty result for the whole file, not a
// partial one. The clean-up then stamps the volumes afresh, so a damaged file delays their removal
// instead of causing it.
Stamps load_stamps(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!base::ValidUTF8(text)) return {};
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  Stamps out;
  for (const auto& [vol, v] : j.items()) {
    if (!v.is_object()) return {};
    auto p = v.find("path");
    auto t = v.find("last_used");
    // A negative or fractional time fails the unsigned check and so discards the file as well.
    if (p == v.end() || !p->is_string() || t == v.end() || !t->is_number_unsigned()) return {};
    out[vol] = Stamp{p->get<std::string>(), t->get<uint64_t>()};
  }
  return out;
}

// Failures are silent: the temporary file is removed and the earlier stamps stay. Callers hold
// file_mu from load to save, or two writers would lose each other's changes.
void save_stamps(const std::string& file, const Stamps& stamps) {
  json j = json::object();
  for (const auto& [vol, s] : stamps) j[vol] = json{{"path", s.path}, {"last_used", s.last_used}};
  // Written beside the file and renamed over it, so a reader never sees half of it.
  static std::atomic<uint64_t> seq{0};
  // Process id and counter keep two writers, in this process or another, from sharing a temporary
  // file.
  std::string tmp = file + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(2, ' ', false, json::error_handler_t::replace);
    out.close();
    // Checked after close, because a full disk may show up only when the buffered text is flushed.
    if (!out) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
}

// Reads a size as podman prints it, in decimal units: "1.5GB" is 1500000000 and "12kB" is 12000. A
// number without a unit, an unknown unit or a second dot gives nothing.
std::optional<uint64_t> parse_size(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  if (i == text.size()) return std::nullopt;
  std::string_view num = text.substr(0, i);
  if (num.empty() || std::count(num.begin(), num.end(), '.') > 1 || num == ".") return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  std::string unit;
  for (char c : text.substr(i)) unit += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double mult = unit == "B" ? 1 : unit == "KB" ? 1e3 : unit == "MB" ? 1e6 : unit == "GB" ? 1e9 : unit == "TB" ? 1e12 : 0;
  if (mult == 0) return std::nullopt;
  return static_cast<uint64_t>(std::llround(v * mult));
}

// Picks volume names and sizes out of the text of podman system df -v. Lines before the "Local
// Volumes" heading belong to images and containers and are skipped. After it a line needs three
// fields with a readable size last, so "murvo-cache-npm 1 1.2GB" gives 1200000000 and headings
// fall away.
std::map<std::string, uint64_t> volume_sizes(std::string_view text) {
  std::map<std::string, uint64_t> out;
  bool in_volumes = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!in_volumes && line.starts_with("Local Volumes")) in_volumes = true;
    if (in_volumes) {
      auto f = base::Fields(line);
      if (f.size() == 3)
        if (auto sz = parse_size(f[2])) out[std::string(f[0])] = *sz;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Nothing means still running, or that podman could not be run, so one failed call does not end a
// watched app. A value means it is over: the exit code, or -1 when inspect fails, as it does for a
// removed container, or the code cannot be read.
std::optional<int64_t> exited(const std::string& name) {
  auto r = podman({"inspect", "-f", "{{.State.Running}} {{.State.ExitCode}}", name});
  if (!r) return std::nullopt;
  if (r->code != 0) return -1;
  auto f = base::Fields(base::ToValidUTF8(r->out));
  if (f.empty() || f[0] != "false") return std::nullopt;
  if (f.size() < 2) return -1;
  std::string_view n = f[1];
  if (n.starts_with('+')) n.remove_prefix(1);
  int64_t code = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), code);
  if (ec != std::errc() || end != n.data() + n.size() || n.empty() || n.starts_with('+')) return -1;
  return code;
}

// Without the force option podman refuses to remove a volume that a container uses, so the
// clean-up can try and simply leave those in place.
bool remove_volume(const std::string& volume, std::chrono::milliseconds limit) {
  return podman_status({"volume", "rm", volume}, limit);
}

AppRuns::AppRuns(std::string cache_path, Clock clock) : s_(std::make_shared<Shared>()) {
  s_->cache = std::move(cache_path);
  s_->owner = owner_of(s_->cache);
  // Taken once, when the object is made: containers made later than this are out of the sweep's
  // reach.
  s_->started = std::chrono::system_clock::now();
  if (!clock.unix_seconds) clock.unix_seconds = system_unix_seconds;
  s_->clock = std::move(clock);
}

const std::string& AppRuns::cache_path() const { return s_->cache; }

// A copy made under the lock, so the caller can use it while the threads go on writing. The log
// lines are copied on request only.
std::optional<RunInfo> AppRuns::info(const std::string& folder, bool with_logs) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->runs.find(folder);
  if (it == s_->runs.end()) return std::nullopt;
  const auto& r = it->second;
  RunInfo out{folder, r.status, r.port, r.label, r.error, std::nullopt};
  if (with_logs) out.logs = std::vector<std::string>(r.logs.begin(), r.logs.end());
  return out;
}

bool AppRuns::current(const std::string& folder, uint64_t generation) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->runs.find(folder);
  return it != s_->runs.end() && it->second.generation == generation;
}

// 0 means that the folder has no run, since registered runs count from 1.
uint64_t AppRuns::generation(const std::string& folder) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->runs.find(folder);
  return it == s_->runs.end() ? 0 : it->second.generation;
}

// A report for a run that has been stopped or replaced is dropped, and so is one that changes
// nothing, so the window gets an event for real changes only.
void AppRuns::set_status(const std::shared_ptr<AppHandle>& app, const std::string& folder, uint64_t generation,
                         Status status, std::optional<std::string> error) const {
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->runs.find(folder);
    if (it == s_->runs.end() || it->second.generation != generation) return;
    auto& r = it->second;
    if (r.status == status && r.error == error) return;
    r.status = status;
    r.error = std::move(error);
  }
  // The lock is released by now because info takes it again. The event carries the state as it is
  // at this moment, which may already be newer than the change made above.
  auto i = info(folder, false);
  if (i && app) (void)app->emit("drive-run-status", i->to_json());
}

// To be called before starts can arrive and before startup_cleanup, which is what releases them; a
// start that came earlier would not wait.
void AppRuns::hold_starts() const {
  std::lock_guard lk(s_->startup_mu);
  s_->startup_pending = true;
}

void AppRuns::startup_cleanup() const {
  // Leftover containers go first: while one exists its volumes are in use and podman would refuse
  // to let prune remove them.
  sweep_leftovers();
  prune();
  {
    std::lock_guard lk(s_->startup_mu);
    // Changed under the mutex, so a start that has just tested the flag and is about to wait
    // cannot miss the signal.
    s_->startup_pending = false;
  }
  s_->startup_cv.notify_all();
}

// Checks the plan before any waiting or podman call, then returns the folder's present run if it
// is starting or ready. Otherwise it makes the container and registers the run only once podman
// has accepted it, so a failed attempt leaves an earlier failed entry and its logs in place. The
// returned run is normally still starting; readiness arrives later as an event.
base::Result<RunInfo> AppRuns::start(std::shared_ptr<AppHandle> app, const std::string& folder, const RunPlan& plan) {
  if (!detect::is_app_kind(plan.kind)) return base::Fail(base::Error("this drive has no app to run in a container"));
  if (plan.command.empty() || !plan.port) return base::Fail(base::Error("the run plan has no command or port"));
  if (auto why = unmountable(folder, plan.root)) return base::Fail(base::Error(*why));
  {
    std::unique_lock lk(s_->startup_mu);
    // Returns at once when no clean-up is pending. The time limit means that a stuck clean-up
    // gives the user an error instead of an endless wait.
    if (!s_->startup_cv.wait_for(lk, s_->clock.cleanup_wait, [&] { return !s_->startup_pending; }))
      return base::Fail(base::Error(std::string(kPodmanNotAnswering)));
  }
  // From the look-up to the registration, one start of this folder at a time.
  std::shared_ptr<std::mutex> folder_mu;
  {
    std::lock_guard lk(s_->starts_mu);
    auto& slot = s_->starts[folder];
    folder_mu = slot.lock();
    if (!folder_mu) slot = folder_mu = std::make_shared<std::mutex>();
    // This start's own entry stays, because folder_mu keeps its mutex alive.
    for (auto it = s_->starts.begin(); it != s_->starts.end();)
      it = it->second.expired() ? s_->starts.erase(it) : std::next(it);
  }
  std::unique_lock start_lk(*folder_mu);

  // The second of two quick starts waits for the first and then gets its run from here. A failed
  // run falls through and is replaced.
  if (auto now = info(folder, true); now && now->status != Status::Failed) return *now;
  // A cheap call with a time limit, made first so that a podman that is down gives a clear message
  // before anything is changed.
  if (!podman_status({"info"}, s_->clock.podman_call_limit))
    return base::Fail(base::Error("Podman isn't running. Start it, then try again."));

  uint16_t host_port = 0;
  {
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
    // socket is closed again because podman has to bind the port itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::Error(std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::string e = std::strerror(errno);
      ::close(fd);
      return base::Fail(base::Error(e));
    }
    host_port = ntohs(a.sin_port);
    ::close(fd);
  }
  // A container left under this name would make podman run fail, so it is removed first. The -v
  // option takes its anonymous volumes; the named ones with the installed packages stay.
  std::string name = container_name(folder);
  (void)podman_status({"rm", "-f", "-v", name});
  auto r = podman(run_arguments(folder, plan, host_port, s_->owner));
  if (!r) return base::Fail(base::Error("could not run podman: " + r.error().What()));
  if (r->code != 0) return base::Fail(base::Error("podman run failed: " + trimmed(r->err)));

  uint64_t gen = 0;
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->runs.find(folder);
    gen = it == s_->runs.end() ? 1 : it->second.generation + 1;
    Shared::AppRun run;
    run.name = name;
    run.label = plan.label;
    run.generation = gen;
    run.port = host_port;
    s_->runs[folder] = std::move(run);
  }
  // The run is registered now, so the next start of this folder finds it and has no need to wait
  // for the work below.
  start_lk.unlock();
  if (plan.kind == Kind::NodeWeb) touch(name + "-node_modules", folder);
  if (plan.kind == Kind::PythonWeb) touch(name + "-venv", folder);
  follow_logs(app, folder, name, gen);
  watch(app, folder, name, host_port, gen);
  // Empty when a stop removed the run in the meantime.
  auto out = info(folder, true);
  if (!out) return base::Fail(base::Error("run vanished"));
  return *out;
}

namespace {

// Reads one stream of podman logs into the run, line by line.
void follow(AppRuns runs, const std::shared_ptr<AppRuns::Shared>& s, std::shared_ptr<AppHandle> app,
            std::string folder, uint64_t gen, std::shared_ptr<proc::Process> child, proc::PipeEnd* pipe);

}  // namespace

// Starts podman logs with one reader thread for each stream and a third thread that waits for the
// process to end. Each thread owns a share of the child, which keeps the pipes valid until the
// last reader is done. If the command cannot be started the run goes on without logs.
void AppRuns::follow_logs(std::shared_ptr<AppHandle> app, std::string folder, std::string name, uint64_t gen) const {
  proc::Command cmd;
  std::string tp = tool_path();
  cmd.Path = look_path("podman", tp);
  cmd.Args = {"logs", "-f", name};
  cmd.Env = {"PATH=" + tp};
  auto p = proc::Process::Start(cmd, {.StdoutPipe = true, .StderrPipe = true});
  if (!p) return;
  std::shared_ptr<proc::Process> child = std::move(*p);
  try {
    for (auto* pipe : {child->Stdout(), child->Stderr()})
      std::thread([runs = *this, s = s_, app, folder, gen, child, pipe] {
        follow(runs, s, app, folder, gen, child, pipe);
      }).detach();
    std::thread([child] { (void)child->Wait(); }).detach();
  } catch (const std::system_error& e) {
    // Without its reader threads the run has no logs; its status is still watched.
    applog::warn(std::string("could not follow an app run's logs: ") + e.what());
    // Ends the child, so that a reader already running sees the end of its stream.
    child->Kill();
  }
}

namespace {

// Works on raw bytes until a line is complete, then turns it into valid UTF-8. A character split
// between two reads is therefore whole again before it is converted. It ends with the stream or
// when the run is no longer the listed one.
void follow(AppRuns runs, const std::shared_ptr<AppRuns::Shared>& s, std::shared_ptr<AppHandle> app,
            std::string folder, uint64_t gen, std::shared_ptr<proc::Process> child, proc::PipeEnd* pipe) {
  (void)runs;
  // Invalid UTF-8 is replaced rather than ending the stream, and an endless
  // line is cut, so one odd write never silences the run's logs.
  auto take = [&](std::string_view raw) {
    std::string line = strip_ansi(base::ToValidUTF8(raw));
    {
      std::lock_guard lk(s->mu);
      auto it = s->runs.find(folder);
      // The false return ends the reader, so lines of an old run do not show up in the logs of the
      // one that replaced it.
      if (it == s->runs.end() || it->second.generation != gen) return false;
      auto& logs = it->second.logs;
      // The oldest line makes room, so a chatty app cannot grow the list without end.
      if (logs.size() >= kMaxLogLines) logs.pop_front();
      logs.push_back(line);
    }
    // Sent after the lock is released, so a slow receiver does not hold up the other threads.
    if (app) (void)app->emit("drive-run-log", json{{"path", folder}, {"line", line}});
    return true;
  };
  std::string buf(8192, '\0');
  std::string pending;
  bool go_on = true;
  while (go_on) {
    auto n = pipe->Read(buf);
    if (!n || *n == 0) break;
    pending.append(buf.data(), *n);
    size_t start = 0;
    // One read may bring several lines, or only part of one. With "a\nb\nc" pending, this takes
    // "a" and "b" and leaves "c" for the next read.
    while (go_on) {
      size_t nl = pending.find('\n', start);
      // A line longer than the limit is cut whether or not its end has
      // arrived in the same read.
      size_t avail = (nl == std::string::npos ? pending.size() : nl) - start;
      if (nl == std::string::npos ? avail >= kMaxLineBytes : avail > kMaxLineBytes) {
        // Cut at a character boundary where one lies near the limit.
        size_t cut = base::TruncateUTF8(std::string_view(pending).substr(start, kMaxLineBytes), kMaxLineBytes).size();
        // Without a character boundary to cut at, the bytes are cut at the limit; a cut of 0 would
        // leave start where it is and loop for good.
        if (cut == 0) cut = kMaxLineBytes;
        go_on = take(std::string_view(pending).substr(start, cut));
        start += cut;
        continue;
      }
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      go_on = take(line);
      start = nl + 1;
    }
    // Drops what was taken in one go after the inner loop, so the remaining text is moved once for
    // each read and not for each line.
    pending.erase(0, start);
  }
  // The last line of a stream may lack its newline and would otherwise be lost.
  if (go_on && !pending.empty()) {
    std::string_view line(pending);
    if (line.ends_with('\r')) line.remove_suffix(1);
    take(line);
  }
  (void)pipe->Close();
  (void)child;
}

}  // namespace

// Polls on its own thread until the run fails, is stopped or is replaced. A stop is noticed
// through current and reported by nobody. Failed entries stay in the table, so their error and
// logs can still be shown and a new start can take their place.
void AppRuns::watch(std::shared_ptr<AppHandle> app, std::string folder, std::string name, uint16_t port,
                    uint64_t gen) const {
  auto body = [runs = *this, app, folder, name, port, gen] {
    const Clock& clock = runs.s_->clock;
    // Counted from here, so ready_limit covers the install step inside the container as well as
    // the app's own start.
    auto started = clock.now();
    bool ready = false;
    while (runs.current(folder, gen)) {
      // Asked before the port is tried, so an app that died is reported at once instead of at the
      // time limit. An exit with code 0 is a failure too: a web app is expected to keep running.
      if (auto code = exited(name)) {
        runs.set_status(app, folder, gen, Status::Failed, stopped_text(*code));
        return;
      }
      if (!ready) {
        if (answers_http(port)) {
          runs.set_status(app, folder, gen, Status::Ready, std::nullopt);
          // From here on only an exit ends the run; an app that stops answering stays ready.
          ready = true;
          clock.sleep(2000ms);
        } else if (clock.now() - started > clock.ready_limit) {
          runs.set_status(app, folder, gen, Status::Failed, "The app did not start answering within 15 minutes.");
          (void)podman_status({"rm", "-f", "-v", name});
          return;
        } else {
          clock.sleep(700ms);
        }
      } else {
        clock.sleep(2000ms);
      }
    }
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error& e) {
    // Without a watcher the run would stay on starting and block new starts; as a failed run it
    // can be replaced.
    set_status(app, folder, gen, Status::Failed, std::string("could not watch the app: ") + e.what());
  }
}

// Does nothing for a folder without a run. A container that is not in the table is left to
// clear_cache, the next start or the sweep.
void AppRuns::stop(const std::string& folder) const {
  std::string name;
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->runs.find(folder);
    if (it == s_->runs.end()) return;
    name = it->second.name;
    // Erased before the container is removed, so the watcher does not take the exit for a crash.
    // The lock is released before the podman call, which may take seconds: the app gets 2 to end
    // by itself before it is killed.
    s_->runs.erase(it);
  }
  (void)podman_status({"rm", "-f", "-v", "-t", "2", name});
}

void AppRuns::stop_all() const {
  std::vector<std::string> paths;
  {
    std::lock_guard lk(s_->mu);
    // The paths are copied first because stop takes the same lock and erases from the map being
    // walked.
    for (const auto& [p, r] : s_->runs) paths.push_back(p);
  }
  for (const auto& p : paths) stop(p);
}

// Records which folder a volume belongs to and that it was used now; prune judges its age and
// owner folder by this.
void AppRuns::touch(const std::string& volume, const std::string& folder) const {
  std::lock_guard lk(s_->file_mu);
  Stamps st = load_stamps(s_->cache);
  st[volume] = Stamp{folder, s_->clock.unix_seconds()};
  save_stamps(s_->cache, st);
}

// Removes the packages installed for this folder, so the next start installs them again. The
// shared download caches stay.
base::Status AppRuns::clear_cache(const std::string& folder) const {
  stop(folder);
  // stop only knows listed runs. A container left from an earlier session would still hold the
  // volumes, so it is removed by name as well.
  std::string name = container_name(folder);
  (void)podman_status({"rm", "-f", "-v", name});
  // The kind of app is not known here, so both possible volumes are named.
  auto r = podman({"volume", "rm", "-f", name + "-node_modules", name + "-venv"});
  if (!r) return base::Fail(base::Error("could not run podman: " + r.error().What()));
  if (r->code != 0) return base::Fail(base::Error(trimmed(r->err)));
  return base::Ok();
}

// The clean-up's podman calls each end at the call limit: a podman that does
// not answer ends the clean-up instead of holding it, and the starts waiting
// on it, for good.
void AppRuns::sweep_leftovers() const {
  const auto limit = s_->clock.podman_call_limit;
  // Only this application's leftovers go: another application on the same
  // podman (another data folder, a test's) keeps its running apps, and of
  // the containers without an owner (made before owners were written) only
  // those made before this start are taken.
  auto r = podman({"ps", "-a", "--no-trunc", "--filter", "label=" + std::string(kLabel), "--format",
                   "{{.ID}}\t{{index .Labels \"" + std::string(kOwnerLabel) + "\"}}\t{{.Created.UnixNano}}"},
                  limit);
  if (!r) return;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string_view> f;
    // Split by hand at the tabs because the owner field may be empty: an id, two tabs and a time
    // must still give three fields.
    for (std::string_view rest = line;;) {
      size_t tab = rest.find('\t');
      f.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (f.size() != 3 || base::TrimSpace(f[0]).empty()) continue;
    const std::string owner(base::TrimSpace(f[1]));
    // Go templates print "<no value>" for a missing key, so that text and an empty field both mean
    // a container without an owner.
    if (owner != s_->owner && owner != "<no value>" && !owner.empty()) continue;
    // The age test applies to this application's own containers too, so one started in this
    // session is not swept away.
    if (!made_before(base::TrimSpace(f[2]), s_->started)) continue;
    (void)podman_status({"rm", "-f", "-v", std::string(base::TrimSpace(f[0]))}, limit);
  }
}

// Removes package volumes whose folder is gone or that have not been used for kStaleAfter, then
// the shared caches if together they have grown past their limit. A removal that podman refuses is
// tried again at the next clean-up, as the stamp is kept.
void AppRuns::prune() const {
  const auto limit = s_->clock.podman_call_limit;
  auto r = podman({"volume", "ls", "--format", "{{.Name}}"}, limit);
  // Going on with an empty list would make every volume look gone and wipe the stamps.
  if (!r || r->code != 0) return;
  std::vector<std::string> names;
  {
    std::string_view out = r->out;
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      names.emplace_back(base::TrimSpace(out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  std::set<std::string> known(names.begin(), names.end());
  {
    // Held from the read to the write, so a start's stamp in between is not lost.
    std::lock_guard lk(s_->file_mu);
    uint64_t now = s_->clock.unix_seconds();
    Stamps stamps = load_stamps(s_->cache);
    // Forgets volumes that were removed by other means, such as clear_cache, which leaves its
    // stamps behind.
    std::erase_if(stamps, [&](const auto& kv) { return !known.contains(kv.first); });
    for (const auto& name : names) {
      if (!name.starts_with("murvo-run-") || !(name.ends_with("-node_modules") || name.ends_with("-venv"))) continue;
      auto it = stamps.find(name);
      if (it == stamps.end()) {
        // A volume without a stamp has an unknown age, so it is counted from now and gets the full
        // period. With an empty path it cannot be taken for one whose folder is gone.
        stamps[name] = Stamp{"", now};
        continue;
      }
      const Stamp& st = it->second;
      std::error_code ec;
      bool gone = !st.path.empty() && !fs::is_directory(st.path, ec);
      // A last use in the future, after the clock was set back, counts as age 0; the unsigned
      // subtraction would wrap and make the volume look ancient.
      uint64_t age = now > st.last_used ? now - st.last_used : 0;
      if (!gone && age < kStaleAfter) continue;
      if (remove_volume(name, limit)) {
        // Logged before the erase, since st refers to the entry that goes away.
        applog::info("pruned " + name + " (drive " + st.path + ")");
        stamps.erase(it);
      }
    }
    save_stamps(s_->cache, stamps);
  }
  auto df = podman({"system", "df", "-v"}, limit);
  if (!df) return;
  // Measured after the package volumes went, though only the shared caches are added up: npm at
  // 1.2GB and pip at 800MB give a total of 2000000000.
  auto sizes = volume_sizes(base::ToValidUTF8(df->out));
  uint64_t total = 0;
  std::vector<std::string> shared;
  for (const auto& c : kSharedCaches)
    if (auto it = sizes.find(std::string(c.volume)); it != sizes.end()) {
      shared.emplace_back(c.volume);
      total += it->second;
    }
  // Past the limit the listed caches all go, not just the largest; later installs download what
  // they need again.
  if (total <= kSharedCacheLimit) return;
  for (const auto& v : shared)
    if (remove_volume(v, limit)) applog::info("pruned shared cache " + v);
}

}  // namespace fenwy::apprun
