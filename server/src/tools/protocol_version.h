// Protocol versions: which the server accepts, which one governs a request,
// and the one ordering test that every era-dependent rule uses.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "mcp/request_context.h"

namespace tolvarine {

inline constexpr std::string_view kNewestProtocolVersion = "2026-07-28";
// Newest first: initialize negotiates among them, discover lists them in this
// order, and the unsupported-version error names them.
inline constexpr std::array<std::string_view, 3> kSupportedProtocolVersions = {"2026-07-28", "2025-11-25",
                                                                                "2025-06-18"};
// What initialize answers when the client asks for a version it cannot have.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

inline constexpr std::string_view kProtocolVersionMetaKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesMetaKey = "io.modelcontextprotocol/clientCapabilities";

bool is_supported_protocol_version(std::string_view version);

// Orders versions as their dates sort: the first min(length, 10) bytes are
// compared with "2026-07-28"; when they are equal, a version of 10 bytes or
// more counts as at least that. An absent version never does.
bool at_least_2026_07_28(std::optional<std::string_view> version);

// The request's `_meta` protocol version: the member when it is a string.
std::optional<std::string> meta_protocol_version(const Json& meta);

// The version that governs a request: its `_meta` one, else the one its
// session recorded when it began; absent when neither exists.
std::optional<std::string> request_protocol_version(const RequestContext& context);

// at_least_2026_07_28 of the request's protocol version.
bool negotiated_at_least_2026_07_28(const RequestContext& context);

}  // namespace tolvarine
