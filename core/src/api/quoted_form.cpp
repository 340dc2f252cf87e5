#include "api/quoted_form.h"

#include <climits>
#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tolvarine {
namespace {

bool is_unprintable(UChar32 c) {
  // The ASCII space is a space separator but stays literal, so ordinary words remain readable.
  if (c == U' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // Texts longer than ICU's index type are cut there; no message quotes one.
  const auto length = static_cast<std::int32_t>(
      text.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Advances i past one code point, or past the ill-formed bytes, and gives a negative c for the
    // latter.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      continue;
    }
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_unprintable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      char escape[16];
      const int n = std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
      out.append(escape, static_cast<std::size_t>(n));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvarine
