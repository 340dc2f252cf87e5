/*
 * Escapes the compact JSON text of a pending batch byte by byte before it goes into a tool
 * description.
 */
#include "tools/description_escape.h"

#include <string_view>

namespace tolvarine {

std::string escape_for_description(const Json& value) {
  const std::string text = compact(value);
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else if (c == '&') {
      escaped += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
      escaped += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes already matched, so the loop resumes after the whole
      // three-byte character; the i + 2 < size test keeps those reads in bounds.
      i += 2;
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace tolvarine
