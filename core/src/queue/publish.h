// Publishing through the queue: the publish tool's operation.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "api/json.h"
#include "queue/queue.h"
#include "store/records.h"

namespace tolvarine {

struct PublishOutput {
  Json result;  // the PublishResult
  // The stream id and sequence of a newly stored message; absent on an
  // idempotent replay, which stored nothing and raised no commit signal.
  std::optional<StreamCommit> commit;
  // The subscription whose pending batch the publish's acknowledgement
  // committed; absent without ack and when it was already acknowledged.
  std::optional<std::string> acked_handle;
  // The labels the message was stored with, as resolved from the arguments
  // and the payload (a broadcast word is no recipient). The tool layer
  // announces the change with these.
  std::optional<std::string> sender;
  std::optional<std::string> recipient;
};

// Reads PublishArgs; checks stream, idempotency_key, then from, to and ack
// when given; resolves the labels (the `from` argument, else the payload's
// "from"; the `to` argument unless it is a broadcast word, else the payload's
// "to"); refuses a message whose receive result would need more than 16384
// bytes (message_too_large, with details limit_bytes and result_bytes);
// stores it idempotently per stream and key, acknowledging `ack` in the same
// transaction; raises the stream's commit signal after a new message
// committed.
asio::awaitable<Result<PublishOutput>> queue_publish(const Queue& queue, const Json& arguments);

}  // namespace tolvarine
