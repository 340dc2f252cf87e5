/*
 * Parses JSON texts read back from the database and writes values as compact text for storage.
 * Both directions turn JSON library exceptions into error values, and parsing first applies the
 * same nesting limit used for outside input.
 */
#include "store/stored_json.h"

namespace tolvarine {

Expected<Json, std::string> parse_stored_json(std::string_view text) {
  // The depth check runs on the raw text, so a too-deeply nested value is rejected without ever
  // reaching Json::parse.
  if (!nesting_within(text, kMaxJsonDepth)) {
    return Unexpected(std::string("the value nests deeper than ") +
                      std::to_string(kMaxJsonDepth) + " arrays and objects");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Unexpected(std::string(e.what()));
  }
}

Result<std::optional<Json>> parse_metadata(const std::optional<std::string>& text) {
  // A NULL column means no metadata, which is not an error.
  if (!text) return std::optional<Json>();
  auto parsed = parse_stored_json(*text);
  if (!parsed) {
    return fail(internal_error("stored subscription metadata is not JSON: " + parsed.error()));
  }
  return std::optional<Json>(std::move(*parsed));
}

Result<std::string> compact_for_storage(const Json& value) {
  try {
    return compact(value);
  } catch (const Json::exception& e) {
    return fail(internal_error(std::string("a value to store cannot be written as JSON: ") +
                               e.what()));
  }
}

}  // namespace tolvarine
