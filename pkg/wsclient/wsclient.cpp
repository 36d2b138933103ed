#include "pkg/wsclient/wsclient.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/base/text.hpp"

namespace murvo::wsclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

base::Result<Address> ParseAddress(const std::string& url) {
  std::string_view u(url);
  if (!u.starts_with("ws://")) return base::Failf("not a ws:// address: {}", base::Quote(url));
  u.remove_prefix(5);
  auto slash = u.find('/');
  std::string_view hostport = u.substr(0, slash);
  Address a;
  a.Target = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return base::Failf("bad host in {}", base::Quote(url));
    a.Host = std::string(hostport.substr(1, close - 1));
    auto rest = hostport.substr(close + 1);
    a.Port = rest.starts_with(':') ? std::string(rest.substr(1)) : "80";
  } else {
    auto colon = hostport.rfind(':');
    a.Host = std::string(hostport.substr(0, colon));
    a.Port = colon == std::string_view::npos ? "80" : std::string(hostport.substr(colon + 1));
  }
  if (a.Host.empty()) return base::Failf("no host in {}", base::Quote(url));
  return a;
}

struct Client::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{asio::make_strand(io)};
  beast::flat_buffer buf;
  std::deque<std::string> out;  // guarded by running on the strand
  bool writing = false;
  std::atomic<bool> closed{false};
  std::once_flag closed_once;
  MessageFunc on_message;
  CloseFunc on_close;
  std::thread thread;

  void Finish(const base::Error& why) {
    std::call_once(closed_once, [&] {
      closed = true;
      if (on_close) on_close(why);
    });
  }

  void Read() {
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->Finish(base::Errorf("websocket closed: {}", ec.message()));
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws).socket().close(ignored);
        return;
      }
      std::string msg = beast::buffers_to_string(self->buf.data());
      self->buf.consume(self->buf.size());
      if (self->on_message) self->on_message(std::move(msg));
      self->Read();
    });
  }

  void WriteNext() {
    if (writing || out.empty() || closed) return;
    writing = true;
    ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing = false;
      self->out.pop_front();
      if (ec) {
        self->Finish(base::Errorf("websocket write failed: {}", ec.message()));
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws).socket().close(ignored);
        return;
      }
      self->WriteNext();
    });
  }

  void Shut() {
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      if (!self->ws.is_open()) {
        self->Finish(base::Errorf("websocket closed"));
        return;
      }
      beast::get_lowest_layer(self->ws).expires_after(std::chrono::seconds(2));
      self->ws.async_close(websocket::close_code::normal, [self](beast::error_code) {
        self->Finish(base::Errorf("websocket closed"));
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws).socket().close(ignored);
      });
    });
  }
};

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, const std::string& url,
                                                   MessageFunc on_message, CloseFunc on_close, Options opts) {
  auto addr = ParseAddress(url);
  if (!addr) return base::Fail(addr.error());
  auto impl = std::make_shared<Impl>();
  impl->on_message = std::move(on_message);
  impl->on_close = std::move(on_close);
  auto& lowest = beast::get_lowest_layer(impl->ws);
  // The dial is synchronous with a deadline, and a cancelled context closes
  // the socket under it.
  auto reg = ctx.OnDone([impl] {
    asio::post(impl->ws.get_executor(), [impl] {
      beast::error_code ignored;
      beast::get_lowest_layer(impl->ws).socket().close(ignored);
    });
  });
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto found = resolver.resolve(addr->Host, addr->Port, ec);
  if (ec) return base::Failf("websocket dial {}: {}", base::Quote(url), ec.message());
  lowest.expires_after(opts.DialTimeout);
  // Synchronous operations on the stream run on this thread; the io_context
  // runs only later, so nothing else touches the stream meanwhile.
  asio::connect(lowest.socket(), found, ec);
  if (ec) return base::Failf("websocket dial {}: {}", base::Quote(url), ec.message());
  impl->ws.read_message_max(opts.MaxMessage);
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "murvo");
  }));
  std::string host = addr->Host.find(':') != std::string::npos ? "[" + addr->Host + "]" : addr->Host;
  lowest.socket().set_option(tcp::no_delay(true), ec);
  impl->ws.handshake(host + ":" + addr->Port, addr->Target, ec);
  if (ec || ctx.Done()) {
    return base::Failf("websocket handshake {}: {}", base::Quote(url), ec ? ec.message() : "cancelled");
  }
  lowest.expires_never();
  reg.Reset();
  impl->Read();
  impl->thread = std::thread([impl] { impl->io.run(); });
  return std::unique_ptr<Client>(new Client(impl));
}

Client::~Client() {
  Close();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

base::Status Client::Send(std::string text) {
  if (impl_->closed) return base::Failf("websocket closed");
  asio::post(impl_->ws.get_executor(), [impl = impl_, text = std::move(text)]() mutable {
    impl->out.push_back(std::move(text));
    impl->WriteNext();
  });
  return base::Ok();
}

void Client::Close() {
  if (impl_->closed) {
    // The peer may have ended it; make sure the loop winds down.
    asio::post(impl_->ws.get_executor(), [impl = impl_] {
      beast::error_code ignored;
      beast::get_lowest_layer(impl->ws).socket().close(ignored);
    });
    return;
  }
  impl_->Shut();
}

bool Client::Closed() const { return impl_->closed; }

}  // namespace murvo::wsclient
