// Asio's TLS operations, compiled once for the one handler type the
// websocket's layer over them passes.
#include <boost/asio/bind_executor.hpp>

#include "pkg/wsclient/transport_tls.hpp"

namespace murvo::wsclient::detail {

void TLSLayer::readSome(asio::mutable_buffer b, TLSDone done) { s_.async_read_some(b, std::move(done)); }

void TLSLayer::writeSome(asio::const_buffer b, TLSDone done) { s_.async_write_some(b, std::move(done)); }

void TLSLayer::shutdown(TLSDone done) {
  auto ex = done.ex;
  s_.async_shutdown(asio::bind_executor(ex, [done = std::move(done)](beast::error_code ec) mutable { done(ec, 0); }));
}

}  // namespace murvo::wsclient::detail
