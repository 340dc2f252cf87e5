// The Host check of the transport, against DNS rebinding: a page served from
// another name must not reach the loopback server through the browser.
//
// The Host header (without one, the authority of an absolute request
// target) is lower-cased and split into host and port; the host, without
// IPv6 brackets, must equal an allowed entry's host, and an entry with a
// port also needs that port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace tolvarine {

struct AllowedHost {
  std::string host;
  std::optional<std::uint16_t> port;

  friend bool operator==(const AllowedHost&, const AllowedHost&) = default;
};

// "localhost", "127.0.0.1", "::1", any port.
std::vector<AllowedHost> loopback_hosts();

enum class HostVerdict { allowed, forbidden, invalid };

// `hosts` holds every Host header value of the request, in order; more than
// one is invalid.
HostVerdict check_host(std::span<const std::string_view> hosts, std::string_view target,
                       const std::vector<AllowedHost>& allowed);

inline constexpr std::string_view kForbiddenHostText = "Forbidden: Host header is not allowed";
inline constexpr std::string_view kInvalidHostText = "Bad Request: Invalid Host header";

}  // namespace tolvarine
