/*
 * Pins down which addresses the guard lets through and the exact wording of its refusals. The
 * table test runs whole URLs through CheckURL, mostly with literal addresses, which getaddrinfo
 * converts without a name lookup. A second test covers text that cannot be split and a name that
 * cannot be resolved. The last one calls the text form of IsBlockedAddress directly, to probe the
 * edges of the ranges.
 */
#include "internal/browser/guard.hpp"

#include <gtest/gtest.h>

namespace murvo::browser {
namespace {

TEST(CheckURL, Table) {
  struct Case {
    const char* url;
    const char* want;  // "" when allowed; else the whole refusal
  } cases[] = {
      {"  HTTPS://198.51.100.10/page  ", ""},
      {"http://172.32.0.1/", ""},
      {"http://[2001:db8::1]/", ""},
      {"http://100.128.0.1/", ""},
      {"http://192.0.0.9/", ""},
      {"http://[64:ff9b::808:808]/", ""},
      {"http://[2001:3::1]/", ""},
      {"http://223.255.255.255/", ""},
      {"http://[2002:c633:640a::1]/", ""},  // 6to4 of 198.51.100.10
      // Shared address space, the other special-purpose ranges that are not
      // globally reachable, and NAT64 judged by the IPv4 address it carries.
      {"http://100.64.0.1:8080/x", "100.64.0.1 resolves to 100.64.0.1, which is not reachable from an agent's browser"},
      {"http://100.127.255.255/", "100.127.255.255 resolves to 100.127.255.255, which is not reachable from an agent's browser"},
      {"http://192.0.0.8/", "192.0.0.8 resolves to 192.0.0.8, which is not reachable from an agent's browser"},
      {"http://198.19.0.1/", "198.19.0.1 resolves to 198.19.0.1, which is not reachable from an agent's browser"},
      {"http://240.0.0.1/", "240.0.0.1 resolves to 240.0.0.1, which is not reachable from an agent's browser"},
      {"http://255.255.255.255/", "255.255.255.255 resolves to 255.255.255.255, which is not reachable from an agent's browser"},
      {"http://[::ffff:100.64.1.1]/", "::ffff:100.64.1.1 resolves to 100.64.1.1, which is not reachable from an agent's browser"},
      {"http://[64:ff9b::a9fe:a9fe]/",
       "64:ff9b::a9fe:a9fe resolves to 169.254.169.254, which is not reachable from an agent's browser"},
      {"http://[64:ff9b::7f00:1]/", "64:ff9b::7f00:1 resolves to 127.0.0.1, which is not reachable from an agent's browser"},
      {"http://[64:ff9b:1::1]/", "64:ff9b:1::1 resolves to 64:ff9b:1::1, which is not reachable from an agent's browser"},
      {"http://[100::1]/", "100::1 resolves to 100::1, which is not reachable from an agent's browser"},
      {"http://[2001:2::1]/", "2001:2::1 resolves to 2001:2::1, which is not reachable from an agent's browser"},
      {"http://[3fff::1]/", "3fff::1 resolves to 3fff::1, which is not reachable from an agent's browser"},
      {"http://[5f00::1]/", "5f00::1 resolves to 5f00::1, which is not reachable from an agent's browser"},
      // Multicast groups, and 6to4 judged by the IPv4 address it routes to.
      {"http://224.0.0.1/", "224.0.0.1 resolves to 224.0.0.1, which is not reachable from an agent's browser"},
      {"http://239.255.255.250:1900/",
       "239.255.255.250 resolves to 239.255.255.250, which is not reachable from an agent's browser"},
      {"http://[::ffff:224.0.0.251]/", "::ffff:224.0.0.251 resolves to 224.0.0.251, which is not reachable from an agent's browser"},
      {"http://[ff02::1]/", "ff02::1 resolves to ff02::1, which is not reachable from an agent's browser"},
      {"http://[ff0e::fb]:5353/", "ff0e::fb resolves to ff0e::fb, which is not reachable from an agent's browser"},
      {"http://[2002:7f00:1::]/", "2002:7f00:1:: resolves to 2002:7f00:1::, which is not reachable from an agent's browser"},
      {"http://[2002:a9fe:a9fe::1]/",
       "2002:a9fe:a9fe::1 resolves to 2002:a9fe:a9fe::1, which is not reachable from an agent's browser"},
      {"http://[2002:c0a8:101::]/", "2002:c0a8:101:: resolves to 2002:c0a8:101::, which is not reachable from an agent's browser"},
      {"http://[2002:e000:1::]/", "2002:e000:1:: resolves to 2002:e000:1::, which is not reachable from an agent's browser"},
      {"ftp://198.51.100.10/file", "scheme \"ftp\" is not allowed; only http and https"},
      {"mailto:someone@example.com", "scheme \"mailto\" is not allowed; only http and https"},
      {"example.com/path", "scheme \"\" is not allowed; only http and https"},
      {"http:///path", "url has no host"},
      {"http://localhost/", "localhost is not reachable from an agent's browser"},
      {"http://LocalHost:8080/", "localhost is not reachable from an agent's browser"},
      {"http://127.0.0.2/", "127.0.0.2 resolves to 127.0.0.2, which is not reachable from an agent's browser"},
      {"http://[::1]:9222/json", "::1 resolves to ::1, which is not reachable from an agent's browser"},
      {"http://10.1.2.3/", "10.1.2.3 resolves to 10.1.2.3, which is not reachable from an agent's browser"},
      {"http://172.31.255.255/", "172.31.255.255 resolves to 172.31.255.255, which is not reachable from an agent's browser"},
      {"http://192.168.1.1/", "192.168.1.1 resolves to 192.168.1.1, which is not reachable from an agent's browser"},
      {"http://169.254.169.254/latest/meta-data/",
       "169.254.169.254 resolves to 169.254.169.254, which is not reachable from an agent's browser"},
      {"http://0.0.0.0:80/", "0.0.0.0 resolves to 0.0.0.0, which is not reachable from an agent's browser"},
      {"http://[::]/", ":: resolves to ::, which is not reachable from an agent's browser"},
      {"http://[fd12::1]/", "fd12::1 resolves to fd12::1, which is not reachable from an agent's browser"},
      {"http://[fe80::1]/", "fe80::1 resolves to fe80::1, which is not reachable from an agent's browser"},
      // An IPv4 address inside IPv6 is judged, and named, as the IPv4 address.
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1 resolves to 127.0.0.1, which is not reachable from an agent's browser"},
      {"http://[::ffff:169.254.169.254]/",
       "::ffff:169.254.169.254 resolves to 169.254.169.254, which is not reachable from an agent's browser"},
      // Short and hexadecimal IPv4 forms resolve to the address they stand for.
      {"http://0x7f.1/", "0x7f.1 resolves to 127.0.0.1, which is not reachable from an agent's browser"},
      {"http://user:pw@10.0.0.1:81/", "10.0.0.1 resolves to 10.0.0.1, which is not reachable from an agent's browser"},
  };
  for (const auto& c : cases) {
    auto st = CheckURL(c.url);
    if (c.want[0] == 0) {
      // The streamed part is evaluated only when the expectation fails, so error() is not read on
      // a result that holds a value.
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().What();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error and must not run without
      // one. A failure here also skips the remaining rows.
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().What(), c.want) << c.url;
    }
  }
}

TEST(CheckURL, ParseFailuresAndResolving) {
  // An unclosed bracket, a port with a letter in it, and a blank inside the host, where trimming
  // does not reach it.
  for (const char* bad : {"http://[::1/", "http://host:80x/", "http://a b/"}) {
    auto st = CheckURL(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().What().starts_with("not a url: ")) << st.error().What();
    // The error from SplitURL must stay reachable as the cause, not just be copied into the text.
    EXPECT_NE(st.error().Cause(), nullptr);
  }
  // The .invalid top-level domain is reserved and never resolves. The URL itself splits well, so
  // the refusal carries no "not a url" prefix.
  auto st = CheckURL("http://no-such-host.invalid/");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "could not resolve \"no-such-host.invalid\"");
}

