/*
 * Decodes UTF-8 with ICU's U8_NEXT and U8_PREV, which give a negative code point for an ill-formed
 * sequence, and classifies code points either by fixed ranges or by ICU's White_Space property.
 */
#include "api/unicode_text.h"

#include <cstdint>
#include <climits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tolvarine {

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // ICU indexes with 32-bit ints, so a longer text would have its length cut short; it is reported
  // ill-formed rather than checked in part.
  if (text.size() != static_cast<std::size_t>(length)) return false;
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_control_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // Too long for ICU's 32-bit indexes: the text comes back untrimmed.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // An ill-formed sequence stops the trim, so bytes that do not decode are kept and never
    // dropped as white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // With begin as the lower bound, the backward walk never steps into the part already trimmed.
    // An all-white-space text ends with end == begin and yields an empty view.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace tolvarine
