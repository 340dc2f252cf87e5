#include "store/listing_measure.h"

#include <string>

namespace tolvarine {
namespace {

// `null` in the structured content and again in the text content.
constexpr std::uint64_t kNullTwice = 8;

}  // namespace

std::uint64_t ListingMeasure::with_next_after(std::string_view key) const {
  const auto text = carried_twice(Json(std::string(key)));
  if (!text) return kUnwritable;
  const std::uint64_t with = grown_by(bytes(), *text);
  return with == kUnwritable ? with : with - kNullTwice;
}

std::uint64_t ListingMeasure::lower_bound() const {
  if (bytes() == kUnwritable) return kUnwritable;
  // The shortest label, "" in the structured content and \"\" in the text.
  constexpr std::uint64_t kEmptyTwice = 6;
  return bytes() - (kNullTwice - kEmptyTwice);
}

}  // namespace tolvarine
