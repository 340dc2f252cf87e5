#include "store/batch_measure.h"

#include <limits>
#include <span>
#include <string>

#include "api/wire_size.h"

namespace tolvarine {
namespace {

constexpr std::uint64_t kUnwritable = std::numeric_limits<std::uint64_t>::max();

}  // namespace

BatchMeasure::BatchMeasure(std::string_view batch_id, std::string_view handle,
                           const RequestId& id)
    : bytes_(batch_result_wire_bytes(batch_id, std::span<const EventEnvelope>(), handle, id)) {}

std::uint64_t BatchMeasure::add(const EventEnvelope& event) {
  const bool first = count_++ == 0;
  if (bytes_ == kUnwritable) return bytes_;
  std::uint64_t escaped = 0;
  std::uint64_t text = 0;
  try {
    const std::string element = compact(to_json(event));
    text = element.size();
    // The text content holds the element as part of a JSON string: the dump
    // of the element as a string, without its two quotes.
    escaped = Json(element).dump().size() - 2;
  } catch (const Json::exception&) {
    bytes_ = kUnwritable;
    return bytes_;
  }
  const std::uint64_t commas = first ? 0 : 2;  // one in each copy
  const std::uint64_t grown = bytes_ + text + escaped + commas;
  bytes_ = grown < bytes_ ? kUnwritable : grown;
  return bytes_;
}

}  // namespace tolvarine
