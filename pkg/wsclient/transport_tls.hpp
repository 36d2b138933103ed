#pragma once
// The stream under a "wss" websocket.
#include <cstddef>
#include <functional>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>

#include "pkg/wsclient/transport_beast.hpp"

namespace murvo::wsclient::detail {

// Asio's own TLS stream: lighter to compile than Beast's wrapper of it,
// whose coalescing of small writes a desktop stream does not need.
using SSLStream = asio::ssl::stream<beast::tcp_stream>;

// The completion of a TLS operation with its type erased. It keeps the
// executor the caller's handler is bound to, so it runs where that handler
// would have.
struct TLSDone {
  using executor_type = SSLStream::executor_type;
  executor_type get_executor() const noexcept { return ex; }
  void operator()(beast::error_code ec, std::size_t n) { fn(ec, n); }

  executor_type ex;
  std::move_only_function<void(beast::error_code, std::size_t)> fn;
};

// The TLS stream as the websocket sees it. The websocket's operations are
// instantiated once for each handler type they pass down, and Asio's TLS
// operations are heavy to compile: this layer hands every read and write to
// the TLS stream with one handler type, so those are compiled once, in
// ws_tls_stream.cpp, and the websocket's units stay light. The TLS stream
// itself uses only the first non-empty buffer of a sequence, so passing it
// just that one changes nothing.
class TLSLayer {
 public:
  using executor_type = SSLStream::executor_type;
  using next_layer_type = SSLStream;

  TLSLayer(asio::io_context& io, asio::ssl::context& ctx) : s_(io, ctx) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  SSLStream& next_layer() noexcept { return s_; }
  const SSLStream& next_layer() const noexcept { return s_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          readSome(first<asio::mutable_buffer>(b), erase(std::move(h)));
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          writeSome(first<asio::const_buffer>(b), erase(std::move(h)));
        },
        handler, buffers);
  }

  // The TLS shutdown of the websocket's closing handshake.
  template <class Handler>
  void asyncShutdown(Handler&& handler) {
    auto ex = asio::get_associated_executor(handler, s_.get_executor());
    shutdown(TLSDone{ex, [h = std::forward<Handler>(handler)](beast::error_code ec, std::size_t) mutable {
                       h(ec);
                     }});
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  template <class Handler>
  TLSDone erase(Handler h) {
    auto ex = asio::get_associated_executor(h, s_.get_executor());
    return TLSDone{ex, [h = std::move(h)](beast::error_code ec, std::size_t n) mutable { h(ec, n); }};
  }

  void readSome(asio::mutable_buffer b, TLSDone done);
  void writeSome(asio::const_buffer b, TLSDone done);
  void shutdown(TLSDone done);

  SSLStream s_;
};

// The websocket's closing handshake ends with the TLS shutdown.
template <class Handler>
void async_teardown(beast::role_type, TLSLayer& s, Handler&& handler) {
  s.asyncShutdown(std::forward<Handler>(handler));
}

}  // namespace murvo::wsclient::detail
