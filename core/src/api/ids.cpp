/*
 * Makes identifiers by appending to a prefix the lower-case hexadecimal of 16 random bytes, or of
 * 16 zero bytes for a placeholder of the same length.
 */
#include "api/ids.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tolvarine {

Result<std::string> new_id(std::string_view prefix) {
  std::array<std::uint8_t, kIdRandomBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char reason[256] = "unknown reason";
    // The first queued error supplies the message, and the queue is then cleared so that no
    // leftover error is read by a later OpenSSL call.
    if (unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    ERR_clear_error();
    return fail(internal_error(std::string("the random source failed: ") + reason));
  }
  return id_from_bytes(prefix, bytes);
}

std::string id_from_bytes(std::string_view prefix,
                          const std::array<std::uint8_t, kIdRandomBytes>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(prefix.size() + 2 * bytes.size());
  id.append(prefix);
  for (std::uint8_t byte : bytes) {
    // Example: byte 0xa7 gives a then 7.
    id.push_back(kDigits[byte >> 4]);
    id.push_back(kDigits[byte & 0x0f]);
  }
  return id;
}

std::string placeholder_id(std::string_view prefix) {
  std::string id;
  id.reserve(prefix.size() + 2 * kIdRandomBytes);
  id.append(prefix);
  id.append(2 * kIdRandomBytes, '0');
  return id;
}

}  // namespace tolvarine
