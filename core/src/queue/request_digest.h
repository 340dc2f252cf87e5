// The request digest stored with every publish: what makes a retry with the
// same idempotency key the same request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarine {

// SHA-256 over the payload's canonical text, 0x00, the sender label, 0x00,
// the recipient label, 0x00, the acknowledged batch id (an absent one as no
// bytes). The labels are the resolved ones that are stored, not the raw
// arguments. Stored digests depend on this exact layout.
std::vector<std::uint8_t> publish_request_digest(std::string_view canonical_payload,
                                                 const std::optional<std::string>& sender,
                                                 const std::optional<std::string>& recipient,
                                                 const std::optional<std::string>& ack);

}  // namespace tolvarine
