// The websocket transport over plain TCP ("ws").
#include "pkg/wsclient/transport_beast.hpp"

namespace murvo::wsclient::detail {

base::Result<std::unique_ptr<Transport>> DialPlain(const base::Context& ctx, const std::string& url,
                                                   const Address& addr, const Options& opts) {
  auto t = std::make_unique<BeastTransport<beast::tcp_stream>>();
  auto st = t->Dial(ctx, url, addr, opts, [](beast::tcp_stream&, auto&& done) { done(beast::error_code{}); });
  if (!st) return base::Fail(st.error());
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace murvo::wsclient::detail
