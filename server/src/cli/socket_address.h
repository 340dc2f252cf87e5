// Socket addresses in their standard textual forms.
//
// Parsed: a.b.c.d:port, or [ipv6]:port with an optional %scope (decimal)
// inside the brackets. Written back: a.b.c.d:port, or the IPv6 address in its
// shortest standard form (RFC 5952) in brackets, with %scope only when the
// scope is not 0. Plain values, free of any socket library, so the command
// line and the messages that name an address need no networking headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvarine {

struct Ipv4SocketAddress {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;

  friend bool operator==(const Ipv4SocketAddress&, const Ipv4SocketAddress&) = default;
};

struct Ipv6SocketAddress {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  friend bool operator==(const Ipv6SocketAddress&, const Ipv6SocketAddress&) = default;
};

using SocketAddress = std::variant<Ipv4SocketAddress, Ipv6SocketAddress>;

// Empty when `text` is not exactly one address and port in a standard form:
// no host names, no IPv6 address without brackets, octets without leading
// zeros, a decimal port from 0 to 65535.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

std::string format_socket_address(const SocketAddress& address);

// An IPv4 address whose first octet is 127, or the IPv6 address ::1 (not its
// IPv4-mapped forms); the port and the scope are not looked at.
bool is_loopback_address(const SocketAddress& address);

}  // namespace tolvarine
