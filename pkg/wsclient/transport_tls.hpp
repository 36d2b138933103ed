#pragma once
// The stream under a "wss" websocket.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/wsclient/transport_beast.hpp"

namespace murvo::wsclient::detail {

// Asio's own TLS stream: lighter to compile than Beast's wrapper of it,
// whose coalescing of small writes a desktop stream does not need.
using TLSStream = asio::ssl::stream<beast::tcp_stream>;

}  // namespace murvo::wsclient::detail
