// The one timestamp form of the system.
//
// "YYYY-MM-DDTHH:MM:SS.mmmZ": UTC, exactly three fractional digits, always 24
// bytes. Milliseconds are truncated, never rounded. The wall clock is not
// monotonic: a clock set back yields earlier timestamps.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tolvarine {

inline constexpr std::size_t kTimestampBytes = 24;

// The given time point as a timestamp. A time before 1970-01-01T00:00:00Z
// is written as that instant, so the form always holds.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// The current wall-clock time as a timestamp.
std::string now_rfc3339();

}  // namespace tolvarine
