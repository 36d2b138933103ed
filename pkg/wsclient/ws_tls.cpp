// The websocket transport over TLS ("wss"): the peer's certificate must chain
// to a trusted root (the system's, or Options::CAFile) and name the host.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "pkg/base/errors.hpp"
#include "pkg/wsclient/transport_beast_io.hpp"
#include "pkg/wsclient/transport_tls.hpp"

namespace murvo::wsclient::detail {

// Over TLS the websocket's operations are too heavy to compile in one unit:
// reading is instantiated here, writing and closing in ws_tls_write.cpp, the
// opening handshake in ws_tls_handshake.cpp.
template void BeastTransport<TLSLayer>::Read(std::function<void(base::Result<Message>)>);
extern template void BeastTransport<TLSLayer>::Write(MessageType, const std::string&,
                                                      std::function<void(base::Status)>);
extern template void BeastTransport<TLSLayer>::Close(std::function<void()>);
extern template void BeastTransport<TLSLayer>::Handshake(websocket::response_type&, const std::string&,
                                                          const std::string&, std::function<void(beast::error_code)>);

namespace ssl = asio::ssl;

namespace {

// The TLS settings live as long as the stream that uses them, and are made
// before it: the stream takes the verification mode as it is made.
struct TLSContext {
  explicit TLSContext(const Options& opts) {
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (opts.CAFile.empty()) {
      ctx.set_default_verify_paths(rootsError);
    } else {
      ctx.load_verify_file(opts.CAFile, rootsError);
    }
    ctx.set_verify_mode(ssl::verify_peer);
  }
  ssl::context ctx{ssl::context::tls_client};
  beast::error_code rootsError;
};

class TLSTransport : private TLSContext, public BeastTransport<TLSLayer> {
 public:
  explicit TLSTransport(const Options& opts) : TLSContext(opts), BeastTransport(TLSContext::ctx) {}
  const beast::error_code& RootsError() const { return rootsError; }
};

bool isIPAddress(const std::string& host) {
  beast::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

base::Result<std::unique_ptr<Transport>> DialTLS(const base::Context& ctx, const std::string& url,
                                                 const Address& addr, const Options& opts) {
  auto t = std::make_unique<TLSTransport>(opts);
  if (auto& ec = t->RootsError()) {
    return base::Failf("websocket dial {}: tls roots: {}", base::Quote(url), ec.message());
  }
  std::string host = addr.Host;
  auto st = t->Dial(ctx, url, addr, opts, [host](TLSLayer& layer, auto&& done) {
    SSLStream& s = layer.next_layer();
    SSL* h = s.native_handle();
    // The certificate must name the host (an address as an IP entry).
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = isIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                   : (SSL_set_tlsext_host_name(h, host.c_str()) == 1 &&
                                      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1);
    if (!named) return done(beast::error_code(asio::error::invalid_argument));
    s.set_verify_mode(ssl::verify_peer);
    s.async_handshake(ssl::stream_base::client, [done](beast::error_code ec) { done(ec); });
  });
  if (!st) return base::Fail(st.error());
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace murvo::wsclient::detail
