// The opening handshake of a websocket over TLS.
#include "pkg/wsclient/transport_beast_io.hpp"
#include "pkg/wsclient/transport_tls.hpp"

namespace murvo::wsclient::detail {

template void BeastTransport<TLSLayer>::Handshake(websocket::response_type&, const std::string&, const std::string&,
                                                   std::function<void(beast::error_code)>);

}  // namespace murvo::wsclient::detail
