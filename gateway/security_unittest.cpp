/*
 * Checks the token, the token file and the request checks against tables of inputs and expected
 * verdicts. Most tables pair accepted forms with near misses, such as a neighbouring port or a
 * name that merely starts or ends like an allowed one. The token file test works on the real file
 * system in a temporary folder, so it depends on the access lists that the system applies there.
 */
#include "gateway/security.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <set>

#include "tests/support/test_support.h"

namespace tovask::gateway {
namespace {

TEST(Security, TokensAreFreshHexOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string t = makeToken();
    // ASSERT rather than EXPECT: with a wrong length the other checks on this token would say
    // little.
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Security, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},   {"::1", true},         {"[::1]", true},
      {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},      {"::", false},         {"10.0.0.1", false},
      {"128.0.0.1", false},       {"::ffff:10.0.0.1", false}, {"::2", false},     {"localhost", false},
      {"127.0.0.1.evil", false},  {"", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(isLoopbackAddress(address), loopback) << address;
  EXPECT_TRUE(isIpAddress("0.0.0.0"));
  EXPECT_TRUE(isIpAddress("fe80::1"));
  // Brackets are accepted by isLoopbackAddress but not here.
  EXPECT_FALSE(isIpAddress("[::1]"));
  EXPECT_FALSE(isIpAddress("localhost"));
}

TEST(Security, HostAndOriginNameTheGatewayAndItsPort) {
  // One plain name and one IPv6 address without brackets, which the constructor has to add for
  // "[fe80::1]:8642" to match.
  const Authority a(8642, {"desk.local", "fe80::1"});
  const std::pair<const char*, bool> hosts[] = {
      {"127.0.0.1:8642", true},   {"[::1]:8642", true},        {"localhost:8642", true},
      {"LocalHost:8642", true},   {"desk.local:8642", true},   {"[fe80::1]:8642", true},
      {"127.0.0.1", false},       {"127.0.0.1:80", false},     {"127.0.0.1:86420", false},
      {"evil.com:8642", false},   {"127.0.0.1.evil.com:8642", false}, {":8642", false},
      {"", false},                {"::1:8642", false},
  };
  for (const auto& [host, allowed] : hosts) EXPECT_EQ(a.hostAllowed(host), allowed) << host;
  const std::pair<const char*, bool> origins[] = {
      {"http://127.0.0.1:8642", true}, {"http://localhost:8642", true}, {"https://127.0.0.1:8642", false},
      {"null", false},                 {"http://evil.com", false},      {"http://127.0.0.1:8643", false},
      {"127.0.0.1:8642", false},       {"", false},
  };
  for (const auto& [origin, allowed] : origins) EXPECT_EQ(a.originAllowed(origin), allowed) << origin;
}

TEST(Security, TheTokenAHeaderACookieOrAQueryPresents) {
  const std::string cookie = "tovask_token_8642";
  struct Case {
    const char* authorization;
    const char* cookies;
    const char* target;
    TokenSource source;
    const char* value;
  };
  // The second row offers all three sources at once and expects the header to win.
  // "xtovask_token_8642" and "mytoken" show that names are compared whole, not by their ending.
  const Case cases[] = {
      {"Bearer abc", "", "/", TokenSource::Header, "abc"},
      {"Bearer abc", "tovask_token_8642=zzz", "/?token=q", TokenSource::Header, "abc"},
      {"", "a=1; tovask_token_8642=xyz; b=2", "/", TokenSource::Cookie, "xyz"},
      {"", "tovask_token_8643=xyz", "/", TokenSource::None, ""},
      {"", "xtovask_token_8642=xyz", "/", TokenSource::None, ""},
      {"", "", "/?a=1&token=q1&b", TokenSource::Query, "q1"},
      {"", "", "/?mytoken=q1", TokenSource::None, ""},
      {"Basic abc", "", "/", TokenSource::None, ""},
      {"Bearer ", "", "/", TokenSource::None, ""},
  };
  for (const Case& c : cases) {
    const PresentedToken t = presentedToken(c.authorization, c.cookies, c.target, cookie);
    EXPECT_EQ(t.source, c.source) << c.authorization << " | " << c.cookies << " | " << c.target;
    EXPECT_EQ(t.value, c.value);
  }
  EXPECT_EQ(targetPath("/api/x.csv?token=1"), "/api/x.csv");
}

TEST(Security, TheTokenFileHoldsTheTokenAndIsMadeAnew) {
  const test::TempFolder temp;
  const std::string& folder = temp.path();
  const std::string path = folder + "\\sub\\gateway.token";
  // "sub" does not exist yet, so this call has to make the folder; the second call finds both
  // folder and file in place.
  TokenFile first = writeTokenFile(path, "aaaa");
  EXPECT_EQ(test::readFile(path), "aaaa\n");
  // Written again: the old file goes, with whatever access list it had.
  TokenFile second = writeTokenFile(path, "bbbb");
  EXPECT_EQ(test::readFile(path), "bbbb\n");
  EXPECT_TRUE(second.userOnly) << second.note;
  // Whether the file was new or replaced must make no difference to the access list found.
  EXPECT_EQ(first.userOnly, second.userOnly);
  // Two levels are missing here and only the last folder of a path is created, so the call has to
  // throw.
  EXPECT_THROW(writeTokenFile(folder + "\\no\\such\\folder\\t", "x"), std::runtime_error);
}

}  // namespace
}  // namespace tovask::gateway
