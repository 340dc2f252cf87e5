// Checks and derivations applied to a parsed argument record before anything
// reaches the store.
//
// A failed check is invalid_arguments with a fixed message and no details;
// the label and broadcast helpers never fail (an unusable payload member
// simply yields no label).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"
#include "api/json.h"

namespace tolvarine {

inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::uint64_t kMaxPageLimit = 100;
inline constexpr std::size_t kMaxMetadataBytes = 1024;

// The argument reader's refusal as the error a queue operation returns:
// invalid_arguments "invalid arguments: {refusal}".
ApiError invalid_arguments_error(std::string_view refusal);

// Name-like texts (stream names, labels, agent names, idempotency keys, page
// cursors, batch ids given to a publish) are 1 to 128 bytes of UTF-8 without a
// control character (U+0000..U+001F, U+007F..U+009F). Malformed UTF-8 fails
// too: it is no text at all.
bool is_name_like(std::string_view text);

// Fails with "{field} must be 1 to 128 bytes, without control characters".
Result<void> check_name(std::string_view field, std::string_view text);

// The page size to use: an absent limit is 100; 0 and above 100 fail with
// "limit must be 1 to 100". A given cursor must pass check_name "after" first.
Result<std::uint64_t> check_page(const std::optional<std::string>& after,
                                 std::optional<std::uint64_t> limit);

// Fails with "metadata must serialize to at most 1024 bytes" when the compact
// text is longer.
Result<void> check_metadata(const Json& metadata);

// The payload object's "from" member when it is a name-like string.
std::optional<std::string> sender_label_of(const Json& payload);
// The payload object's "to" member when it is a name-like string and not a
// broadcast word.
std::optional<std::string> recipient_label_of(const Json& payload);

// "broadcast" and "all" in any ASCII letter case, and "*".
bool is_broadcast(std::string_view text);

// The publish's `to` argument, or none when it is a broadcast word; the
// payload's own "to" member then decides the stored recipient.
std::optional<std::string> drop_broadcast_to(std::optional<std::string> to);

// The recipient of a publish's change event: none for exactly "broadcast",
// "all" or "*" (letter case counts, unlike is_broadcast).
std::optional<std::string> drop_broadcast_recipient(std::optional<std::string> to);

// The canonical text of a JSON value, the input of a publish's request digest:
// no whitespace, object members in byte order of their keys, numbers and
// strings as `compact` writes them. It is byte for byte the stored payload
// text, and must stay so: the digests stored with past publishes depend on it.
std::string canonical_json(const Json& value);

}  // namespace tolvarine
