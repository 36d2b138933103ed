// The server's TLS: its self-signed identity (OpenSSL) and the gate that
// terminates TLS in front of the plain HTTP connection code (Asio's SSL
// streams).
#include "pkg/web/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "pkg/base/base64.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/web/internal.hpp"
#include "pkg/web/tls_gate.hpp"

namespace murvo::web {

namespace {

// Makes or reloads a self-signed key and certificate, then carries admitted TLS connections to a
// plain socket that HTTP code can read. EnsureTLSIdentity parses the stored pair and falls back to
// MakeIdentity; ServeTLS leaves the file paths in the app's state before serving. NewTLSGate loads
// such files into a shared TLS context, and AdmitTLS wraps a TCP socket in a Relay, which runs the
// handshake, opens a socket pair and pumps bytes both ways. A relay lives as long as its pending
// handlers hold it; the gate's mutex guards the map through which StopTLS finds it.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BIOFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// A file that cannot be opened comes back as "", the same as an empty one; the parsers below then
// return null for it.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The BIO reads pem in place without copying it, so pem must outlive b. Null when no certificate
// can be parsed.
Cert ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, BIOFree> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

PKey ParseKey(const std::string& pem) {
  std::unique_ptr<BIO, BIOFree> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PKey(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Hashes the public key rather than the whole certificate, so a certificate reissued for the same
// key keeps its pin. The 32 bytes of SHA-256 become 44 characters of base64; "" means the key
// could not be read or encoded.
std::string Fingerprint(X509* cert) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub) return "";
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
  int n = i2d_PUBKEY(pub, &der);
  if (n <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), mdLen));
}

// Writes text to path through a temporary file of the given mode, created
// with that mode so a key is never readable by others, then renamed over.
base::Status WriteFileMode(const std::string& path, const std::string& text, mode_t mode) {
  // In the same folder as path, because rename cannot cross file systems.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if something takes the name again after the unlink, instead of
  // writing into a file with another owner or mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Failf("create {}: {}", tmp, std::strerror(errno));
  (void)::fchmod(fd, mode);  // against a umask that took bits away
  size_t off = 0;
  while (off < text.size()) {
    // A write may take fewer bytes than asked: if 100 of 240 go out, off becomes 100 and the next
    // round sends the other 140.
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Kept at once, since close and unlink may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Failf("write {}: {}", tmp, std::strerror(e));
    }
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Failf("write {}: {}", tmp, std::strerror(errno));
  }
  // Renamed after the data is synced, so path holds either the old content or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::Failf("rename {}: {}", path, std::strerror(errno));
  }
  return base::Ok();
}

