// Writing and closing a websocket over TLS.
#include "pkg/wsclient/transport_beast_io.hpp"
#include "pkg/wsclient/transport_tls.hpp"

namespace murvo::wsclient::detail {

template void BeastTransport<TLSLayer>::Write(MessageType, const std::string&, std::function<void(base::Status)>);
template void BeastTransport<TLSLayer>::Close(std::function<void()>);

}  // namespace murvo::wsclient::detail
