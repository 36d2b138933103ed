// The opening handshake of a websocket over plain TCP (the heaviest of its
// operations to compile, so in a unit of its own).
#include "pkg/wsclient/transport_beast_io.hpp"

namespace murvo::wsclient::detail {

template void BeastTransport<beast::tcp_stream>::Handshake(websocket::response_type&, const std::string&,
                                                           const std::string&, std::function<void(beast::error_code)>);

}  // namespace murvo::wsclient::detail
