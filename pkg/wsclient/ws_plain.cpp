// The websocket transport over plain TCP ("ws"). Its operations are too heavy
// to compile in one unit with the dial: reading is instantiated in
// ws_plain_read.cpp, writing and closing in ws_plain_write.cpp, the opening
// handshake in ws_plain_handshake.cpp.
#include "pkg/wsclient/transport_beast_io.hpp"

namespace murvo::wsclient::detail {

extern template void BeastTransport<beast::tcp_stream>::Read(std::function<void(base::Result<Message>)>);
extern template void BeastTransport<beast::tcp_stream>::Write(MessageType, const std::string&,
                                                              std::function<void(base::Status)>);
extern template void BeastTransport<beast::tcp_stream>::Close(std::function<void()>);
extern template void BeastTransport<beast::tcp_stream>::Handshake(websocket::response_type&, const std::string&,
                                                                  const std::string&,
                                                                  std::function<void(beast::error_code)>);

base::Result<std::unique_ptr<Transport>> DialPlain(const base::Context& ctx, const std::string& url,
                                                   const Address& addr, const Options& opts) {
  auto t = std::make_unique<BeastTransport<beast::tcp_stream>>();
  auto st = t->Dial(ctx, url, addr, opts, [](beast::tcp_stream&, auto&& done) { done(beast::error_code{}); });
  if (!st) return base::Fail(st.error());
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace murvo::wsclient::detail
