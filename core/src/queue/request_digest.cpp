/*
 * Hashes a publish request into a 32-byte SHA-256 digest through OpenSSL's EVP interface, feeding
 * the canonical payload and the three optional labels in a fixed order with a single zero byte
 * before each label.
 */
#include "queue/request_digest.h"

#include <openssl/evp.h>

#include <memory>

#include "api/panic.h"

namespace tolvarine {

std::vector<std::uint8_t> publish_request_digest(std::string_view canonical_payload,
                                                 const std::optional<std::string>& sender,
                                                 const std::optional<std::string>& recipient,
                                                 const std::optional<std::string>& ack) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  static constexpr unsigned char separator = 0;
  const auto update = [&](std::string_view bytes) {
    return EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1;
  };
  // An absent label contributes no bytes between its separators.
  const auto part = [](const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
  };
  const std::string_view sep(reinterpret_cast<const char*>(&separator), 1);
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // The && chain stops at the first step that fails, and a null context from EVP_MD_CTX_new fails
  // it before any hashing starts.
  const bool done = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                    update(canonical_payload) && update(sep) && update(part(sender)) &&
                    update(sep) && update(part(recipient)) && update(sep) && update(part(ack)) &&
                    EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1;
  // Any failed step, or a length other than SHA-256's 32 bytes, panics instead of returning a
  // partial digest.
  if (!done || length != 32) panic("SHA-256 is available");
  digest.resize(length);
  return digest;
}

}  // namespace tolvarine
