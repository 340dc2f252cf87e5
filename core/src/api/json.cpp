/*
 * Writes JSON compactly through one function for both object kinds. Untrusted text is parsed only
 * after a cheap bracket-depth scan has bounded its nesting.
 */
#include "api/json.h"

namespace tolvarine {
namespace {

// The one writer behind both overloads of `compact`.
template <class AnyJson>
std::string write_compact(const AnyJson& value) {
  return value.dump();
}

}  // namespace

std::string compact(const Json& value) { return write_compact(value); }

std::string compact(const OrderedJson& value) { return write_compact(value); }

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside string literals, including those after an escaped quote, are not counted.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Example: [[1]] with limit 1 fails at the second [.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // A stray closer cannot drive depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::optional<Json> parse_json(std::string_view text) {
  if (!nesting_within(text, kMaxJsonDepth)) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tolvarine