// Runs an OpenSSL PEM writer against a memory BIO. The bytes belong to the BIO, so they are copied
// into the string before it is freed; "" stands for failure.
std::string PEMOf(int (*write)(BIO*, void*), void* obj) {
  std::unique_ptr<BIO, BIOFree> b(BIO_new(BIO_s_mem()));
  if (!b || write(b.get(), obj) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

base::Result<TLSIdentity> MakeIdentity(const std::string& certFile, const std::string& keyFile) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Failf("generate the TLS key");
  Cert cert(X509_new());
  if (!cert) return base::Failf("make the TLS certificate");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return base::Failf("random serial");
  // With the top bit clear the serial fits in 16 bytes of DER: a first byte of 0xff becomes 0x7f
  // and needs no zero byte in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from a day ago, so a peer whose clock runs some hours slow does not see a certificate
  // from the future.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  // The pin, not the dates, is what a phone trusts; ten years keeps a pairing.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fenwy local server"), -1,
                             -1, 0);
  // Issuer and subject are the same name, as the certificate is signed by its own key. Signing
  // comes last because the signature covers every field set above.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return base::Failf("sign the TLS certificate");

  std::string keyPem = PEMOf(
      [](BIO* b, void* k) {
        // The null cipher writes the key unencrypted, so it can be loaded with no passphrase; the
        // file's mode is what restricts it.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  std::string certPem = PEMOf([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert.get());
  if (keyPem.empty() || certPem.empty()) return base::Failf("encode the TLS identity");
  // The key first: a certificate without its key is never left behind as if whole.
  if (auto s = WriteFileMode(keyFile, keyPem, 0600); !s) return std::unexpected(s.error());
  // If this write fails, the new key may sit beside an older certificate. The next
  // EnsureTLSIdentity finds that they do not match and makes a fresh pair.
  if (auto s = WriteFileMode(certFile, certPem, 0644); !s) return std::unexpected(s.error());
  return TLSIdentity{certFile, keyFile, Fingerprint(cert.get())};
}

}  // namespace

base::Result<TLSIdentity> EnsureTLSIdentity(const std::string& dir) {
  std::error_code ec;
  // The error is not looked at here: a folder that could not be made shows up when WriteFileMode
  // fails to create its file.
  std::filesystem::create_directories(dir, ec);
  std::string certFile = (std::filesystem::path(dir) / kTLSCertName).string();
  std::string keyFile = (std::filesystem::path(dir) / kTLSKeyName).string();
  Cert cert = ParseCert(ReadFile(certFile));
  PKey key = ParseKey(ReadFile(keyFile));
  // A missing, unparsable or mismatched half replaces both files, and with the new key the pin
  // changes too.
  if (cert && key && X509_check_private_key(cert.get(), key.get()) == 1) {
    // A key file loosened by hand is tightened again.
    struct stat st{};
    // The mask 077 picks the group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0
    // and is left alone.
    if (::stat(keyFile.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(keyFile.c_str(), 0600);
    return TLSIdentity{certFile, keyFile, Fingerprint(cert.get())};
  }
  return MakeIdentity(certFile, keyFile);
}

base::Result<std::string> CertificateFingerprint(const std::string& certFile) {
  Cert cert = ParseCert(ReadFile(certFile));
  if (!cert) return base::Failf("no certificate in {}", certFile);
  std::string fp = Fingerprint(cert.get());
  if (fp.empty()) return base::Failf("no public key in {}", certFile);
  return fp;
}

// The paths must be in the state before Serve runs, and the lock is let go first so that Serve is
// not entered with mu held.
base::Status ServeTLS(App& app, Listener ln, const TLSIdentity& id) {
  {
    std::lock_guard g(app.state().mu);
    app.state().tlsCert = id.CertFile;
    app.state().tlsKey = id.KeyFile;
  }
  return app.Serve(std::move(ln));
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace murvo::web

// ---------------------------------------------------------------- the gate

namespace murvo::web::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;

namespace {
// Runs from Start, so it also covers a peer that connects and sends nothing.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Handshakes in progress at once; more peers wait in the kernel's queue of
// the socket rather than hold memory here.
constexpr size_t kMaxHandshakes = 256;
}  // namespace

class Relay;

// Shared by all relays of one port. mu guards stopped, relays and handshakes. The map holds weak
// pointers so that it keeps no relay alive, and is keyed by address so that a dying relay can
// erase its own entry.
class TLSGate {
 public:
  ssl::context ctx{ssl::context::tls_server};
  std::mutex mu;
  bool stopped = false;
  std::unordered_map<Relay*, std::weak_ptr<Relay>> relays;
  size_t handshakes = 0;
};

// One TLS peer: its handshake, then the two pumps between the TLS stream and
// the plain end of the pair.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<TLSGate> gate, asio::io_context& io, tcp::socket sock)
      : gate_(std::move(gate)), io_(io), tls_(std::move(sock), gate_->ctx), inner_(io), timer_(io) {}

  // Needs a shared_ptr owner already, for shared_from_this, so it cannot be part of the
  // constructor. On any failure the relay closes and ready is not called.
  void Start(std::function<void(int)> ready) {
    timer_.expires_after(kHandshakeTimeout);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // A timer that expired just before it was cancelled still arrives without an error; shook_
      // keeps it from closing a finished connection.
      if (!ec && !self->shook_) self->Close();
    });
    // The first byte must open a handshake (a TLS record of type 22): a
    // plain HTTP request from the network gets no answer at all, so nothing
    // is ever said in the clear to a peer that is not this computer.
    tls_.next_layer().async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                                          ready = std::move(ready)](boost::system::error_code ec) mutable {
      if (ec || self->closed_) return self->Close();
      unsigned char b = 0;
      // Peeked, not read, so the handshake still finds this byte in the stream. A peer that has
      // already closed gives 0 and is dropped too.
      ssize_t n = ::recv(self->tls_.next_layer().native_handle(), &b, 1, MSG_PEEK);
      if (n != 1 || b != 0x16) return self->Close();
      self->tls_.async_handshake(ssl::stream_base::server, [self, ready = std::move(ready)](
                                                               boost::system::error_code ec) mutable {
        // Before the error check, so a failed handshake gives its slot back as well.
        self->HandshakeDone();
        if (ec || self->closed_) return self->Close();
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return self->Close();
        boost::system::error_code aec;
        self->inner_.assign(unix_stream(), sv[0], aec);
        if (aec) {
          ::close(sv[0]);
          ::close(sv[1]);
          return self->Close();
        }
        self->shook_ = true;
        self->timer_.cancel();
        self->PumpUp();
        self->PumpDown();
        // The other end now belongs to the callback; the relay keeps and closes just sv[0].
        ready(sv[1]);
      });
    });
  }

  // From any thread.
  void Stop() {
    // Posted so that Close runs among io's handlers rather than on the caller's thread; self keeps
    // the relay alive until then.
    asio::post(io_, [self = shared_from_this()] { self->Close(); });
  }

  // Takes the gate's mutex, so the last reference must not be dropped while that mutex is held. A
  // relay still counted here never finished its handshake and returns its slot now.
  ~Relay() {
    std::lock_guard g(gate_->mu);
    gate_->relays.erase(this);
    if (!counted_) return;
    gate_->handshakes--;
  }

  void Counted() { counted_ = true; }

 private:
  // Clears counted_ so that the destructor does not subtract again. Established connections thus
  // do not use up handshake slots.
  void HandshakeDone() {
    if (!counted_) return;
    std::lock_guard g(gate_->mu);
    gate_->handshakes--;
    counted_ = false;
  }

  // Peer to server.
  void PumpUp() {
    // The next read starts only once the write below is done, so up_ is never overwritten while in
    // use, and a slow server holds the peer back instead of filling memory.
    tls_.async_read_some(asio::buffer(up_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec || self->closed_) {
        // The peer finished or broke: the server sees its end of the stream.
        boost::system::error_code ignored;
        // Closes one direction only: the server reads end of stream, while PumpDown can still
        // carry its answer to the peer.
        self->inner_.shutdown(unix_stream::socket::shutdown_send, ignored);
        self->upDone_ = true;
        // Both codes mean the peer stopped sending, with or without a TLS close message. Other
        // errors end the connection both ways.
        if (ec != asio::error::eof && ec != ssl::error::stream_truncated) return self->Close();
        return;
      }
      asio::async_write(self->inner_, asio::buffer(self->up_.data(), n),
                        [self](boost::system::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->PumpUp();
                        });
    });
  }

  // Server to peer.
  void PumpDown() {
    inner_.async_read_some(asio::buffer(down_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec || self->closed_) {
        // The server closed the connection: say so in TLS, briefly, then close.
        if (self->closed_) return;
        // Bounds the wait for a peer that never answers the TLS close. Whichever of timer and
        // shutdown comes second finds closed_ set and does nothing.
        self->timer_.expires_after(std::chrono::seconds(2));
        self->timer_.async_wait([self](boost::system::error_code ec) {
          if (!ec) self->Close();
        });
        self->tls_.async_shutdown([self](boost::system::error_code) { self->Close(); });
        return;
      }
      asio::async_write(self->tls_, asio::buffer(self->down_.data(), n),
                        [self](boost::system::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->PumpDown();
                        });
    });
  }

  // May be called repeatedly. Closing the sockets aborts their pending operations; as those
  // handlers finish they drop their references, and the last one frees the relay.
  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    tls_.next_layer().close(ignored);
    inner_.close(ignored);
  }

  // Declared before tls_, which is built from gate_->ctx, so the context is there first and goes
  // last.
  std::shared_ptr<TLSGate> gate_;
  asio::io_context& io_;
  ssl::stream<tcp::socket> tls_;
  unix_stream::socket inner_;
  asio::steady_timer timer_;
  // One buffer for each direction, as both pumps run at the same time.
  std::array<char, 16384> up_{}, down_{};
  bool shook_ = false, closed_ = false, upDone_ = false, counted_ = false;
};

