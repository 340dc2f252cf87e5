// How pending batches reach the agents of an endpoint.
//
// Copied from the command line into every Agent. At least one of the two
// delivery flags is set; the default is description delivery alone.
#pragma once

#include <cstdint>

namespace tolvarine {

// The smallest batch byte limit, and the default: one message may reach it.
inline constexpr std::uint64_t kMinBatchBytes = 16384;

struct DeliverySettings {
  // Byte limit of the pending batch that the tool list shows.
  std::uint64_t batch_bytes = kMinBatchBytes;
  // The pending batch is shown in the receive tool's description and "ack" is offered.
  bool description_delivery = true;
  // The pending batch is offered as a message_ tool of its own.
  bool tools_delivery = false;

  friend bool operator==(const DeliverySettings&, const DeliverySettings&) = default;
};

}  // namespace tolvarine
