// A tool result carries its structured content twice: as the content itself,
// and inside its text content, as a JSON string of the same compact text,
// escaped character by character. So an array in that content grows, with
// each element, by exactly the element's compact text twice over (once
// escaped) and, after the first, a comma in each copy. The incremental
// measures of receive results (batch_measure.h) and listing pages
// (listing_measure.h) add up this way; the full measures of api/wire_size.h
// stay the reference their tests compare with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "api/json.h"

namespace tolvarine {

// The measure of a result that cannot be written, as the full measure gives.
inline constexpr std::uint64_t kUnwritable = std::numeric_limits<std::uint64_t>::max();

// `bytes` + `by`, kUnwritable once either is or the sum overflows.
std::uint64_t grown_by(std::uint64_t bytes, std::uint64_t by);

// The bytes `value` takes in both copies: its compact text, and that text
// escaped without the string's quotes. None when it cannot be written.
std::optional<std::uint64_t> carried_twice(const Json& value);

// The measure of a result whose one array grows an element at a time.
class CarriedArrayMeasure {
 public:
  // Starts at the measure of the result with the array empty.
  explicit CarriedArrayMeasure(std::uint64_t empty_bytes) : bytes_(empty_bytes) {}

  // The measure with `element` appended. An element that cannot be written
  // makes this and every later measure kUnwritable.
  std::uint64_t add(const Json& element);

  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_;
  std::size_t count_ = 0;
};

}  // namespace tolvarine
