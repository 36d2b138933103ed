/*
 * Cuts the viewer's byte stream into whole protocol units and decides for each whether it is
 * passed on. Feed gathers bytes in buf_ and calls next until no complete unit is left; next walks
 * phase_ through the handshake and then sizes messages with rfbClientMessageSize. A dropped
 * message is still measured and consumed, which keeps the filter in step with the stream.
 */
#include "internal/handlers/desktop_rfb.hpp"

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::handlers {

namespace {

// The cast keeps bytes above 127 positive where char is signed. None of these readers checks
// bounds; callers test the size first.
uint8_t U8(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }
uint16_t U16(std::string_view b, size_t i) { return static_cast<uint16_t>((U8(b, i) << 8) | U8(b, i + 1)); }
// Big-endian, put together unsigned so that the shifts are well defined: FF FF FF EC becomes -20.
int32_t S32(std::string_view b, size_t i) {
  uint32_t u = (uint32_t(U8(b, i)) << 24) | (uint32_t(U8(b, i + 1)) << 16) | (uint32_t(U8(b, i + 2)) << 8) |
               uint32_t(U8(b, i + 3));
  return static_cast<int32_t>(u);
}

}  // namespace

base::Result<RFBMessageSize> rfbClientMessageSize(std::string_view b) {
  int type = U8(b, 0);
  switch (type) {
    case 0: return RFBMessageSize{20, false};    // SetPixelFormat
    case 3: return RFBMessageSize{10, false};    // FramebufferUpdateRequest
    case 4: return RFBMessageSize{8, true};      // KeyEvent
    case 5: return RFBMessageSize{6, true};      // PointerEvent
    case 150: return RFBMessageSize{10, false};  // EnableContinuousUpdates
    case 250: return RFBMessageSize{4, true};    // xvp
    case 2:                                      // SetEncodings
      if (b.size() < 4) return RFBMessageSize{0, false};
      // Two encodings make 4 + 4 * 2 = 12 bytes.
      return RFBMessageSize{4 + 4 * int64_t(U16(b, 2)), false};
    case 6: {  // ClientCutText; a negative length is the extended clipboard form
      if (b.size() < 8) return RFBMessageSize{0, true};
      int64_t n = S32(b, 4);
      // The sign only marks the form, so the magnitude counts: -20 gives 8 + 20 = 28 bytes.
      return RFBMessageSize{8 + (n < 0 ? -n : n), true};
    }
    case 248:  // ClientFence
      if (b.size() < 9) return RFBMessageSize{0, false};
      return RFBMessageSize{9 + int64_t(U8(b, 8)), false};
    case 251:  // SetDesktopSize
      if (b.size() < 8) return RFBMessageSize{0, true};
      return RFBMessageSize{8 + 16 * int64_t(U8(b, 6)), true};
    default: return base::Failf("unsupported RFB client message type {}", type);
  }
}

// Takes nothing from the buffer itself. An empty Unit asks for more bytes and leaves phase_ alone,
// so the same unit is tried again on the next Feed.
base::Result<rfbInputFilter::Unit> rfbInputFilter::next(std::string_view b) {
  switch (phase_) {
    case 0: {
      if (b.size() < 12) return Unit{};
      std::string_view v = b.substr(0, 12);
      // Only versions whose handshake is known: a 3.3 client sends no
      // security type (the server picks it), 3.7 and 3.8 send one byte.
      // Servers answer other versions in either form, so guessing would
      // leave the filter a byte off the stream.
      if (v == "RFB 003.003\n") {
        phase_ = 3;
      } else if (v == "RFB 003.007\n" || v == "RFB 003.008\n") {
        phase_ = 1;
      } else {
        return base::Failf("unsupported RFB protocol version {}", base::Quote(v));
      }
      return Unit{12, true};
    }
    case 1: {
      if (b.empty()) return Unit{};
      int t = U8(b, 0);
      // Type 1 has no authentication step and skips phase 2; type 2 is followed by a 16-byte
      // response.
      if (t == 1) phase_ = 3;
      else if (t == 2) phase_ = 2;
      else return base::Failf("unsupported RFB security type {}", t);
      return Unit{1, true};
    }
    case 2:
      if (b.size() < 16) return Unit{};
      phase_ = 3;
      return Unit{16, true};
    case 3:
      if (b.empty()) return Unit{};
      phase_ = 4;
      return Unit{1, true};
    default: {
      if (b.empty()) return Unit{};
      auto size = rfbClientMessageSize(b);
      if (!size) return std::unexpected(size.error());
      // Checked before waiting for the rest, so an oversized message fails on its header instead
      // of piling up in buf_.
      if (size->Length > kMaxRFBClientMessage) {
        return base::Failf("RFB client message of {} bytes is too large", size->Length);
      }
      if (size->Length == 0 || static_cast<int64_t>(b.size()) < size->Length) return Unit{};
      // The gate is asked only for a complete input message, so the answer is that of the moment
      // it would be passed on. With no gate set, input is dropped.
      bool forward = !size->Input || (allow_ && allow_());
      return Unit{static_cast<size_t>(size->Length), forward};
    }
  }
}

RFBFeedResult rfbInputFilter::Feed(std::string_view bytes) {
  RFBFeedResult res;
  buf_.append(bytes);
  size_t pos = 0;
  while (true) {
    auto u = next(std::string_view(buf_).substr(pos));
    if (!u) {
      // The failing unit stays in buf_ and phase_ is unchanged, so another Feed would fail again.
      res.Err = std::unexpected(u.error());
      break;
    }
    if (u->n == 0) break;
    if (u->forward) res.Out.append(buf_, pos, u->n);
    pos += u->n;
  }
  // Keep only what is left, in a buffer of its own size.
  if (pos >= buf_.size()) std::string().swap(buf_);
  else if (pos > 0) buf_ = buf_.substr(pos);
  return res;
}

}  // namespace murvo::handlers
