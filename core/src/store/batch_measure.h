// The measure of a receive result that grows one event at a time.
//
// Equal, after every added event, to batch_result_wire_bytes (api/wire_size.h)
// of the same batch id, events, handle and request id, which stays the
// reference: the tests compare the two over a table of batches. It is taken
// by addition (store/carried_twice.h) because measuring every prefix afresh
// would cost the square of the batch size under the writer's lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/response.h"
#include "api/results.h"
#include "store/carried_twice.h"

namespace tolvarine {

// The least that one more event adds to the measure: its compact text is
// carried twice, and no event's text is shorter than half of this.
inline constexpr std::uint64_t kLeastEventBytes = 128;

class BatchMeasure {
 public:
  // Starts at the measure of the result without events.
  BatchMeasure(std::string_view batch_id, std::string_view handle, const RequestId& id);

  // The measure with `event` appended to the events added so far. An event
  // that cannot be written makes this and every later measure the largest
  // 64-bit number, as the full measure would.
  std::uint64_t add(const EventEnvelope& event) { return measure_.add(to_json(event)); }

  std::uint64_t bytes() const { return measure_.bytes(); }

 private:
  CarriedArrayMeasure measure_;
};

}  // namespace tolvarine
