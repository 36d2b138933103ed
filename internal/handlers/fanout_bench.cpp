// Fan-out of one event to many websocket subscribers, over real sockets:
// the hub, the events route and pkg/web as the server wires them (the
// activity store on SQLite behind the hub), with client processes on epoll.
//
//   fanout_bench [--subscribers 1000,5000] [--rounds 30] [--procs 4]
//   fanout_bench --two-orgs 5000 [--small 1,2,50] [--threads 1,4] [--flood-ms 50] [--rounds 200] [--procs 4]
//
// The client processes are forked before the server starts, so they share
// nothing with it but the loopback and the monotonic clock. Each round the
// bench notes the clock, publishes one event carrying the round number and
// notes how long Publish held it; every client notes the clock when the
// frame's last byte came out of recv, and an arrival is that instant less the
// publish instant. The next round starts once every subscriber has the event
// (and 20 ms more). The clients report their own CPU time, so one can see
// that they are not what the figures measure (rerun with more processes: the
// figures should not move).
//
// --two-orgs N: one organisation has N subscribers and is published to
// every --flood-ms, while another organisation's subscribers (each count of
// --small in turn: one takes the hub's lone-subscriber path, more the shared
// one) are sent the rounds; the small organisation's arrivals at every one of
// its subscribers are measured, with the hub's fan-out on each --threads
// count (one and its default number unless told), in one run. Beside the
// arrival: how long Publish held the publisher and how much of that it
// waited for a CPU or was blocked, and the arrival less the client's own
// wait for a CPU after its wake-up (the server's part on a loaded machine);
// and the large organisation's own arrivals at all its subscribers, so that
// what helps the small one is seen beside what it costs the large one.
// The anchor beside the small organisation's figures: after each of its
// rounds, the publisher's own thread writes the same frame straight to as
// many plain loopback connections of the same client process, with no hub,
// route or thread between; what that takes under the same load is the
// machine's floor for any server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/activity/store.hpp"
#include "internal/events/hub.hpp"
#include "internal/handlers/events.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"
#include "tests/support/ports.hpp"

