// Request headers as plain views, so the request layers can be driven
// without any HTTP library: the router lists the request's fields, in the
// order they arrived, and hands the list to a layer.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tolvarine {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

using HeaderList = std::span<const HeaderField>;

// Header names compare without regard to ASCII case.
bool header_name_is(std::string_view name, std::string_view wanted);

// Every byte is TAB or 0x20 to 0x7E.
bool is_usable_header_value(std::string_view value);

// The first value of the header `name` when it is usable; a later value of
// the same header never stands in for an unusable first one.
std::optional<std::string_view> first_usable_header(HeaderList headers, std::string_view name);

}  // namespace tolvarine
