/*
 * Implements the ASCII case-insensitive header name match and the printable-ASCII value check that
 * the request layers apply over a HeaderList.
 */
#include "http/header_field.h"

namespace tolvarine {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool header_name_is(std::string_view name, std::string_view wanted) {
  // Different lengths never match, which also keeps the index within both texts.
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(name[i]) != ascii_lower(wanted[i])) return false;
  }
  return true;
}

bool is_usable_header_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are refused as well, so any non-ASCII value is unusable.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string_view> first_usable_header(HeaderList headers, std::string_view name) {
  for (const HeaderField& field : headers) {
    if (!header_name_is(field.name, name)) continue;
    if (!is_usable_header_value(field.value)) return std::nullopt;
    return field.value;
  }
  return std::nullopt;
}

}  // namespace tolvarine
