// What the command line yields: everything the start-up sequence needs.
//
// Texts are the argument texts exactly as given: no trimming, no case
// folding, and an empty text is a valid value.
#pragma once

#include <optional>
#include <string>

#include "cli/socket_address.h"
#include "tools/delivery_settings.h"

namespace tolvarine {

// The description subscription of the endpoints: a stream name and a
// subscription label, present only when both options were given.
struct DescriptionSubscription {
  std::string stream;
  std::string label;

  friend bool operator==(const DescriptionSubscription&, const DescriptionSubscription&) = default;
};

struct ServerConfig {
  SocketAddress listen;
  std::string db;
  std::optional<std::string> request_log;
  std::optional<DescriptionSubscription> description_subscription;
  DeliverySettings delivery;
  std::optional<std::string> bearer_token_file;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

}  // namespace tolvarine
