// The refusal texts of the argument readers.
//
// Clients see these texts verbatim inside "invalid arguments: {}", so their
// wording is part of the interface. A found value is described by its JSON
// kind ("null", "boolean `true`", "integer `-1`", "floating point `10.0`",
// "string \"x\"", "sequence", "map"); a list of names is "`a`", "`a` or `b`"
// or "one of `a`, `b`, `c`".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "api/json.h"

namespace tolvarine {

std::string found_value(const Json& value);
std::string name_list(std::span<const std::string_view> names);

std::string missing_field(std::string_view field);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

}  // namespace tolvarine
