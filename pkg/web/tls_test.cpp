// The server's port with TLS for network peers: the identity in the data
// folder, and what peers on this machine's network address, on loopback and
// in a network namespace of their own get from it. Clients are curl and
// Python's ssl module, neither of which shares code with the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/web/tls.hpp"
#include "pkg/web/web.hpp"

namespace murvo::web {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
};

Ran Shell(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + (cmd.ends_with("2>&1") ? "" : " 2>/dev/null")).c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string TempDir(const char* tag) {
  auto d = fs::temp_directory_path() / fmt::format("murvo-tls-{}-{}", tag, ::getpid());
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

// An IPv4 address of this machine that is not loopback ("" when none).
std::string NetworkAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    out = buf;
  }
  freeifaddrs(list);
  return out;
}

// What a plain HTTP request to host:port gets back: "" when the server says
// nothing and closes (or stays silent for 3 s).
std::string PlainAnswer(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A server on every address of a port of its own, with TLS for network peers.
class TLSServer {
 public:
  explicit TLSServer(const TLSIdentity& id) {
    app_.Get("/hello", [](Ctx& c) { c.SendString("hello " + c.IP() + (c.TLS() ? " over tls" : "")); });
    app_.Get("/ws", WebSocketRoute([](Ctx&, std::shared_ptr<WebSocket> ws) {
               // The callback holds its socket; the end lets go of it.
               return WebSocketCallbacks{.OnMessage = [ws](WebSocket::Message m) { (void)ws->WriteText("echo " + m.Data); }};
             }));
    auto ln = Listen("0.0.0.0", "0");
    EXPECT_TRUE(ln.has_value());
    port_ = ln->Port();
    thread_ = std::thread([this, id, l = std::move(*ln)]() mutable { result_ = ServeTLS(app_, std::move(l), id); });
    // Serving has begun once loopback answers.
    for (int i = 0; i < 100 && PlainAnswer("127.0.0.1", port_).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~TLSServer() {
    (void)app_.Shutdown();
    thread_.join();
    EXPECT_TRUE(result_.has_value());
  }
  int port() const { return port_; }

 private:
  App app_;
  int port_ = 0;
  std::thread thread_;
  base::Status result_;
};

// curl over TLS, admitting the server only by its pinned key.
Ran CurlPinned(const std::string& prefix, const std::string& fp, const std::string& url) {
  return Shell(fmt::format("{} curl -sS --max-time 5 -k --pinnedpubkey 'sha256//{}' '{}'", prefix, fp, url));
}

TEST(TLSIdentityTest, MadeOnceWithAPrivateKeyAndItsPinMatches) {
  std::string dir = TempDir("id");
  auto a = EnsureTLSIdentity(dir);
  ASSERT_TRUE(a.has_value()) << a.error().What();
  struct stat st{};
  ASSERT_EQ(::stat(a->KeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(a->KeyFile + ".tmp"));

  // The pin as openssl computes it from the certificate on disk.
  Ran pin = Shell(fmt::format(
      "openssl x509 -in '{}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64",
      a->CertFile));
  ASSERT_EQ(pin.code, 0);
  EXPECT_EQ(a->Fingerprint + "\n", pin.out);
  EXPECT_EQ(CertificateFingerprint(a->CertFile).value_or(""), a->Fingerprint);

  // Later starts reuse it, and tighten a key file loosened meanwhile.
  ::chmod(a->KeyFile.c_str(), 0644);
  auto b = EnsureTLSIdentity(dir);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Fingerprint, a->Fingerprint);
  ASSERT_EQ(::stat(b->KeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A key that no longer belongs to the certificate gives a new pair.
  fs::remove(a->KeyFile);
  auto c = EnsureTLSIdentity(dir);
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->Fingerprint, a->Fingerprint);
  EXPECT_EQ(CertificateFingerprint(c->CertFile).value_or(""), c->Fingerprint);
  fs::remove_all(dir);
}

TEST(TLSIdentityTest, LoopbackHosts) {
  for (auto h : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (auto h : {"0.0.0.0", "", "192.168.1.20", "::", "128.0.0.1"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

TEST(TLSPort, NetworkPeersGetTLSOnlyAndLoopbackKeepsPlainHTTP) {
  std::string ip = NetworkAddress();
  if (ip.empty()) GTEST_SKIP() << "this machine has no network address besides loopback";
  std::string dir = TempDir("port");
  auto id = EnsureTLSIdentity(dir);
  ASSERT_TRUE(id.has_value());
  TLSServer srv(*id);
  std::string base = fmt::format("https://{}:{}", ip, srv.port());

  Ran ok = CurlPinned("", id->Fingerprint, base + "/hello");
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "hello " + ip + " over tls");  // the handler sees the peer, and that TLS was there

  // A server holding another key is refused by the pin (curl's 90).
  Ran other = Shell(fmt::format("curl -sS --max-time 5 -k --pinnedpubkey 'sha256//{}' '{}/hello'",
                                "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", base));
  EXPECT_EQ(other.code, 90);

  // Plain HTTP from the network address: not a byte comes back.
  EXPECT_EQ(PlainAnswer(ip, srv.port()), "");
  // Loopback is unchanged.
  std::string loopback = PlainAnswer("127.0.0.1", srv.port());
  EXPECT_TRUE(loopback.starts_with("HTTP/1.1 200")) << loopback;
  EXPECT_TRUE(loopback.ends_with("hello 127.0.0.1")) << loopback;

  // Keep-alive over TLS: two requests on one connection.
  Ran two = Shell(fmt::format("curl -sS --max-time 5 -k --pinnedpubkey 'sha256//{}' '{}/hello' '{}/hello'",
                              id->Fingerprint, base, base));
  EXPECT_EQ(two.out, "hello " + ip + " over tls" + "hello " + ip + " over tls");

  // A websocket over TLS, by Python's ssl module.
  std::string py = fmt::format(R"PY(
import socket, ssl, os, base64, struct
c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
s = c.wrap_socket(socket.create_connection(("{}", {}), timeout=5))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
head = b""
while b"\r\n\r\n" not in head: head += s.recv(1)
print(head.split(b"\r\n")[0].decode())
msg = b"ping over tls"; mask = os.urandom(4)
s.sendall(bytes([0x81, 0x80 | len(msg)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(msg)))
h = s.recv(2); n = h[1] & 0x7f; data = b""
while len(data) < n: data += s.recv(n - len(data))
print(data.decode())
)PY",
                               ip, srv.port());
  std::string script = dir + "/ws.py";
  std::ofstream(script) << py;
  Ran ws = Shell("python3 " + script + " 2>&1");
  EXPECT_EQ(ws.out, "HTTP/1.1 101 Switching Protocols\necho ping over tls\n");
  fs::remove_all(dir);
}

// A client on a host of its own: a network namespace joined to this machine
// by a veth pair, as a phone on the Wi-Fi is.
TEST(TLSPort, AClientInANetworkNamespaceGetsNoPlainAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  std::string tag = fmt::format("{}", ::getpid() % 100000);
  std::string ns = "murvo-tls-" + tag, outer = "mvt" + tag, inner = "mvu" + tag;
  const std::string hostAddr = "203.0.113.1", peerAddr = "203.0.113.2";
  auto cleanup = [&] {
    (void)std::system(fmt::format("ip link del {} 2>/dev/null", outer).c_str());
    (void)std::system(fmt::format("ip netns del {} 2>/dev/null", ns).c_str());
  };
  cleanup();
  for (const std::string& cmd : {
           fmt::format("ip netns add {}", ns),
           fmt::format("ip link add {} type veth peer name {}", outer, inner),
           fmt::format("ip link set {} netns {}", inner, ns),
           fmt::format("ip addr add {} peer {}/32 dev {}", hostAddr, peerAddr, outer),
           fmt::format("ip link set {} up", outer),
           fmt::format("ip -n {} addr add {} peer {}/32 dev {}", ns, peerAddr, hostAddr, inner),
           fmt::format("ip -n {} link set {} up", ns, inner),
       }) {
    if (std::system(cmd.c_str()) != 0) {
      cleanup();
      GTEST_SKIP() << "cannot make the namespace: " << cmd;
    }
  }
  std::string dir = TempDir("ns");
  auto id = EnsureTLSIdentity(dir);
  ASSERT_TRUE(id.has_value());
  {
    TLSServer srv(*id);
    std::string in = "ip netns exec " + ns;
    Ran plain = Shell(fmt::format("{} curl -sS --max-time 5 -o /dev/null -w '%{{http_code}}' 'http://{}:{}/hello'", in,
                                  hostAddr, srv.port()));
    // "Empty reply from server" or the connection reset: no answer either way.
    EXPECT_TRUE(plain.code == 52 || plain.code == 56) << plain.code;
    EXPECT_EQ(plain.out, "000");
    Ran tls = CurlPinned(in, id->Fingerprint, fmt::format("https://{}:{}/hello", hostAddr, srv.port()));
    EXPECT_EQ(tls.code, 0);
    EXPECT_EQ(tls.out, "hello " + peerAddr + " over tls");
  }
  cleanup();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace murvo::web
