#pragma once
// The websocket protocol of a transport over one Beast stream type; included
// only by the unit of that transport.
#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/wsclient/transport.hpp"

namespace murvo::wsclient::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline std::string closeText(const websocket::close_reason& r) {
  if (r.reason.empty()) return fmt::format("websocket: close {}", static_cast<int>(r.code));
  return fmt::format("websocket: close {}: {}", static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size()));
}

// Next is the stream under the websocket: beast::tcp_stream, or an SSL
// stream over one. Setup is what the derived transport needs before the
// opening handshake (the TLS handshake); it completes with an error code.
template <class Next>
class BeastTransport : public Transport {
 public:
  template <class... Args>
  explicit BeastTransport(Args&&... args) : ws_(io_, std::forward<Args>(args)...) {}

  void Run() override { io_.run(); }
  void Post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }
  void Done() override { guard_.reset(); }

  struct Watch {
    std::mutex mu;
    BeastTransport* self = nullptr;
  };

  // Defined in transport_beast_io.hpp, so that a transport can instantiate
  // these heavy operations in units of their own.
  void Read(std::function<void(base::Result<Message>)> done) override;
  void Write(MessageType type, const std::string& data, std::function<void(base::Status)> done) override;
  void Close(std::function<void()> done) override;
  // The opening handshake (the dial's last step).
  void Handshake(websocket::response_type& res, const std::string& host, const std::string& target,
                 std::function<void(beast::error_code)> done);

  void Abort() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  bool IsOpen() const override { return ws_.is_open(); }

  // Connects to addr and makes the handshakes within opts.DialTimeout; a
  // cancelled ctx ends the dial. Runs the I/O on the calling thread.
  template <class Setup>
  base::Status Dial(const base::Context& ctx, const std::string& url, const Address& addr, const Options& opts,
                    Setup setup) {
    auto& lowest = beast::get_lowest_layer(ws_);
    asio::steady_timer deadline(io_, opts.DialTimeout);
    bool timedOut = false;
    deadline.async_wait([&](beast::error_code ec) {
      if (ec) return;
      timedOut = true;
      stopDial();
    });
    // A cancelled context stops the dial; a late cancellation, once the dial
    // is over, must touch nothing.
    auto watch = std::make_shared<Watch>();
    watch->self = this;
    auto reg = ctx.OnDone([watch] {
      std::lock_guard g(watch->mu);
      if (watch->self) asio::post(watch->self->io_, [t = watch->self] { t->stopDial(); });
    });
    beast::error_code failed;
    std::string step;
    websocket::response_type res;
    auto fail = [&](const char* what, beast::error_code ec) {
      failed = ec;
      step = what;
      deadline.cancel();
    };
    ws_.set_option(websocket::stream_base::decorator([headers = opts.Headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "murvo");
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    std::string host = addr.Host.find(':') != std::string::npos ? "[" + addr.Host + "]" : addr.Host;
    bool defaultPort = (addr.TLS && addr.Port == "443") || (!addr.TLS && addr.Port == "80");
    std::string hostHeader = defaultPort ? host : host + ":" + addr.Port;
    resolver_.async_resolve(addr.Host, addr.Port, [&](beast::error_code ec, tcp::resolver::results_type found) {
      if (ec) return fail("resolve", ec);
      asio::async_connect(lowest.socket(), found, [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return fail("connect", ec);
        beast::error_code ignored;
        lowest.socket().set_option(tcp::no_delay(true), ignored);
        setup(ws_.next_layer(), [&](beast::error_code ec) {
          if (ec) return fail("tls", ec);
          Handshake(res, hostHeader, addr.Target, [&](beast::error_code ec) {
            if (ec) return fail("handshake", ec);
            deadline.cancel();
          });
        });
      });
    });
    io_.run();
    io_.restart();
    {
      std::lock_guard g(watch->mu);
      watch->self = nullptr;
    }
    reg.Reset();
    // Work posted by a cancellation that came too late runs later and finds
    // the dial over.
    dialing_ = false;
    if (ctx.Done()) return base::Failf("websocket dial {}: cancelled", base::Quote(url));
    if (timedOut) return base::Failf("websocket dial {}: timed out", base::Quote(url));
    if (failed) {
      if (step == "handshake" && res.result_int() != 0 && res.result_int() != 101) {
        return base::Fail(Refused(url, static_cast<int>(res.result_int()), std::string(res.reason())));
      }
      if (step == "connect" || step == "resolve") {
        return base::Failf("websocket dial {}: {}", base::Quote(url), failed.message());
      }
      return base::Failf("websocket handshake {}: {}", base::Quote(url), failed.message());
    }
    ws_.read_message_max(opts.MaxMessage);
    if (opts.WriteBuffer > 0) {
      ws_.auto_fragment(true);
      ws_.write_buffer_bytes(opts.WriteBuffer);
    }
    if (opts.ReadBuffer > 0) buf_.reserve(opts.ReadBuffer);
    guard_.emplace(io_.get_executor());
    return base::Ok();
  }

 protected:
  asio::io_context io_;
  websocket::stream<Next> ws_;
  tcp::resolver resolver_{io_};
  bool dialing_ = true;  // the client's thread only
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;

  void stopDial() {
    if (!dialing_) return;
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  beast::flat_buffer buf_;
};

}  // namespace murvo::wsclient::detail
