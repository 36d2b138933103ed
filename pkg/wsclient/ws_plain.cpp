// The websocket transport over plain TCP ("ws"); its opening handshake is
// instantiated in ws_plain_handshake.cpp.
#include "pkg/wsclient/transport_beast_io.hpp"

namespace murvo::wsclient::detail {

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
