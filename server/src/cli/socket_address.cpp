/*
 * Parses and prints the IPv4 and IPv6 socket addresses held in SocketAddress, and tells loopback
 * addresses apart. Parsing splits the text into address and port: a leading "[" selects IPv6 with
 * an optional %scope, and otherwise the text before the last colon is the IPv4 address. The
 * address goes to inet_pton through a NUL-terminated copy, and the port and scope go through
 * parse_decimal. Printing builds the dotted IPv4 text and the compressed IPv6 text by hand.
 */
#include "cli/socket_address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <limits>

namespace tolvarine {
namespace {

// One or more ASCII digits (leading zeros allowed) whose value fits T.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so for the 16- and 32-bit types used here the 64-bit running
    // value cannot wrap; "65536" as a port fails at its last digit.
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}

// inet_pton wants a NUL-terminated text; addresses are short, so a bounded
// copy on the stack does.
template <std::size_t N>
bool parse_address(int family, std::string_view text, std::array<std::uint8_t, N>& out) {
  char buffer[64];
  // Texts of 64 bytes or more are refused before copying, and so are texts with an embedded NUL,
  // which would cut the copy short.
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return inet_pton(family, buffer, out.data()) == 1;
}

std::string format_ipv4(const std::array<std::uint8_t, 4>& a) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(a[i]);
  }
  return out;
}

// RFC 5952: lower-case hexadecimal without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) written "::", and the
// IPv4-mapped addresses written ::ffff:a.b.c.d.
std::string format_ipv6(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return "::ffff:" + format_ipv4({a[12], a[13], a[14], a[15]});
  }
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  }
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater, so of two equal runs the first keeps its place: 2001:db8:0:0:1:0:0:1
    // prints as "2001:db8::1:0:0:1".
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", never as "::".
  if (best_length < 2) best_start = 8;

  std::string out;
  char hex[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Jumps to the last group of the run, and the loop's increment moves past it. The next group
      // follows "::" with no extra colon because out already ends in ':'. All zeros print as "::",
      // and seven zero groups then 1 print as "::1".
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(groups[i]));
    out += hex;
  }
  return out;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    // The port must follow "]" directly, after a colon; "[::1]" alone or "[::1]x80" fails.
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    Ipv6SocketAddress result;
    const auto percent = inside.find('%');
    if (percent != std::string_view::npos) {
      const auto scope = parse_decimal<std::uint32_t>(inside.substr(percent + 1));
      if (!scope) return std::nullopt;
      result.scope_id = *scope;
      inside = inside.substr(0, percent);
    }
    if (!parse_address(AF_INET6, inside, result.address)) return std::nullopt;
    const auto port = parse_decimal<std::uint16_t>(rest.substr(1));
    if (!port) return std::nullopt;
    result.port = *port;
    return result;
  }
  // Splits at the last colon, so a text with no colon fails.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Ipv4SocketAddress result;
  if (!parse_address(AF_INET, text.substr(0, colon), result.address)) return std::nullopt;
  const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  result.port = *port;
  return result;
}

std::string format_socket_address(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4SocketAddress>(&address)) {
    return format_ipv4(v4->address) + ":" + std::to_string(v4->port);
  }
  const auto& v6 = std::get<Ipv6SocketAddress>(address);
  std::string out = "[" + format_ipv6(v6.address);
  // Scope 0 is left out, so "[fe80::1%0]:80" prints back without its scope.
  if (v6.scope_id != 0) out += "%" + std::to_string(v6.scope_id);
  out += "]:" + std::to_string(v6.port);
  return out;
}

bool is_loopback_address(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4SocketAddress>(&address)) return v4->address[0] == 127;
  constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::get<Ipv6SocketAddress>(address).address == kLoopback;
}

}  // namespace tolvarine
