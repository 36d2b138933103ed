#pragma once
// Tests only: a TLS front for a plain loopback server, with a certificate
// for 127.0.0.1 from an authority made for the occasion (openssl's command
// line), so "wss" can be tested against a real TLS peer.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "pkg/base/errors.hpp"

namespace murvo::wsclient::testtls {

class TLSFront {
 public:
  // Listens on 127.0.0.1 and passes each connection on to backendPort.
  static base::Result<std::unique_ptr<TLSFront>> Start(int backendPort) {
    std::unique_ptr<TLSFront> f(new TLSFront(backendPort));
    char tmpl[] = "/tmp/murvo-tls-XXXXXX";
    if (!mkdtemp(tmpl)) return base::Failf("mkdtemp failed");
    f->dir_ = tmpl;
    std::string d = f->dir_;
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=murvo-test-ca"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile san.ext) >/dev/null 2>&1";
    // The command text already ends in a closing parenthesis; with this opening one the redirect
    // silences the whole chain, not just its last step.
    cmd = "(" + cmd;
    if (std::system(cmd.c_str()) != 0) return base::Failf("openssl could not make the test certificates");
    boost::system::error_code ec;
    f->tls_.use_certificate_chain_file(d + "/server.pem", ec);
    if (!ec) f->tls_.use_private_key_file(d + "/server.key", boost::asio::ssl::context::pem, ec);
    if (ec) return base::Failf("tls setup: {}", ec.message());
    // Port 0 lets the system pick a free port, which Port() reads back from the bound acceptor.
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    f->acceptor_.open(ep.protocol());
    f->acceptor_.bind(ep);
    f->acceptor_.listen();
    // The accept must be pending before the thread starts, because run() returns at once when it
    // has no work.
    f->Accept();
    f->thread_ = std::thread([p = f.get()] { p->io_.run(); });
    return f;
  }
  ~TLSFront() {
    // An accept is normally still pending, so without stop() the join would wait for a run() that
    // does not return.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::string CAFile() const { return dir_ + "/ca.pem"; }

 private:
  using tcp = boost::asio::ip::tcp;
  // Pending handlers hold a shared_ptr to the Pipe, so it lives until both copy loops have ended.
  struct Pipe : std::enable_shared_from_this<Pipe> {
    Pipe(tcp::socket s, boost::asio::ssl::context& tls, boost::asio::io_context& io)
        : front(std::move(s), tls), back(io) {}
    boost::asio::ssl::stream<tcp::socket> front;
    tcp::socket back;
    char up[16384], down[16384];
    // Closing both sockets makes the other direction's pending operation fail, so its loop ends
    // too; a second call does no harm.
    void End() {
      boost::system::error_code ignored;
      front.lowest_layer().close(ignored);
      back.close(ignored);
    }
    // The next read starts only after all n bytes are written, so a chunk of 300 bytes is not
    // overwritten while it is being sent.
    void Up() {
      front.async_read_some(boost::asio::buffer(up), [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return self->End();
        boost::asio::async_write(self->back, boost::asio::buffer(self->up, n), [self](auto ec, size_t) {
          if (ec) return self->End();
          self->Up();
        });
      });
    }
    void Down() {
      back.async_read_some(boost::asio::buffer(down), [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return self->End();
        boost::asio::async_write(self->front, boost::asio::buffer(self->down, n), [self](auto ec, size_t) {
          if (ec) return self->End();
          self->Down();
        });
      });
    }
  };
  explicit TLSFront(int backendPort) : backendPort_(backendPort) {}
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto p = std::make_shared<Pipe>(std::move(s), tls_, io_);
      p->front.async_handshake(boost::asio::ssl::stream_base::server, [this, p](boost::system::error_code ec) {
        if (ec) return p->End();
        tcp::endpoint be(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backendPort_));
        p->back.async_connect(be, [p](boost::system::error_code ec) {
          if (ec) return p->End();
          p->Up();
          p->Down();
        });
      });
      // Accepts the next client without waiting for this one's handshake.
      Accept();
    });
  }
  int backendPort_;
  std::string dir_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace murvo::wsclient::testtls
