// Inbox addresses: "tolvarine://inbox/" followed by a subscription handle.
//
// An address is kept and compared exactly as the client sent it; it is never
// rebuilt from a handle.
#pragma once

#include <optional>
#include <string_view>

namespace tolvarine {

inline constexpr std::string_view kInboxUriPrefix = "tolvarine://inbox/";

// The handle that the address names: everything after the prefix, a view into
// `uri`. Nothing unless the prefix matches byte for byte and the rest begins
// with "sub_" and holds no '/'. The handle's length and digits are not
// examined, and whether it exists is the caller's question.
std::optional<std::string_view> parse_inbox_uri(std::string_view uri);

}  // namespace tolvarine
