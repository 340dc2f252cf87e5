/*
 * Implements saturating addition, the two-copy size of one JSON value, and an array measure that
 * adds each element's size plus separating commas.
 */
#include "store/carried_twice.h"

#include <string>

namespace tolvarine {

std::uint64_t grown_by(std::uint64_t bytes, std::uint64_t by) {
  if (bytes == kUnwritable || by == kUnwritable) return kUnwritable;
  const std::uint64_t sum = bytes + by;
  return sum < bytes ? kUnwritable : sum;
}

std::optional<std::uint64_t> carried_twice(const Json& value) {
  try {
    const std::string text = compact(value);
    // compact(Json(text)) is the text as a quoted JSON string, and minus 2 drops the quotes:
    // {"a":1} gives 7 + 11 - 2 = 16.
    return text.size() + compact(Json(text)).size() - 2;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::uint64_t CarriedArrayMeasure::add(const Json& element) {
  const bool first = count_++ == 0;
  if (bytes_ == kUnwritable) return bytes_;
  const auto text = carried_twice(element);
  const std::uint64_t commas = first ? 0 : 2;  // one in each copy
  bytes_ = text ? grown_by(bytes_, *text + commas) : kUnwritable;
  return bytes_;
}

}  // namespace tolvarine