base::Result<std::shared_ptr<TLSGate>> NewTLSGate(const std::string& certFile, const std::string& keyFile) {
  auto gate = std::make_shared<TLSGate>();
  boost::system::error_code ec;
  gate->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                        ec);
  SSL_CTX_set_min_proto_version(gate->ctx.native_handle(), TLS1_2_VERSION);
  gate->ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return base::Failf("load the TLS certificate {}: {}", certFile, ec.message());
  gate->ctx.use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return base::Failf("load the TLS key {}: {}", keyFile, ec.message());
  // Turns down a mismatched pair while the gate is being set up, rather than when peers connect.
  if (SSL_CTX_check_private_key(gate->ctx.native_handle()) != 1)
    return base::Failf("the TLS key does not belong to the certificate");
  return gate;
}

void AdmitTLS(const std::shared_ptr<TLSGate>& gate, asio::io_context& io, int fd, std::function<void(int)> ready) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket for its family, since an IPv6 listener can also accept IPv4 peers.
  bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  // On failure fd is still ours to close; from here on sock owns it, and each later return closes
  // it.
  if (ec) {
    ::close(fd);
    return;
  }
  sock.non_blocking(true, ec);
  sock.set_option(tcp::no_delay(true), ec);
  // Made outside the locked block on purpose: when the peer is refused, the lock is released
  // before the relay's destructor takes the same mutex. Inside the block that would deadlock.
  auto relay = std::make_shared<Relay>(gate, io, std::move(sock));
  {
    std::lock_guard g(gate->mu);
    if (gate->stopped || gate->handshakes >= kMaxHandshakes) return;  // the socket closes with the relay
    gate->handshakes++;
    relay->Counted();
    // Registered under the same lock that checked stopped, so StopTLS either finds this relay or
    // has already turned it away.
    gate->relays.emplace(relay.get(), relay);
  }
  relay->Start(std::move(ready));
}

// Strong references are gathered under the lock and released after it, so no relay's destructor
// runs while mu is held. Returns once the closes are posted, not when they are done.
void StopTLS(const std::shared_ptr<TLSGate>& gate) {
  std::vector<std::shared_ptr<Relay>> open;
  {
    std::lock_guard g(gate->mu);
    gate->stopped = true;
    for (auto& [p, w] : gate->relays)
      if (auto r = w.lock()) open.push_back(std::move(r));
  }
  for (auto& r : open) r->Stop();
}

}  // namespace murvo::web::detail
