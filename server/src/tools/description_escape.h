// The JSON text of a pending batch as it goes into a tool description.
#pragma once

#include <string>

#include "api/json.h"

namespace tolvarine {

// The compact JSON text of `value` with "<", ">", "&", U+2028 and U+2029
// written as \u003c, \u003e, \u0026, \u2028 and \u2029. They can stand only
// inside JSON strings, so the text still reads as the same value, while a
// client that renders descriptions as markup, or splits them at those line
// separators, cannot be led by a publisher's payload.
std::string escape_for_description(const Json& value);

}  // namespace tolvarine
