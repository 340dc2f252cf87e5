/*
 * Cuts listing rows to the page that is sent, using one generic routine that stream and
 * subscription listings each instantiate with their own builder, cursor and entry JSON. The
 * measure grows by one entry per row. Each prefix is tested with next_after set when rows follow
 * it, and without next_after when it is the last row.
 */
#include "store/listing_page.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/wire_size.h"
#include "store/listing_measure.h"

namespace tolvarine {
namespace {

// `build` makes the result of a page and its next_after, `key` gives a row's
// cursor and `entry_json` the row as the page writes it. Each row is written
// once, and no more rows once even the smallest page holding them is too
// large.
template <class Row, class Build, class Key, class EntryJson>
auto fitting_page(std::vector<Row> rows, std::uint64_t limit, Build build, Key key,
                  EntryJson entry_json, std::string_view too_large)
    -> Result<decltype(build(rows, std::nullopt))> {
  // Queries ask for limit + 1 rows, so a row past the limit shows that more follow; that row is
  // dropped here.
  const bool has_more = rows.size() > limit;
  if (has_more) rows.resize(limit);
  ListingMeasure measure(result_wire_bytes(build(std::vector<Row>(), std::nullopt)));
  if (rows.empty()) {
    if (measure.bytes() > kResultByteLimit) return fail(internal_error(too_large));
    return build(std::move(rows), std::nullopt);
  }
  std::size_t fitting = 0;
  for (std::size_t n = 1; n <= rows.size(); ++n) {
    const std::uint64_t bytes = measure.add(entry_json(rows[n - 1]));
    // Once even the page without next_after is too large, no longer prefix can fit, so the loop
    // stops.
    if (measure.lower_bound() > kResultByteLimit) break;
    const bool more = has_more || n < rows.size();
    // fitting keeps the longest prefix that fits, not the one before the first failure. Example:
    // with three rows and none past the limit, rows 1 and 2 are measured with their key as
    // next_after and row 3 without it, so three rows may fit where two did not.
    if ((more ? measure.with_next_after(key(rows[n - 1])) : bytes) <= kResultByteLimit) {
      fitting = n;
    }
  }
  if (fitting == 0) return fail(internal_error(too_large));
  const bool more = has_more || fitting < rows.size();
  rows.resize(fitting);
  std::optional<std::string> next_after;
  if (more) next_after = key(rows.back());
  return build(std::move(rows), std::move(next_after));
}

}  // namespace

Result<StreamResult> stream_page(StreamRows rows) {
  return fitting_page(
      std::move(rows.names), rows.limit,
      [](std::vector<std::string> page, std::optional<std::string> next_after) {
        return StreamResult(StreamListed{std::move(page), std::move(next_after)});
      },
      [](const std::string& name) { return name; },
      [](const std::string& name) { return Json(name); },
      "a stream discovery entry exceeds the result byte limit");
}

Result<SubscriptionResult> subscription_page(SubscriptionRows rows) {
  return fitting_page(
      std::move(rows.entries), rows.limit,
      [&stream = rows.stream](std::vector<SubscriptionEntry> page,
                              std::optional<std::string> next_after) {
        return SubscriptionResult(
            SubscriptionListed{stream, std::move(page), std::move(next_after)});
      },
      [](const SubscriptionEntry& entry) { return entry.label; },
      [](const SubscriptionEntry& entry) { return to_json(entry); },
      "a subscription discovery entry exceeds the result byte limit");
}

}  // namespace tolvarine
