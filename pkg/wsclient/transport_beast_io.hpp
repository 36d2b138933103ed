/*
 * Moves messages between the websocket stream and the callers' completions. Each operation starts
 * asynchronous work and returns; its completion runs inside Run, or inside Dial for the opening
 * handshake. Read and Write turn stream errors into base errors.
 */
#pragma once
// The websocket operations of BeastTransport, for the units that instantiate them.
#include "pkg/base/errors.hpp"
#include "pkg/wsclient/transport_beast.hpp"

namespace murvo::wsclient::detail {

template <class Next>
void BeastTransport<Next>::Read(std::function<void(base::Result<Message>)> done) {
  ws_.async_read(buf_, [this, done = std::move(done)](beast::error_code ec, size_t) {
    if (ec == websocket::error::closed) return done(base::Fail(base::Error(closeText(ws_.reason()))));
    if (ec) return done(base::Failf("websocket closed: {}", ec.message()));
    Message m;
    m.Type = ws_.got_text() ? MessageType::Text : MessageType::Binary;
    auto d = buf_.data();
    m.Data.assign(static_cast<const char*>(d.data()), d.size());
    // Empties the buffer, since the next read appends to whatever is left in it.
    buf_.consume(buf_.size());
    done(std::move(m));
  });
}

// Text or binary is a setting of the stream, so it is set before each write.
template <class Next>
void BeastTransport<Next>::Write(MessageType type, const std::string& data, std::function<void(base::Status)> done) {
  ws_.binary(type == MessageType::Binary);
  ws_.async_write(asio::buffer(data), [done = std::move(done)](beast::error_code ec, size_t) {
    if (ec) return done(base::Failf("websocket write failed: {}", ec.message()));
    done(base::Ok());
  });
}

// The close completion keeps the timer alive and cancels it, which gives the wait an error and
// skips Abort. If two seconds pass first, Abort makes the close fail, so done still runs.
template <class Next>
void BeastTransport<Next>::Close(std::function<void()> done) {
  auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(2));
  timer->async_wait([this](beast::error_code ec) {
    if (!ec) Abort();  // the peer never answered the close frame
  });
  ws_.async_close(websocket::close_code::normal, [timer, done = std::move(done)](beast::error_code) {
    timer->cancel();
    done();
  });
}

// res must outlive the operation: Dial reads its status afterwards to report a refusal such as
// 403.
template <class Next>
void BeastTransport<Next>::Handshake(websocket::response_type& res, const std::string& host,
                                     const std::string& target, std::function<void(beast::error_code)> done) {
  ws_.async_handshake(res, host, target, [done = std::move(done)](beast::error_code ec) { done(ec); });
}

}  // namespace murvo::wsclient::detail
