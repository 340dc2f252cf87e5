/*
 * Matches a request target against "/mcp", against "/mcp/agent/" plus one segment, or against
 * nothing. target_path drops the scheme and authority of an absolute-form target, and also the
 * query. match_route then compares the path, and it passes an agent segment to
 * percent_decode_segment. That function decodes %XX escapes and rejects any result that is_utf8
 * does not accept.
 */
#include "http/route_path.h"

#include <cstdint>

namespace tolvarine {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex digit, so the caller keeps the '%' as a literal.
  return -1;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    // A sequence cut off at the end of the text is rejected.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Example: C3 A9 gives (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9, a valid
      // two-byte code.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      // Example: C0 80 decodes to 0 with length 2, which is overlong, so it is rejected.
      return false;
    }
    i += length;
  }
  return true;
}

// The path of an origin-form target ("/mcp?x"), or of an absolute-form one
// ("http://host:port/mcp?x"), without the query; other forms have none.
std::string_view target_path(std::string_view target) {
  // An empty target skips this block and yields an empty path, which matches no route.
  if (!target.empty() && target.front() != '/') {
    const auto scheme_end = target.find("://");
    // Asterisk-form ("*") and authority-form targets have no "://" and so have no path.
    if (scheme_end == std::string_view::npos) return {};
    target.remove_prefix(scheme_end + 3);
    const auto path_start = target.find_first_of("/?");
    if (path_start == std::string_view::npos) return {};
    target.remove_prefix(path_start);
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string decoded;
  decoded.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // A '%' needs two more characters: "a%41" becomes "aA", while a trailing "%4" stays as it is.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int high = hex_value(segment[i + 1]);
      int low = hex_value(segment[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(segment[i]);
  }
  if (!is_utf8(decoded)) return std::nullopt;
  return decoded;
}

RouteMatch match_route(std::string_view target) {
  const std::string_view path = target_path(target);
  if (path == "/mcp") return McpRoute{};
  constexpr std::string_view prefix = "/mcp/agent/";
  // The strict > makes "/mcp/agent/" with an empty segment NoRoute.
  if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) {
    std::string_view segment = path.substr(prefix.size());
    // A literal slash means more than one segment: "/mcp/agent/a/b" has no route.
    if (segment.find('/') != std::string_view::npos) return NoRoute{};
    auto decoded = percent_decode_segment(segment);
    if (!decoded) return UndecodableSegment{};
    return AgentRoute{std::move(*decoded)};
  }
  return NoRoute{};
}

}  // namespace tolvarine