namespace {

using namespace murvo;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Lines over a pipe, both ways.
bool WriteLine(int fd, const std::string& s) {
  std::string l = s + "\n";
  const char* p = l.data();
  size_t left = l.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

struct LineReader {
  int fd;
  std::string buf;
  // A whole line, or false at the end of the pipe or after timeoutMs (-1: none).
  bool Read(std::string& line, int timeoutMs = -1) {
    auto deadline = NowNs() + int64_t(timeoutMs) * 1000000;
    while (true) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      if (timeoutMs >= 0) {
        int left = static_cast<int>((deadline - NowNs()) / 1000000);
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
      }
      char tmp[65536];
      ssize_t n = read(fd, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
};

// ---------------------------------------------------------------- a client process

struct Sock {
  int fd = -1;
  std::string in;
  bool plain = false;  // the anchor's plain socket, not a websocket of the hub
};

// The anchor's rounds are reported from this number on, apart from the hub's.
constexpr int kPlainRound = 1 << 20;

int OpenWebSocket(int port, const std::string& org) {
  int fd = testsupport::DialLoopback(port);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req =
      "GET /api/v1/events?bench_org=" + org + " HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  std::string head;
  char c;
  // Byte by byte up to the end of the head, so that no frame is read with it.
  while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (recv(fd, &c, 1, 0) != 1) {
      close(fd);
      return -1;
    }
    head.push_back(c);
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Nanoseconds the calling thread has spent runnable but waiting for a CPU
// (the kernel's scheduler statistics; 0 where they are not kept).
int64_t RunQueueWaitNs(int fd) {
  char buf[128];
  ssize_t n = fd < 0 ? -1 : pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = 0;
  long long onCpu = 0, waited = 0;
  return std::sscanf(buf, "%lld %lld", &onCpu, &waited) == 2 ? waited : 0;
}

// Serves the parent's commands: "open PORT N", "plain PORT N" (connections
// to the anchor's listener), "rounds" (report each round every socket has),
// "report", "close", "exit".
int ClientMain(int cmdFd, int outFd) {
  RaiseFileLimit();
  LineReader cmds{cmdFd, {}};
  std::vector<Sock> socks;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  // Every frame's round, arrival (ns) and how long this client waited for
  // a CPU between its wake-up and the read (the part of the arrival that is
  // the machine's load on the client, not the server's delivery); and how
  // many sockets have each round.
  struct Arrival {
    int round;
    int64_t at, cpuWait;
  };
  std::vector<Arrival> arrivals;
  const int schedFd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  std::unordered_map<int, size_t> got;
  size_t hubSocks = 0, plainSocks = 0;
  double roundsCpuMs = 0;  // CPU time spent while rounds ran
  auto cpuMs = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  };
  std::string line;
  while (cmds.Read(line)) {
    if (line.rfind("open ", 0) == 0) {
      int port = 0, n = 0;
      char org[64] = "bench";
      std::sscanf(line.c_str(), "open %d %d %63s", &port, &n, org);
      int opened = 0;
      for (int i = 0; i < n; i++) {
        int fd = OpenWebSocket(port, org);
        if (fd < 0) continue;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        socks.push_back({fd, {}});
        opened++;
      }
      hubSocks += static_cast<size_t>(opened);
      for (size_t i = 0; i < socks.size(); i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, socks[i].fd, &ev);
      }
      WriteLine(outFd, "opened " + std::to_string(opened));
    } else if (line.rfind("plain ", 0) == 0) {
      int port = 0, n = 0, opened = 0;
      std::sscanf(line.c_str(), "plain %d %d", &port, &n);
      for (int i = 0; i < n; i++) {
        int fd = testsupport::DialLoopback(port);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        socks.push_back({fd, {}, true});
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = socks.size() - 1;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        opened++;
      }
      plainSocks += static_cast<size_t>(opened);
      WriteLine(outFd, "opened " + std::to_string(opened));
    } else if (line == "rounds") {
      // Until told otherwise on the command pipe: read frames, note arrivals,
      // and say "got R" once every socket has round R.
      epoll_event cev{};
      cev.events = EPOLLIN;
      cev.data.u64 = UINT64_MAX;
      epoll_ctl(ep, EPOLL_CTL_ADD, cmdFd, &cev);
      bool running = true;
      double cpuAtStart = cpuMs();
      std::vector<epoll_event> evs(1024);
      char tmp[65536];
      while (running) {
        const int64_t waitedBefore = RunQueueWaitNs(schedFd);
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
        const int64_t cpuWait = RunQueueWaitNs(schedFd) - waitedBefore;
        for (int k = 0; k < n; k++) {
          if (evs[k].data.u64 == UINT64_MAX) {
            running = false;  // the parent's next command ends the rounds
            continue;
          }
          Sock& s = socks[evs[k].data.u64];
          while (true) {
            ssize_t r = recv(s.fd, tmp, sizeof tmp, 0);
            if (r <= 0) break;
            int64_t at = NowNs();
            s.in.append(tmp, static_cast<size_t>(r));
            // Whole server frames (unmasked): 2-byte header, or 4 with a 16-bit length.
            while (s.in.size() >= 2) {
              auto* p = reinterpret_cast<const unsigned char*>(s.in.data());
              size_t len = p[1] & 0x7F, hdr = 2;
              if (len == 126) {
                if (s.in.size() < 4) break;
                len = (size_t(p[2]) << 8) | p[3];
                hdr = 4;
              } else if (len == 127) {
                if (s.in.size() < 10) break;
                len = 0;
                for (int i = 0; i < 8; i++) len = (len << 8) | p[2 + i];
                hdr = 10;
              }
              if (s.in.size() < hdr + len) break;
              std::string_view frame(s.in.data() + hdr, len);
              if ((p[0] & 0x0F) == 1) {
                if (auto pos = frame.find("\"round\":"); pos != std::string_view::npos) {
                  int round = std::atoi(std::string(frame.substr(pos + 8, 12)).c_str());
                  if (s.plain) round += kPlainRound;
                  arrivals.push_back({round, at, cpuWait});
                  if (++got[round] == (s.plain ? plainSocks : hubSocks))
                    WriteLine(outFd, "got " + std::to_string(round));
                } else if (auto tick = frame.find("\"tick\":"); tick != std::string_view::npos) {
                  // The flooded organisation's events, as negative rounds
                  // (-1 for tick 0): their arrivals are its own delivery time.
                  int t = std::atoi(std::string(frame.substr(tick + 7, 12)).c_str());
                  arrivals.push_back({-1 - t, at, cpuWait});
                }
              }
              s.in.erase(0, hdr + len);
            }
          }
        }
      }
      epoll_ctl(ep, EPOLL_CTL_DEL, cmdFd, nullptr);
      roundsCpuMs += cpuMs() - cpuAtStart;
    } else if (line == "report") {
      std::string out = "report " + std::to_string(arrivals.size()) + " " + std::to_string(roundsCpuMs);
      roundsCpuMs = 0;
      for (auto& a : arrivals)
        out += " " + std::to_string(a.round) + ":" + std::to_string(a.at) + ":" + std::to_string(a.cpuWait);
      WriteLine(outFd, out);
      arrivals.clear();
      got.clear();
    } else if (line == "close") {
      for (auto& s : socks) close(s.fd);
      socks.clear();
      hubSocks = plainSocks = 0;
      close(ep);
      ep = epoll_create1(EPOLL_CLOEXEC);
      WriteLine(outFd, "closed");
    } else if (line == "exit") {
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- the bench

struct Child {
  pid_t pid;
  int cmd;
  LineReader out;
};

// The nearest-rank percentile.
double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank > 0 ? rank - 1 : 0)];
}

// CPU time of the calling thread: a Publish that took long in wall time but
// not in CPU time was preempted or waited, rather than worked.
int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<int> ParseList(const char* s) {
  std::vector<int> v;
  for (const char* p = s; *p;) {
    v.push_back(std::atoi(p));
    while (*p && *p != ',') p++;
    if (*p == ',') p++;
  }
  return v;
}

// A server as the events route serves it: the hub (its fan-out on threads),
// the activity store on SQLite behind it, and a sign-in that gives every
// caller the organisation its "bench_org" query names ("org-bench" without).
struct BenchServer {
  std::filesystem::path dir;
  std::shared_ptr<orm::DB> db;
  std::shared_ptr<activity::Store> store;
  events::HubPtr hub;
  web::App app;
  std::unique_ptr<handlers::EventsHandler> handler;
  std::thread serving;
  int port = 0;

  bool Start(int fanOutThreads, int seq) {
    dir = std::filesystem::temp_directory_path() /
          ("murvo-fanout-" + std::to_string(getpid()) + "-" + std::to_string(seq));
    std::filesystem::create_directories(dir);
    auto opened = orm::OpenSQLite((dir / "bench.db").string(), orm::Options{.log = [](std::string_view) {}});
    if (!opened || !(*opened)->Migrate(base::Background(), {&domain::Event::Schema()})) {
      std::fprintf(stderr, "database: %s\n", opened ? "migration failed" : opened.error().What().c_str());
      return false;
    }
    db = *opened;
    store = activity::NewStore(db, nullptr);
    hub = events::NewHub(nullptr, {.FanOutThreads = fanOutThreads});
    hub->SetStore(store);
    auto api = app.Group("/api/v1", {[](web::Ctx& c) {
                           c.Locals("claims", middleware::Claims{.UserID = "bench",
                                                                 .OrgID = "org-" + c.Query("bench_org", "bench")});
                           c.Next();
                         }});
    // Every subscriber signs in as the same person: the per-person bound is lifted.
    handler = std::make_unique<handlers::EventsHandler>(hub, nullptr, handlers::EventsOptions{.MaxPerPerson = SIZE_MAX});
    handler->RegisterRoutes(api);
    auto ln = web::Listen("127.0.0.1", "0");
    if (!ln) return false;
    port = ln->Port();
    serving = std::thread([this, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });
    return true;
  }
  void Stop() {
    (void)app.Shutdown();
    serving.join();
    store->Close();
    std::filesystem::remove_all(dir);
  }
};

// Opens n websockets of org spread over the clients; how many opened.
int OpenAll(std::vector<Child*> kids, int port, int n, const std::string& org) {
  int procs = static_cast<int>(kids.size()), opened = 0;
  for (int i = 0; i < procs; i++) {
    int share = n / procs + (i < n % procs ? 1 : 0);
    WriteLine(kids[i]->cmd, "open " + std::to_string(port) + " " + std::to_string(share) + " " + org);
  }
  std::string line;
  for (auto* k : kids) {
    if (!k->out.Read(line, 120000)) return -1;
    opened += std::atoi(line.c_str() + 7);
  }
  return opened;
}

// The anchor: plain loopback connections of the small organisation's client
// process, one per subscriber, to which the publisher's own thread writes the
// same frame the hub sends, with nothing between. It is the least any server
// can do, so its arrivals are this machine's floor under the same load.
struct PlainAnchor {
  int listener = -1;
  int port = 0;
  std::vector<int> fds;

  bool Listen() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    return true;
  }
  bool Accept(int n) {
    for (int i = 0; i < n; i++) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return false;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds.push_back(fd);
    }
    return true;
  }
  // The event the hub would send for round r, framed as the hub frames it,
  // written to every connection in turn.
  void Write(int round) {
    events::Event e{.ID = base::NewUUID(), .Type = "bench.tick", .OrgID = "org-small", .TS = base::Time::Now(),
                    .Payload = "{\"round\":" + std::to_string(round) + "}"};
    const std::string text = events::EventJSON(e);
    unsigned char head[4] = {0x81, 0, 0, 0};
    size_t headLen = 2;
    if (text.size() < 126) {
      head[1] = static_cast<unsigned char>(text.size());
    } else {
      head[1] = 126;
      head[2] = static_cast<unsigned char>(text.size() >> 8);
      head[3] = static_cast<unsigned char>(text.size());
      headLen = 4;
    }
    for (int fd : fds) {
      iovec iov[2] = {{head, headLen}, {const_cast<char*>(text.data()), text.size()}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = 2;
      (void)sendmsg(fd, &m, MSG_NOSIGNAL);
    }
  }
  ~PlainAnchor() {
    for (int fd : fds) close(fd);
    if (listener >= 0) close(listener);
  }
};

// The arrival times (ms) at the small organisation's smallN subscribers while
// the large one is published to without a pause, and beside them the
// anchor's, a round of each in turn.
int TwoOrgs(std::vector<Child>& kids, int n, int smallN, int rounds, int fanOutThreads, int floodMs, int seq) {
  BenchServer srv;
  if (!srv.Start(fanOutThreads, seq)) return 1;
  std::vector<Child*> big;
  for (size_t i = 0; i + 1 < kids.size(); i++) big.push_back(&kids[i]);
  Child& small = kids.back();
  int status = 0;
  int openedBig = OpenAll(big, srv.port, n, "bench");
  int openedSmall = OpenAll({&small}, srv.port, smallN, "small");
  PlainAnchor plain;
  if (!plain.Listen()) return 1;
  WriteLine(small.cmd, "plain " + std::to_string(plain.port) + " " + std::to_string(smallN));
  std::string opened;
  if (!plain.Accept(smallN) || !small.out.Read(opened, 60000) || opened != "opened " + std::to_string(smallN)) {
    std::fprintf(stderr, "the anchor's connections did not open (%s)\n", opened.c_str());
    return 1;
  }
  for (int i = 0; i < 1000 && (srv.hub->Subscribers("org-bench") < static_cast<size_t>(openedBig) ||
                               srv.hub->Subscribers("org-small") < static_cast<size_t>(smallN));
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (openedBig != n || openedSmall != smallN) {
    std::fprintf(stderr, "only %d of %d (and %d of %d) websockets opened\n", openedBig, n, openedSmall, smallN);
    status = 1;
  }
  for (auto& k : kids) WriteLine(k.cmd, "rounds");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The large organisation: one event after another, each handed to every
  // one of its subscribers, as long as the rounds run.
  std::atomic<bool> done{false};
  std::atomic<int64_t> bigEvents{0};
  // When each of the large organisation's events was published, by tick;
  // read once the flood has ended.
  std::vector<int64_t> floodAt;
  floodAt.reserve(1 << 16);
  std::thread flood([&] {
    while (!done) {
      floodAt.push_back(NowNs());
      srv.hub->Publish("org-bench", "bench.flood", {{"tick", bigEvents.load()}, {"note", "to the large organisation"}});
      bigEvents++;
      std::this_thread::sleep_for(std::chrono::milliseconds(floodMs));
    }
  });
  std::vector<int64_t> sentAt(rounds), plainAt(rounds);
  // How long each Publish to the small organisation held its caller (the
  // store step and the hand-off, or the write itself for a lone subscriber);
  // of that, the time it waited for a CPU (preempted) and the time it was
  // blocked (on a lock, the store's full queue); the rest is its own work.
  std::vector<double> publishMs, publishRunQueueMs, publishBlockedMs;
  publishMs.reserve(rounds);
  const int schedFd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  std::string line;
  for (int r = 0; r < rounds; r++) {
    const int64_t rq0 = RunQueueWaitNs(schedFd), cpu0 = ThreadCpuNs();
    sentAt[r] = NowNs();
    srv.hub->Publish("org-small", "bench.tick", {{"round", r}});
    const int64_t wall = NowNs() - sentAt[r];
    const int64_t rq = RunQueueWaitNs(schedFd) - rq0, cpu = ThreadCpuNs() - cpu0;
    publishMs.push_back(wall / 1e6);
    publishRunQueueMs.push_back(rq / 1e6);
    publishBlockedMs.push_back(std::max<int64_t>(0, wall - rq - cpu) / 1e6);
    if (!small.out.Read(line, 10000) || line != "got " + std::to_string(r)) {
      std::fprintf(stderr, "round %d: the small organisation did not get the event (%s)\n", r, line.c_str());
      status = 1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    plainAt[r] = NowNs();
    plain.Write(r);
    if (!small.out.Read(line, 10000) || line != "got " + std::to_string(kPlainRound + r)) {
      std::fprintf(stderr, "round %d: the anchor's connections did not get the frame (%s)\n", r, line.c_str());
      status = 1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  flood.join();
  if (schedFd >= 0) close(schedFd);
  // The large organisation's subscribers may still be reading its last
  // events: a moment for them before the report.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> arrivalMs, serverMs, bigMs, plainMs;
  for (auto& k : kids) WriteLine(k.cmd, "report");
  for (auto& k : kids) {
    if (!k.out.Read(line, 60000)) return 1;
    const char* p = line.c_str() + 7;
    char* end = nullptr;
    long count = std::strtol(p, &end, 10);
    std::strtod(end, &end);
    for (long i = 0; i < count; i++) {
      int r = static_cast<int>(std::strtol(end, &end, 10));
      int64_t at = std::strtoll(end + 1, &end, 10);
      int64_t cpuWait = std::strtoll(end + 1, &end, 10);
      if (&k != &small) {
        const size_t tick = static_cast<size_t>(-1 - static_cast<int64_t>(r));
        if (r < 0 && tick < floodAt.size()) bigMs.push_back((at - floodAt[tick]) / 1e6);
        continue;
      }
      if (r >= kPlainRound && r < kPlainRound + rounds) {
        plainMs.push_back((at - plainAt[r - kPlainRound]) / 1e6);
        continue;
      }
      if (r < 0 || r >= rounds) continue;
      arrivalMs.push_back((at - sentAt[r]) / 1e6);
      serverMs.push_back((at - cpuWait - sentAt[r]) / 1e6);
    }
  }
  double a50 = Pct(arrivalMs, .5), a99 = Pct(arrivalMs, .99), amax = arrivalMs.empty() ? 0 : arrivalMs.back();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const double p99 = Pct(publishMs, .99), pmax = publishMs.empty() ? 0 : publishMs.back();
  const double s99 = Pct(serverMs, .99), rq99 = Pct(publishRunQueueMs, .99), b99 = Pct(publishBlockedMs, .99);
  const double b50 = Pct(bigMs, .5), big99 = Pct(bigMs, .99);
  const double n50 = Pct(plainMs, .5), n99 = Pct(plainMs, .99), nmax = plainMs.empty() ? 0 : plainMs.back();
  std::printf("%-10d %-16d %-12d %-14lld %-30s %-30s %-20s %-22s %-18.2f %-22s %.2f\n", smallN, fanOutThreads, openedBig,
              static_cast<long long>(bigEvents.load()), fmt::format("{:.2f} / {:.2f} / {:.2f}", a50, a99, amax).c_str(),
              fmt::format("{:.2f} / {:.2f} / {:.2f}", n50, n99, nmax).c_str(),
              fmt::format("{:.3f} / {:.3f}", p99, pmax).c_str(), fmt::format("{:.3f} / {:.3f}", rq99, b99).c_str(),
              s99, fmt::format("{:.2f} / {:.2f}", b50, big99).c_str(), load[0]);
  std::fflush(stdout);
  for (auto& k : kids) WriteLine(k.cmd, "close");
  for (auto& k : kids) k.out.Read(line, 60000);
  srv.Stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {1000, 5000};
  int rounds = 0, procs = 4, twoOrgs = 0, floodMs = 50;
  std::vector<int> smallCounts = {1, 2, 50};
  std::vector<int> threadCounts = {1, events::HubOptions{}.FanOutThreads};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--subscribers") counts = ParseList(argv[i + 1]);
    else if (a == "--two-orgs") twoOrgs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--small") smallCounts = ParseList(argv[i + 1]);
    else if (a == "--threads") threadCounts = ParseList(argv[i + 1]);
    else if (a == "--flood-ms") floodMs = std::max(0, std::atoi(argv[i + 1]));
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--procs") procs = std::max(1, std::atoi(argv[i + 1]));
  }
  // Two organisations measure a tail under load: enough rounds that p99 is
  // not simply the slowest one.
  if (rounds == 0) rounds = twoOrgs ? 200 : 30;
  RaiseFileLimit();

  // The clients first, while this process has no other thread.
  std::vector<Child> kids;
  for (int i = 0; i < procs + (twoOrgs ? 1 : 0); i++) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      for (auto& k : kids) {
        close(k.cmd);
        close(k.out.fd);
      }
      _exit(ClientMain(down[0], up[1]));
    }
    close(down[0]);
    close(up[1]);
    kids.push_back({pid, down[1], {up[0], {}}});
  }

  if (twoOrgs) {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("two organisations: %d subscribers published to every %d ms, the other's measured; %d client "
                "processes, %d rounds, cores %u, load %.2f %.2f %.2f\n",
                twoOrgs, floodMs, procs, rounds, std::thread::hardware_concurrency(), load[0], load[1], load[2]);
    std::printf("%-10s %-16s %-12s %-14s %-30s %-30s %-20s %-22s %-18s %-22s %s\n", "small org", "fan-out threads",
                "large org", "its events", "small org arrival p50/p99/max ms", "anchor p50/p99/max ms", "Publish p99/max ms",
                "its CPU wait/blocked p99", "less client wait p99", "large org arrival p50/p99", "load");
    int status = 0;
    int seq = 0;
    for (int smallN : smallCounts) {
      for (int threads : threadCounts)
        status |= TwoOrgs(kids, twoOrgs, std::max(1, smallN), rounds, threads, floodMs, seq++);
    }
    for (auto& k : kids) {
      WriteLine(k.cmd, "exit");
      close(k.cmd);
    }
    for (auto& k : kids) waitpid(k.pid, nullptr, 0);
    return status;
  }

  // The server: the hub with the activity store on SQLite, and the events
  // route behind a sign-in that gives every caller the bench's organisation.
  auto dir = std::filesystem::temp_directory_path() / ("murvo-fanout-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto db = orm::OpenSQLite((dir / "bench.db").string(), orm::Options{.log = [](std::string_view) {}});
  if (!db || !(*db)->Migrate(base::Background(), {&domain::Event::Schema()})) {
    std::fprintf(stderr, "database: %s\n", db ? "migration failed" : db.error().What().c_str());
    return 1;
  }
  auto store = activity::NewStore(*db, nullptr);
  auto hub = events::NewHub(nullptr);
  hub->SetStore(store);
  web::App app;
  auto api = app.Group("/api/v1", {[](web::Ctx& c) {
                         c.Locals("claims", middleware::Claims{.UserID = "bench", .OrgID = "org-bench"});
                         c.Next();
                       }});
  // Every subscriber signs in as the same person: the per-person bound is lifted.
  handlers::EventsHandler handler(hub, nullptr, {.MaxPerPerson = SIZE_MAX});
  handler.RegisterRoutes(api);
  auto ln = web::Listen("127.0.0.1", "0");
  if (!ln) return 1;
  int port = ln->Port();
  std::thread serving([&, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("fan-out bench: %d client processes, %d rounds, cores %u, load %.2f %.2f %.2f\n", procs, rounds,
              std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  std::printf("%-12s %-30s %-44s %s\n", "subscribers", "arrival p50 / p99 / max ms", "Publish p50 / p99 / max ms",
              "client CPU ms per round");
  int status = 0;
  for (int n : counts) {
    int opened = 0;
    for (size_t i = 0; i < kids.size(); i++) {
      int share = n / procs + (static_cast<int>(i) < n % procs ? 1 : 0);
      WriteLine(kids[i].cmd, "open " + std::to_string(port) + " " + std::to_string(share));
    }
    std::string line;
    for (auto& k : kids) {
      if (!k.out.Read(line, 120000)) return 1;
      opened += std::atoi(line.c_str() + 7);
    }
    for (int i = 0; i < 1000 && hub->Subscribers("org-bench") < static_cast<size_t>(opened); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (opened != n) {
      std::fprintf(stderr, "only %d of %d websockets opened\n", opened, n);
      status = 1;
    }
    for (auto& k : kids) WriteLine(k.cmd, "rounds");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<int64_t> sentAt(rounds);
    std::vector<double> publishMs, publishCpuMs;
    bool lost = false;
    for (int r = 0; r < rounds && !lost; r++) {
      int64_t cpu0 = ThreadCpuNs();
      sentAt[r] = NowNs();
      hub->Publish("org-bench", "bench.tick", {{"round", r}, {"note", "one event to every subscriber"}});
      publishMs.push_back((NowNs() - sentAt[r]) / 1e6);
      publishCpuMs.push_back((ThreadCpuNs() - cpu0) / 1e6);
      for (auto& k : kids) {
        if (!k.out.Read(line, 10000) || line != "got " + std::to_string(r)) {
          std::fprintf(stderr, "round %d: a client did not get the event (%s)\n", r, line.c_str());
          lost = true;
          status = 1;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<double> arrivalMs;
    double cpuMs = 0;
    for (auto& k : kids) WriteLine(k.cmd, "report");
    for (auto& k : kids) {
      if (!k.out.Read(line, 60000)) return 1;
      const char* p = line.c_str() + 7;
      char* end = nullptr;
      long count = std::strtol(p, &end, 10);
      cpuMs += std::strtod(end, &end);
      for (long i = 0; i < count; i++) {
        int r = static_cast<int>(std::strtol(end, &end, 10));
        int64_t at = std::strtoll(end + 1, &end, 10);
        std::strtoll(end + 1, &end, 10);  // the client's wait for a CPU
        if (r >= 0 && r < rounds) arrivalMs.push_back((at - sentAt[r]) / 1e6);
      }
    }
    double cpuRound = cpuMs / rounds;  // all client processes together
    double a50 = Pct(arrivalMs, .5), a99 = Pct(arrivalMs, .99), amax = arrivalMs.empty() ? 0 : arrivalMs.back();
    double p50 = Pct(publishMs, .5), p99 = Pct(publishMs, .99), pmax = publishMs.back();
    double cpuMax = Pct(publishCpuMs, 1.0);
    char a[64], b[96];
    std::snprintf(a, sizeof a, "%.2f / %.2f / %.2f", a50, a99, amax);
    std::snprintf(b, sizeof b, "%.3f / %.3f / %.3f (CPU max %.3f)", p50, p99, pmax, cpuMax);
    std::printf("%-12d %-30s %-44s %.1f\n", opened, a, b, cpuRound);
    std::fflush(stdout);
    for (auto& k : kids) WriteLine(k.cmd, "close");
    for (auto& k : kids) k.out.Read(line, 60000);
    for (int i = 0; i < 1000 && hub->Subscribers("org-bench") > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& k : kids) {
    WriteLine(k.cmd, "exit");
    close(k.cmd);
  }
  for (auto& k : kids) waitpid(k.pid, nullptr, 0);
  (void)app.Shutdown();
  serving.join();
  store->Close();
  std::filesystem::remove_all(dir);
  return status;
}
