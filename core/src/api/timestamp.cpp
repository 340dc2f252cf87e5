/*
 * Formats a wall-clock time point as a fixed-width UTC timestamp string. The time is clamped at
 * the epoch, truncated to milliseconds and split into a calendar date and a time of day. Each part
 * is then written with zero padding to its fixed width.
 */
#include "api/timestamp.h"

namespace tolvarine {
namespace {

// Writes exactly `width` digits from the right, padding with zeros: value 7 with width 2 gives
// "07". It expects a non-negative value and a width of at most 20.
void append_digits(std::string& out, long long value, int width) {
  char buffer[20];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto epoch = system_clock::time_point{};
  if (time < epoch) time = epoch;

  // `floor` truncates, so 12.3459 s becomes 12.345 s.
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  // Measured in milliseconds, `subseconds()` is a millisecond count from 0 to 999, written as
  // three digits below.
  const hh_mm_ss clock{millis - day};

  std::string out;
  out.reserve(kTimestampBytes);
  append_digits(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_digits(out, clock.hours().count(), 2);
  out.push_back(':');
  append_digits(out, clock.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, clock.seconds().count(), 2);
  out.push_back('.');
  append_digits(out, clock.subseconds().count(), 3);
  out.push_back('Z');
  return out;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace tolvarine
