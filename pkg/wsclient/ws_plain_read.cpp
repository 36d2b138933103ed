// Reading a websocket over plain TCP.
#include "pkg/wsclient/transport_beast_io.hpp"

namespace murvo::wsclient::detail {

template void BeastTransport<beast::tcp_stream>::Read(std::function<void(base::Result<Message>)>);

}  // namespace murvo::wsclient::detail
