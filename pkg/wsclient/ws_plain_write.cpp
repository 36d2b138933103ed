// Writing and closing a websocket over plain TCP.
#include "pkg/wsclient/transport_beast_io.hpp"

namespace murvo::wsclient::detail {

template void BeastTransport<beast::tcp_stream>::Write(MessageType, const std::string&,
                                                       std::function<void(base::Status)>);
template void BeastTransport<beast::tcp_stream>::Close(std::function<void()>);

}  // namespace murvo::wsclient::detail
