/*
 * Checks the Host header, or else an absolute target's authority, against the allowed entries.
 * Input is invalid when there are several Host values, control or non-ASCII bytes, or a malformed
 * bracket or port. Otherwise letters are lower-cased and the text is split into host and port. The
 * host must equal an entry's host, and the port is compared only when the entry has one.
 */
#include "mcp/host_check.h"

#include <algorithm>

namespace tolvarine {
namespace {

// The authority of an absolute-form target ("http://host:port/path").
std::optional<std::string_view> target_authority(std::string_view target) {
  auto scheme_end = target.find("://");
  // A target starting with '/' has no authority, even when "://" appears later in its query, so a
  // request without a Host header is then invalid.
  if (scheme_end == std::string_view::npos || target.empty() || target.front() == '/') return std::nullopt;
  std::string_view rest = target.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

bool parse_port(std::string_view text, std::optional<std::uint16_t>& port) {
  // An empty port, as in "localhost:", is accepted and leaves the port unset.
  if (text.empty()) return true;
  // More than five digits is refused before summing, so the 32-bit value cannot overflow; 65536 to
  // 99999 fail the range check below.
  if (text.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::vector<AllowedHost> loopback_hosts() {
  return {{"localhost", std::nullopt}, {"127.0.0.1", std::nullopt}, {"::1", std::nullopt}};
}

HostVerdict check_host(std::span<const std::string_view> hosts, std::string_view target,
                       const std::vector<AllowedHost>& allowed) {
  if (hosts.size() > 1) return HostVerdict::invalid;
  std::optional<std::string_view> raw = hosts.empty() ? target_authority(target) : hosts.front();
  if (!raw || raw->empty()) return HostVerdict::invalid;

  std::string value;
  value.reserve(raw->size());
  for (char c : *raw) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return HostVerdict::invalid;
    value.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }

  std::string_view text = value;
  std::string_view host;
  std::optional<std::uint16_t> port;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return HostVerdict::invalid;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !parse_port(rest.substr(1), port)) return HostVerdict::invalid;
    }
  } else {
    // Without brackets the first colon splits, so an unbracketed "::1" yields an empty host and is
    // invalid.
    auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos && !parse_port(text.substr(colon + 1), port)) return HostVerdict::invalid;
  }
  if (host.empty()) return HostVerdict::invalid;

  bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const AllowedHost& entry) {
    // An entry with a port needs an equal port; a Host without a port then fails that entry, since
    // an empty optional differs from a set one.
    return entry.host == host && (!entry.port || entry.port == port);
  });
  return ok ? HostVerdict::allowed : HostVerdict::forbidden;
}

}  // namespace tolvarine
