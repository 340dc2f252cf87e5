/*
 * Checks names, page arguments and metadata, and derives sender and recipient labels from a
 * payload; every refusal goes through the local invalid() as an invalid_arguments error.
 * is_name_like walks the text one UTF-8 sequence at a time, and check_name, check_page and
 * name_like_member all build on it. The label helpers never fail: an unusable member simply gives
 * no label. canonical_json relies on the container key order that the static_assert pins down.
 */
#include "queue/validation.h"

#include <cstdint>
#include <functional>
#include <type_traits>

#include <unicode/utf8.h>

namespace tolvarine {
namespace {

// compact() writes object members in the container's order, which is the
// canonical byte order only because Json objects are maps keyed by
// std::string under std::less (char_traits<char> compares as unsigned char).
static_assert(std::is_same_v<Json::object_comparator_t, std::less<>> ||
                  std::is_same_v<Json::object_comparator_t, std::less<std::string>>,
              "canonical_json relies on Json objects keeping their keys in byte order");

// Covers C0 (below 0x20), DEL and C1 (0x7f..0x9f); a negative code point also passes the first
// test.
bool is_control(UChar32 code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
}

bool equals_ascii_case_insensitive(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  // Only A-Z are folded, so lower_word must already be lowercase: "ALL" matches "all", while a
  // byte of a multibyte sequence is compared unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Gives nothing for a non-object payload, a missing key, a non-string member or a string that is
// not name-like.
std::optional<std::string> name_like_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto member = payload.find(key);
  if (member == payload.end() || !member->is_string()) return std::nullopt;
  const auto& text = member->get_ref<const std::string&>();
  if (!is_name_like(text)) return std::nullopt;
  return text;
}

ApiError invalid(std::string message) {
  return new_api_error(ErrorCode::invalid_arguments, message);
}

}  // namespace

ApiError invalid_arguments_error(std::string_view refusal) {
  return invalid("invalid arguments: " + std::string(refusal));
}

bool is_name_like(std::string_view text) {
  // Checking the size first keeps the int32 cast below in range (at most 128).
  if (text.empty() || text.size() > kMaxNameBytes) return false;
  // ICU decodes ill-formed UTF-8 (overlong forms, surrogates, values beyond
  // U+10FFFF) as a negative code point.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 code_point;
    // U8_NEXT advances `at` past a whole sequence, so the loop ends; a sequence cut short at the
    // end of the text decodes as negative.
    U8_NEXT(bytes, at, length, code_point);
    if (code_point < 0 || is_control(code_point)) return false;
  }
  return true;
}

Result<void> check_name(std::string_view field, std::string_view text) {
  if (is_name_like(text)) return {};
  return fail(invalid(std::string(field) + " must be 1 to " + std::to_string(kMaxNameBytes) +
                      " bytes, without control characters"));
}

Result<std::uint64_t> check_page(const std::optional<std::string>& after,
                                 std::optional<std::uint64_t> limit) {
  if (after.has_value()) {
    // The cursor is checked before the limit, so when both are bad the cursor's error is the one
    // reported.
    auto checked = check_name("after", *after);
    if (!checked) return fail(std::move(checked).error());
  }
  // An absent limit gives 100, a limit of 0 or 101 fails, and 37 is returned as it is.
  const std::uint64_t size = limit.value_or(kMaxPageLimit);
  if (size < 1 || size > kMaxPageLimit) {
    return fail(invalid("limit must be 1 to " + std::to_string(kMaxPageLimit)));
  }
  return size;
}

Result<void> check_metadata(const Json& metadata) {
  std::size_t length = 0;
  // Serializing can throw; the library's message becomes part of the refusal.
  try {
    length = compact(metadata).size();
  } catch (const Json::exception& error) {
    return fail(invalid(std::string("invalid metadata: ") + error.what()));
  }
  // A compact text of exactly 1024 bytes passes, and 1025 fails.
  if (length > kMaxMetadataBytes) {
    return fail(invalid("metadata must serialize to at most " + std::to_string(kMaxMetadataBytes) +
                        " bytes"));
  }
  return {};
}

std::optional<std::string> sender_label_of(const Json& payload) {
  return name_like_member(payload, "from");
}

std::optional<std::string> recipient_label_of(const Json& payload) {
  auto label = name_like_member(payload, "to");
  // A "to" of "ALL" gives no recipient label.
  if (label.has_value() && is_broadcast(*label)) return std::nullopt;
  return label;
}

bool is_broadcast(std::string_view text) {
  return text == "*" || equals_ascii_case_insensitive(text, "broadcast") ||
         equals_ascii_case_insensitive(text, "all");
}

std::optional<std::string> drop_broadcast_to(std::optional<std::string> to) {
  if (to.has_value() && is_broadcast(*to)) return std::nullopt;
  return to;
}

std::optional<std::string> drop_broadcast_recipient(std::optional<std::string> to) {
  // "Broadcast" is kept here, although drop_broadcast_to would drop it.
  if (to.has_value() && (*to == "broadcast" || *to == "all" || *to == "*")) return std::nullopt;
  return to;
}

std::string canonical_json(const Json& value) {
  return compact(value);
}

}  // namespace tolvarine
