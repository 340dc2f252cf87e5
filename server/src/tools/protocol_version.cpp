/*
 * Decides which protocol version governs a request and whether it is on or after the newest one. A
 * string `_meta` version takes precedence over the session's recorded one, and every ordering goes
 * through the byte comparison in at_least_2026_07_28.
 */
#include "tools/protocol_version.h"

#include <algorithm>
#include <cstddef>

namespace tolvarine {

bool is_supported_protocol_version(std::string_view version) {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), version) !=
         kSupportedProtocolVersions.end();
}

bool at_least_2026_07_28(std::optional<std::string_view> version) {
  if (!version) return false;
  const std::string_view newest = kNewestProtocolVersion;
  const std::size_t common = std::min(version->size(), newest.size());
  // Bytes are compared as unsigned. For "2025-11-25" the first difference is at index 3, and '5' <
  // '6' gives false. "2026-07-28" matches all ten bytes and then passes the length test.
  for (std::size_t i = 0; i < common; ++i) {
    const auto mine = static_cast<unsigned char>((*version)[i]);
    const auto theirs = static_cast<unsigned char>(newest[i]);
    if (mine != theirs) return mine > theirs;
  }
  return version->size() >= newest.size();
}

std::optional<std::string> meta_protocol_version(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(kProtocolVersionMetaKey);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> request_protocol_version(const RequestContext& context) {
  if (auto version = meta_protocol_version(context.meta())) return version;
  return context.session_protocol_version();
}

bool negotiated_at_least_2026_07_28(const RequestContext& context) {
  auto version = request_protocol_version(context);
  return at_least_2026_07_28(version ? std::optional<std::string_view>(*version) : std::nullopt);
}

}  // namespace tolvarine
