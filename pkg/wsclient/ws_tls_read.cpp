// Reading a websocket over TLS.
#include "pkg/wsclient/transport_beast_io.hpp"
#include "pkg/wsclient/transport_tls.hpp"

namespace murvo::wsclient::detail {

template void BeastTransport<TLSStream>::Read(std::function<void(base::Result<Message>)>);

}  // namespace murvo::wsclient::detail
