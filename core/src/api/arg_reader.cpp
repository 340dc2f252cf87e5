/*
 * Reads one JSON argument value into a typed field and returns either nothing or a refusal text
 * built by invalid_type, invalid_value or unknown_variant. Each overload checks the JSON kind
 * before converting. Each optional overload first treats null as absent and resets its output. The
 * u64 and start-position readers add range and shape checks on top of the kind check.
 */
#include "api/arg_reader.h"

namespace tolvarine {
namespace {

constexpr std::string_view kExpectText = "a string";
constexpr std::string_view kExpectU64 = "u64";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectMap = "a map";

// Order matters: start_at_named maps index 0 to earliest and 1 to latest, and the whole array goes
// to unknown_variant so the refusal can list both names.
constexpr std::string_view kStartAtNames[] = {"earliest", "latest"};

ArgRead<void> refuse(std::string text) { return Unexpected(std::move(text)); }

// The start position named `name`, or the unknown-variant refusal.
ArgRead<StartAt> start_at_named(const std::string& name) {
  if (name == kStartAtNames[0]) return StartAt::earliest;
  if (name == kStartAtNames[1]) return StartAt::latest;
  return Unexpected(unknown_variant(name, kStartAtNames));
}

}  // namespace

std::string not_an_object(const Json& arguments) {
  return invalid_type(arguments, kExpectMap);
}

ArgRead<void> read_arg(std::string& out, const Json& value) {
  if (!value.is_string()) return refuse(invalid_type(value, kExpectText));
  out = value.get_ref<const std::string&>();
  return {};
}

ArgRead<void> read_arg(std::optional<std::string>& out, const Json& value) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_string()) return refuse(invalid_type(value, kExpectText));
  out = value.get_ref<const std::string&>();
  return {};
}

// Integers are told apart by their JSON kind: get<uint64_t>() would wrap a
// negative number and truncate a fraction instead of refusing them.
ArgRead<void> read_arg(std::uint64_t& out, const Json& value) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  // A JSON integer held as signed is accepted only when non-negative: 7 is read as 7, while -3 is
  // refused with invalid_value rather than wrapping to a huge unsigned number.
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0) return refuse(invalid_value(value, kExpectU64));
    out = static_cast<std::uint64_t>(signed_value);
    return {};
  }
  // Anything else, such as 1.5, "7" or true, is refused as the wrong type.
  return refuse(invalid_type(value, kExpectU64));
}

ArgRead<void> read_arg(std::optional<std::uint64_t>& out, const Json& value) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::uint64_t number = 0;
  // On refusal, the error is passed on unchanged and out keeps its previous value.
  auto read = read_arg(number, value);
  if (!read) return read;
  out = number;
  return {};
}

ArgRead<void> read_arg(std::optional<bool>& out, const Json& value) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_boolean()) return refuse(invalid_type(value, kExpectBool));
  out = value.get<bool>();
  return {};
}

// Every JSON kind is accepted here, null included; only the optional overload insists on an
// object.
ArgRead<void> read_arg(Json& out, const Json& value) {
  out = value;
  return {};
}

ArgRead<void> read_arg(std::optional<Json>& out, const Json& value) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_object()) return refuse(invalid_type(value, kExpectMap));
  out = value;
  return {};
}

// A start position is its name, or an object of exactly one member whose key
// is the name and whose value is null or {}.
ArgRead<void> read_arg(std::optional<StartAt>& out, const Json& value) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (value.is_string()) {
    auto named = start_at_named(value.get_ref<const std::string&>());
    if (!named) return refuse(std::move(named).error());
    out = *named;
    return {};
  }
  if (!value.is_object()) return refuse(invalid_type(value, "string or map"));
  // An empty object or one with two keys is refused here. {"latest": {}} and {"earliest": null}
  // pass, while {"latest": 1} fails below as not a unit.
  if (value.size() != 1) return refuse(invalid_value(value, "map with a single key"));
  // With exactly one member, begin() is that member.
  const auto& [name, unit] = *value.get_ref<const Json::object_t&>().begin();
  auto named = start_at_named(name);
  if (!named) return refuse(std::move(named).error());
  const bool is_unit = unit.is_null() || (unit.is_object() && unit.empty());
  if (!is_unit) return refuse(invalid_type(unit, "unit"));
  out = *named;
  return {};
}

}  // namespace tolvarine
