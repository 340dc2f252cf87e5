/*
 * Checks parse_socket_address and format_socket_address together, and is_loopback_address on
 * parsed values. Each accepted text must format to its shortest form: leading zeros dropped from
 * the port, IPv6 lowercased with one zero run compressed, and a zone of 0 left out. Other texts
 * must be refused.
 */
#include "cli/socket_address.h"

#include <gtest/gtest.h>

namespace tolvarine {
namespace {

TEST(SocketAddress, StandardFormsRoundTripToTheirShortestText) {
  struct Case {
    const char* text;
    const char* formatted;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"127.1.2.3:0", "127.1.2.3:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"127.0.0.1:00080", "127.0.0.1:80"},
      {"[::1]:0", "[::1]:0"},
      {"[::]:1", "[::]:1"},
      {"[0:0:0:0:0:0:0:1]:5", "[::1]:5"},
      {"[FE80::0001%42]:7", "[fe80::1%42]:7"},
      {"[fe80::1%0]:7", "[fe80::1]:7"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
      {"[::ffff:7f00:1]:80", "[::ffff:127.0.0.1]:80"},
      {"[::127.0.0.1]:80", "[::7f00:1]:80"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},  // first of equal runs
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},  // the longest run
      {"[1:2:3:4:5:6:7:0]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[1:2:3:4:5:6:0:0]:1", "[1:2:3:4:5:6::]:1"},
      {"[::1%4294967295]:1", "[::1%4294967295]:1"},
  };
  for (const auto& c : cases) {
    const auto address = parse_socket_address(c.text);
    // ASSERT ends the case before *address would read an empty optional.
    ASSERT_TRUE(address.has_value()) << c.text;
    EXPECT_EQ(format_socket_address(*address), c.formatted) << c.text;
  }
}

TEST(SocketAddress, RefusesEverythingElse) {
  const char* cases[] = {
      "",          "127.0.0.1",        "127.0.0.1:",       "127.0.0.1:65536",  "127.0.0.1:-1",
      "127.0.0.1:+80", "127.0.0.1:0x50", "127.0.0.1:80 ",  " 127.0.0.1:80",   "127.0.0.01:80",
      "127.0.1:80", "127.0.0.0.1:80",   "256.0.0.1:80",     "localhost:80",     "::1",
      "::1:80",    "[::1]",            "[::1]:",           "[::1]80",          "[::1:80",
      "[127.0.0.1]:80", "[::1%]:80",   "[::1%eth0]:80",    "[::1%4294967296]:80", "[::1]:65536",
      "[1::2::3]:80", "[::1]:80]",     "[::1%1%2]:80",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_socket_address(text).has_value()) << text;
  }
  // The explicit length 13 keeps the NUL and the ":80" after it in the view. A plain C string
  // would stop at the NUL.
  EXPECT_FALSE(parse_socket_address(std::string_view("127.0.0.1\0:80", 13)).has_value());
}

TEST(SocketAddress, LoopbackIsAny127AddressAndOnlyTheIpv6OneItself) {
  struct Case {
    const char* text;
    bool loopback;
  };
  // Every 127.x.y.z address is loopback, but for IPv6 only ::1 is, with or without a zone.
  const Case cases[] = {
      {"127.0.0.1:8080", true},      {"127.1.2.3:0", true},         {"127.255.255.255:1", true},
      {"[::1]:0", true},             {"[::1%7]:0", true},           {"0.0.0.0:80", false},
      {"128.0.0.1:80", false},       {"10.0.0.1:80", false},        {"[::]:80", false},
      {"[::ffff:127.0.0.1]:80", false}, {"[::127.0.0.1]:80", false}, {"[fe80::1%1]:80", false},
  };
  for (const Case& c : cases) {
    auto address = parse_socket_address(c.text);
    ASSERT_TRUE(address.has_value()) << c.text;
    EXPECT_EQ(is_loopback_address(*address), c.loopback) << c.text;
  }
}

}  // namespace
}  // namespace tolvarine