TEST(IsBlockedAddress, Boundaries) {
  // The /12 compares the high four bits of the second byte: 16 is 0x10 and matches, 15 is 0x0f and
  // masks to 0.
  EXPECT_TRUE(IsBlockedAddress("172.16.0.0"));
  EXPECT_FALSE(IsBlockedAddress("172.15.255.255"));
  // fc00::/7 ignores the lowest bit of the first byte, so 0xfd masks to 0xfc and is blocked, while
  // 0xfe stays 0xfe.
  EXPECT_TRUE(IsBlockedAddress("fdff:ffff::1"));
  EXPECT_FALSE(IsBlockedAddress("fe00::1"));
  // fe80::/10 compares the top two bits of the second byte: 0xbf masks to 0x80 and matches, 0xc0
  // stays 0xc0 and does not.
  EXPECT_TRUE(IsBlockedAddress("febf::1"));
  EXPECT_FALSE(IsBlockedAddress("fec0::1"));
  // The same mapped prefix gives either answer, depending on the IPv4 address it carries.
  EXPECT_TRUE(IsBlockedAddress("::ffff:10.0.0.1"));
  EXPECT_FALSE(IsBlockedAddress("::ffff:8.8.8.8"));
  // Just past ::1/128 and ::/128. It is not IPv4-mapped either, as bytes 10 and 11 are zero rather
  // than 0xff.
  EXPECT_FALSE(IsBlockedAddress("::2"));
  EXPECT_FALSE(IsBlockedAddress("223.255.255.255"));
  EXPECT_TRUE(IsBlockedAddress("224.0.0.0"));
  EXPECT_TRUE(IsBlockedAddress("239.255.255.255"));
  // ff00::/8 is decided by the first byte alone, so 0xfe is outside whatever follows.
  EXPECT_FALSE(IsBlockedAddress("feff::1"));
  EXPECT_TRUE(IsBlockedAddress("ff00::"));
  EXPECT_TRUE(IsBlockedAddress("2002:a00:1::"));
  EXPECT_TRUE(IsBlockedAddress("2002:ac1f:ffff::"));
  EXPECT_FALSE(IsBlockedAddress("2002:ac20::"));
  EXPECT_FALSE(IsBlockedAddress("2002:808:808::1"));
  // One off the 6to4 prefix, so the 7f00:1 that follows must not be read as 127.0.0.1.
  EXPECT_FALSE(IsBlockedAddress("2003:7f00:1::"));
  EXPECT_FALSE(IsBlockedAddress("not an address"));
}

}  // namespace
}  // namespace murvo::browser
