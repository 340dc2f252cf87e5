// The measure of a listing page (streams or subscriptions) that grows one
// entry at a time.
//
// Equal, after every added entry, to result_wire_bytes (api/wire_size.h) of
// the page holding the entries added so far, with next_after null; and
// `with_next_after` gives the measure of the same page with next_after set.
// The full measure stays the reference: the tests compare the two over a
// table of pages. It is taken by addition, as the seal's is
// (store/carried_twice.h), and a next_after label replaces the two copies of
// `null` with its own text. Cutting a page by measuring every prefix afresh
// would cost the square of the page.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/json.h"
#include "store/carried_twice.h"

namespace tolvarine {

class ListingMeasure {
 public:
  // Starts at the measure of the page without entries and with next_after
  // null.
  explicit ListingMeasure(std::uint64_t empty_page_bytes) : measure_(empty_page_bytes) {}

  // The measure with `entry` (the entry's JSON as the page writes it)
  // appended to the entries added so far. An entry that cannot be written
  // makes this and every later measure the largest 64-bit number, as the
  // full measure would.
  std::uint64_t add(const Json& entry) { return measure_.add(entry); }

  // The measure of the entries added so far, with next_after `key`.
  std::uint64_t with_next_after(std::string_view key) const;

  // No page holding the entries added so far, or more, measures less: with
  // next_after or without, and entries only add.
  std::uint64_t lower_bound() const;

  std::uint64_t bytes() const { return measure_.bytes(); }

 private:
  CarriedArrayMeasure measure_;
};

}  // namespace tolvarine
