#pragma once
// The stream under a "wss" websocket.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/wsclient/transport_beast.hpp"

namespace murvo::wsclient::detail {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace murvo::wsclient::detail
