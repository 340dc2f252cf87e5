#include "api/arg_refusal.h"

#include <cstdio>

namespace tolvarine {
namespace {

// The string form of a found value: quoted, with the quote, the backslash and
// the common whitespace escaped. Other control characters (C0, DEL, C1) are
// written as \u{..} so that a refusal never carries a raw control character
// back to a client's terminal.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    unsigned code = 0x100;  // not a control character
    if (byte < 0x20 || byte == 0x7f) {
      code = byte;
    } else if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        code = next;
        ++i;
      }
    }
    if (code == 0x100) {
      out += text[i];
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", code);
      out += escaped;
    }
  }
  out += '"';
}

}  // namespace

std::string found_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + compact(value) + "`";
    case Json::value_t::string: {
      std::string out = "string ";
      append_quoted(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit";
}

std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  const auto quoted = [&out](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return "unknown field `" + std::string(key) + "`, expected " + name_list(fields);
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(given) + "`, expected " + name_list(names);
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + found_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + found_value(found) + ", expected " + std::string(expected);
}

}  // namespace tolvarine
