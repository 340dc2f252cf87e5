// Identifiers of subscriptions, batches and messages.
//
// An identifier is a four-character prefix and 32 lower-case hexadecimal
// digits of 16 random bytes, 36 bytes in all. Uniqueness rests on the 128
// random bits alone: no counter, no clock, no lookup of existing ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/error.h"

namespace tolvarine {

inline constexpr std::string_view kSubscriptionIdPrefix = "sub_";
inline constexpr std::string_view kBatchIdPrefix = "bat_";
inline constexpr std::string_view kMessageIdPrefix = "msg_";

inline constexpr std::size_t kIdRandomBytes = 16;
inline constexpr std::size_t kIdBytes = 4 + 2 * kIdRandomBytes;

// A fresh identifier from the cryptographic random source; an internal error
// only if that source fails.
Result<std::string> new_id(std::string_view prefix);

// The identifier that the given bytes make: each byte as two digits, high
// four bits first.
std::string id_from_bytes(std::string_view prefix,
                          const std::array<std::uint8_t, kIdRandomBytes>& bytes);

// The prefix followed by 32 '0' characters: an identifier of the widest form
// that is never stored, used when a result is measured before it exists.
std::string placeholder_id(std::string_view prefix);

}  // namespace tolvarine
