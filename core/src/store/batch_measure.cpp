/*
 * Seeds the running measure with the full wire size of a result that holds no events.
 */
#include "store/batch_measure.h"

#include <span>

#include "api/wire_size.h"

namespace tolvarine {

BatchMeasure::BatchMeasure(std::string_view batch_id, std::string_view handle,
                           const RequestId& id)
    : measure_(batch_result_wire_bytes(batch_id, std::span<const EventEnvelope>(), handle, id)) {}

}  // namespace tolvarine
