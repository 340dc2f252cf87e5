// Publishing: one message appended durably to a stream, idempotent per
// (stream, idempotency key), optionally acknowledging a batch in the same
// transaction so that handling a message and publishing the reply commit or
// fail together.
#pragma once

#include "api/error.h"
#include "store/database.h"
#include "store/records.h"

namespace tolvarine {

Result<PublishOutcome> publish_event(Database& db, const PublishRequest& request);

}  // namespace tolvarine
