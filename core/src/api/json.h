// The system's one JSON text form and its guarded parser.
//
// Every text the system produces from a JSON value (stored payloads, request
// digests, tool result text, size measures, the wire) comes from `compact`,
// and so does the text of every protocol envelope: both overloads are one
// writer, so a number inside a tool result's text and the same number in the
// envelope around it can never be written two ways, and a measure taken from
// either is the length of what is sent. Its number format is nlohmann's
// default and must never change: stored request digests depend on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvarine {

using Json = nlohmann::json;
// A JSON object whose members stay in the order they were added: the
// protocol envelopes, which keep the protocol library's member order.
using OrderedJson = nlohmann::ordered_json;

// Compact text: no insignificant whitespace, object keys in byte order,
// non-ASCII characters as UTF-8. Never throws for values built by parsing
// or by our own code (their strings are valid UTF-8).
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);

// Deepest nesting of arrays and objects that `parse_json` accepts. Writing and
// destroying a value recurse, so unbounded nesting would overflow a stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses untrusted text. Empty when the text is not one JSON value or nests
// deeper than kMaxJsonDepth.
std::optional<Json> parse_json(std::string_view text);

// True when the text's arrays and objects nest at most `limit` deep. Looks
// only at structure, so it is cheap to run before parsing.
bool nesting_within(std::string_view text, std::size_t limit);

}  // namespace tolvarine
