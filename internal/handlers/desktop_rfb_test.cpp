/*
 * Feeds hand-built viewer bytes to the filter and compares what comes out, chunk by chunk. The
 * table test covers handshakes, split messages, dropped input and refused streams, with a gate
 * that gives one fixed answer per case. The second test changes the gate's answer between chunks
 * and counts the calls, which pins down when the filter asks.
 */
#include "internal/handlers/desktop_rfb.hpp"

#include <gtest/gtest.h>

namespace murvo::handlers {
namespace {

// Takes ints so that values above 127 can be listed without a cast each.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
const std::string kV8 = "RFB 003.008\n";
const std::string kReady = kV8 + B({1, 1});  // version, security None, shared flag
// Button mask 0, x = 10, y = 20: six bytes that count as input.
const std::string kPointer = B({5, 0, 0, 10, 0, 20});
// An incremental request from 0,0 for 5 * 256 = 1280 by 3 * 256 + 32 = 800 pixels; it is not
// input, so it passes without a hold.
const std::string kUpdate = B({3, 1, 0, 0, 0, 0, 5, 0, 3, 32});
// Key 97, the letter a, going down.
const std::string kKey = B({4, 1, 0, 0, 0, 0, 0, 97});

// The announced length and the real payload are separate, so a case can claim 2000000 bytes and
// send only the 8-byte header.
std::string CutText(int32_t len, size_t payload) {
  uint32_t u = static_cast<uint32_t>(len);
  std::string s = B({6, 0, 0, 0, int(u >> 24) & 255, int(u >> 16) & 255, int(u >> 8) & 255, int(u & 255)});
  return s + std::string(payload, 'x');
}

TEST(RFBInputFilter, HandshakeAndMessages) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool allow;
    std::vector<std::string> out;  // per chunk
    std::string err;               // of the last chunk
    // The phase after the last chunk; a refused unit leaves it where it was, as with security type
    // 16, which stays at 1.
    int phase;
  };
  // Two encodings, 4 + 2 * 4 = 12 bytes.
  std::string encodings = B({2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1});
  std::vector<Case> cases = {
      {"3.8 with security None reaches the messages after 14 bytes", {kReady}, false, {kReady}, "", 4},
      {"3.3 goes straight to the shared flag", {"RFB 003.003\n" + B({1})}, false, {"RFB 003.003\n" + B({1})}, "", 4},
      {"3.7 sends a security type", {"RFB 003.007\n" + B({1, 0})}, false, {"RFB 003.007\n" + B({1, 0})}, "", 4},
      {"VNC authentication forwards the 16-byte response",
       {kV8 + B({2}) + std::string(16, 'r') + B({1})}, false, {kV8 + B({2}) + std::string(16, 'r') + B({1})}, "", 4},
      {"a key split over two chunks passes whole after the second", {kReady, kKey.substr(0, 3), kKey.substr(3)}, true,
       {kReady, "", kKey}, "", 4},
      {"a split key is dropped whole without a hold", {kReady, kKey.substr(0, 3), kKey.substr(3)}, false,
       {kReady, "", ""}, "", 4},
      {"a pointer event without a hold is dropped, the update request behind it passes",
       {kReady, kPointer + kUpdate}, false, {kReady, kUpdate}, "", 4},
      {"pointer events pass while the viewer holds the desktop", {kReady, kPointer + kUpdate}, true,
       {kReady, kPointer + kUpdate}, "", 4},
      {"SetEncodings passes whatever its payload holds", {kReady, encodings}, false, {kReady, encodings}, "", 4},
      {"an extended clipboard length of -20 takes 28 bytes", {kReady, CutText(-20, 20) + kUpdate}, false,
       {kReady, kUpdate}, "", 4},
      {"a clipboard of 2000000 bytes fails on its first 8", {kReady, CutText(2000000, 0)}, true, {kReady, ""},
       "RFB client message of 2000008 bytes is too large", 4},
      {"the length -2^31 has a 64-bit size and fails", {kReady, CutText(INT32_MIN, 0)}, true, {kReady, ""},
       "RFB client message of 2147483656 bytes is too large", 4},
      {"message type 7 is unknown", {kReady, B({7, 0, 0, 0})}, true, {kReady, ""},
       "unsupported RFB client message type 7", 4},
      {"message type 1 is refused too", {kReady, B({1})}, true, {kReady, ""}, "unsupported RFB client message type 1",
       4},
      {"security type 16 is unknown", {kV8 + B({16})}, false, {kV8}, "unsupported RFB security type 16", 1},
      // Servers answer 3.5 in the 3.3 form: following it as 3.7 would put
      // the filter a byte behind and let hidden input through.
      {"other versions are refused", {"RFB 003.005\n" + B({1, 1})}, false, {""},
       "unsupported RFB protocol version \"RFB 003.005\\n\"", 0},
      {"the bytes before a failure in the same chunk are given back", {kReady + kUpdate + B({9})}, false,
       {kReady + kUpdate}, "unsupported RFB client message type 9", 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rfbInputFilter f([&] { return tc.allow; });
    for (size_t i = 0; i < tc.chunks.size(); i++) {
      auto r = f.Feed(tc.chunks[i]);
      EXPECT_EQ(r.Out, tc.out[i]) << "chunk " << i;
      // An error is allowed only on the last chunk, and only where the case names one; every chunk
      // before it must succeed.
      if (i + 1 < tc.chunks.size() || tc.err.empty()) {
        EXPECT_TRUE(r.Err) << r.Err.error().What();
      } else {
        // Fatal, because the next line reads an error that a successful result does not have.
        ASSERT_FALSE(r.Err);
        EXPECT_EQ(r.Err.error().What(), tc.err);
      }
    }
    EXPECT_EQ(f.phase(), tc.phase);
  }
}

TEST(RFBInputFilter, AsksTheGateWhenEachInputMessageIsComplete) {
  bool allow = false;
  int asked = 0;
  rfbInputFilter f([&] {
    asked++;
    return allow;
  });
  ASSERT_EQ(f.Feed(kReady).Out, kReady);
  EXPECT_EQ(f.Feed(kPointer).Out, "");
  allow = true;
  // The first event is complete and asks once; the two bytes behind it wait in the buffer without
  // asking.
  EXPECT_EQ(f.Feed(kPointer + kPointer.substr(0, 2)).Out, kPointer);
  allow = false;
  EXPECT_EQ(f.Feed(kPointer.substr(2)).Out, "");  // the hold ended before the message was complete
  // One question for each of the three completed pointer events, though the third came in two
  // pieces.
  EXPECT_EQ(asked, 3);
  // Picture messages never ask.
  EXPECT_EQ(f.Feed(kUpdate).Out, kUpdate);
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace murvo::handlers
