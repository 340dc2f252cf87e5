// Cutting the rows read for a listing to the page that is sent: the longest
// prefix of at most `limit` rows whose whole tool result fits
// kResultByteLimit (api/wire_size.h), next_after included.
//
// A pure function of the rows, so that the queue runs it after the reader
// connection is released: the rows are all the snapshot it needs. next_after
// is the key of the last kept row when more rows follow it (the row past the
// limit, or rows the bytes cut off) and the page is not empty; otherwise null.
#pragma once

#include "api/error.h"
#include "api/results.h"
#include "store/records.h"

namespace tolvarine {

// internal "a stream discovery entry exceeds the result byte limit" when not
// even the first row (or, without rows, the empty page) fits.
Result<StreamResult> stream_page(StreamRows rows);

// internal "a subscription discovery entry exceeds the result byte limit" in
// the same case.
Result<SubscriptionResult> subscription_page(SubscriptionRows rows);

}  // namespace tolvarine
