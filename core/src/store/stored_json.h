// Reading JSON texts back from the database: payloads and metadata.
//
// The texts were written by the system itself, but the file is outside its
// control, so they are parsed with the same depth guard as untrusted input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"
#include "api/expected.h"
#include "api/json.h"

namespace tolvarine {

// The one JSON value of `text` (surrounding whitespace allowed), or the JSON
// reader's error text.
Expected<Json, std::string> parse_stored_json(std::string_view text);

// Stored subscription metadata: none for NULL; a text that is not JSON is
// internal "stored subscription metadata is not JSON: {}".
Result<std::optional<Json>> parse_metadata(const std::optional<std::string>& text);

// The compact text of a value to store. Values parsed or built by the system
// always have one; a failure is internal.
Result<std::string> compact_for_storage(const Json& value);

}  // namespace tolvarine
