#include "internal/cloudplane/ws_stream.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::cloudplane {

base::Result<size_t> wsStream::Read(std::span<char> buf) {
  // An empty message gives nothing to read: wait for the next one, so a
  // read never reports a zero count (the end) while the stream is open.
  while (restAt_ >= rest_.size()) {
    auto m = conn_->Receive();
    if (!m) return base::Fail(m.error());
    rest_ = std::move(m->Data);
    restAt_ = 0;
  }
  size_t n = std::min(buf.size(), rest_.size() - restAt_);
  std::memcpy(buf.data(), rest_.data() + restAt_, n);
  restAt_ += n;
  return n;
}

base::Status wsStream::Write(std::string_view data) {
  std::lock_guard g(writeMu_);
  if (closed_) return base::Failf("desktop stream is closed");
  // Waits while the worker is slow to take what is queued.
  return conn_->Write(wsclient::MessageType::Binary, data);
}

base::Status wsStream::Close() {
  // Marked first and the socket cut before the lock is taken: a write
  // waiting on a stalled worker then ends instead of holding the close up.
  if (closed_.exchange(true)) return base::Ok();
  conn_->Abort();
  std::lock_guard g(writeMu_);
  return base::Ok();
}

base::Result<std::string> websocketURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url = std::string(base) + std::string(path);
  auto colon = url.find(':');
  std::string scheme;
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    scheme = url.substr(0, colon);
    bool valid = std::all_of(scheme.begin(), scheme.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
    });
    if (!valid) scheme.clear();
  }
  std::ranges::transform(scheme, scheme.begin(), [](char ch) { return std::tolower(static_cast<unsigned char>(ch)); });
  std::string rest = scheme.empty() ? url : url.substr(colon + 1);
  if (scheme == "http") return "ws:" + rest;
  if (scheme == "https") return "wss:" + rest;
  if (scheme == "ws" || scheme == "wss") return scheme + ":" + rest;
  return base::Failf("worker url has scheme {}", base::Quote(scheme));
}

base::Result<std::unique_ptr<base::Conn>> dialWorkerStream(const base::Context& ctx, std::string_view base,
                                                           std::string_view path, std::string_view token,
                                                           const std::string& caFile) {
  auto url = websocketURL(base, path);
  if (!url) return base::Fail(url.error());
  wsclient::Options opts;
  opts.DialTimeout = std::chrono::seconds(20);
  opts.ReadBuffer = 65536;
  opts.WriteBuffer = 65536;
  opts.Headers = {{"Authorization", "Bearer " + std::string(token)}};
  opts.CAFile = caFile;
  auto c = wsclient::Client::Dial(ctx, *url, nullptr, nullptr, std::move(opts));
  if (!c) {
    if (auto line = wsclient::RefusedStatus(c.error()); !line.empty()) {
      return base::Fail(base::Error::Wrap("worker refused the desktop stream: " + line, c.error()));
    }
    return base::Fail(base::Wrap(c.error(), "worker desktop stream"));
  }
  return std::unique_ptr<base::Conn>(std::make_unique<wsStream>(std::move(*c)));
}

}  // namespace murvo::cloudplane
