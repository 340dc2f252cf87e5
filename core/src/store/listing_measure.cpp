#include "store/listing_measure.h"

#include <limits>
#include <optional>
#include <string>

namespace tolvarine {
namespace {

constexpr std::uint64_t kUnwritable = std::numeric_limits<std::uint64_t>::max();
// `null` in the structured content and again in the text content.
constexpr std::uint64_t kNullTwice = 8;

// The bytes a value adds to a tool result that carries it twice: its compact
// text, and that text again inside the text content's JSON string, without
// the string's quotes. Empty when it cannot be written.
std::optional<std::uint64_t> written_twice(const Json& value) {
  try {
    const std::string text = compact(value);
    return text.size() + compact(Json(text)).size() - 2;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::uint64_t grown(std::uint64_t bytes, std::uint64_t by) {
  const std::uint64_t sum = bytes + by;
  return sum < bytes ? kUnwritable : sum;
}

}  // namespace

std::uint64_t ListingMeasure::add(const Json& entry) {
  const bool first = count_++ == 0;
  if (bytes_ == kUnwritable) return bytes_;
  const auto text = written_twice(entry);
  if (!text) {
    bytes_ = kUnwritable;
    return bytes_;
  }
  const std::uint64_t commas = first ? 0 : 2;  // one in each copy
  bytes_ = grown(bytes_, *text + commas);
  return bytes_;
}

std::uint64_t ListingMeasure::with_next_after(std::string_view key) const {
  if (bytes_ == kUnwritable) return bytes_;
  const auto text = written_twice(Json(std::string(key)));
  if (!text) return kUnwritable;
  const std::uint64_t with = grown(bytes_, *text);
  return with == kUnwritable ? with : with - kNullTwice;
}

std::uint64_t ListingMeasure::lower_bound() const {
  if (bytes_ == kUnwritable) return bytes_;
  // The shortest label, "" in the structured content and \"\" in the text.
  constexpr std::uint64_t kEmptyTwice = 6;
  return bytes_ - (kNullTwice - kEmptyTwice);
}

}  // namespace tolvarine
