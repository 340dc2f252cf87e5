/*
 * Checks that format_rfc3339 renders a system_clock time as fixed-width UTC text with millisecond
 * precision, truncating rather than rounding and clamping times before 1970 to the epoch. It also
 * checks that now_rfc3339 reads the current wall clock in the same form.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "api/timestamp.h"

namespace tolvarine {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Midnight of the date plus a time of day, cast down to the clock's own tick.
system_clock::time_point at(year_month_day date, nanoseconds time_of_day) {
  return system_clock::time_point{sys_days{date}} +
         duration_cast<system_clock::duration>(time_of_day);
}

TEST(FormatRfc3339, TruncatesToMilliseconds) {
  struct Case {
    system_clock::time_point time;
    const char* expected;
  };
  // The 999999999 ns case stays at .999 in 1999; rounding would carry it into the next year.
  const Case cases[] = {
      {at(2024y / 2 / 29, 12h + 34min + 12s + 345678900ns), "2024-02-29T12:34:12.345Z"},
      {at(2024y / 2 / 29, 12h + 34min + 12s), "2024-02-29T12:34:12.000Z"},
      {at(1999y / 12 / 31, 23h + 59min + 59s + 999999999ns), "1999-12-31T23:59:59.999Z"},
      {at(2001y / 1 / 1, 1ms), "2001-01-01T00:00:00.001Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      // The form cannot express a time before 1970; the epoch stands in.
      {system_clock::time_point{} - 1ns, "1970-01-01T00:00:00.000Z"},
      {at(1969y / 7 / 20, 20h + 17min), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    const std::string text = format_rfc3339(c.time);
    EXPECT_EQ(text, c.expected);
    // Every text, including the 24-character examples above, has exactly kTimestampBytes
    // characters.
    EXPECT_EQ(text.size(), kTimestampBytes);
  }
}

TEST(NowRfc3339, ReadsTheWallClock) {
  // Readings taken just before and just after bracket the call under test.
  const std::string before = format_rfc3339(system_clock::now());
  const std::string now = now_rfc3339();
  const std::string after = format_rfc3339(system_clock::now());
  ASSERT_EQ(now.size(), kTimestampBytes);
  // One fixed-width form, so text order is time order.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tolvarine
