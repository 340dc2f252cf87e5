/*
 * Keeps a stream's runs sorted in a vector and answers where a walk over the stream may jump. add
 * merges a run into place. next_past and skip find runs by binary search, while around scans from
 * the front. reach spends a budget of sequences read outside the runs, and prune trims the set to
 * what a walk from a position can still use.
 */
#include "store/undeliverable_runs.h"

#include <algorithm>

namespace tolvarine {

UndeliverableRuns::UndeliverableRuns(std::initializer_list<UndeliverableRun> runs) {
  for (const auto& run : runs) add(run);
}

void UndeliverableRuns::add(UndeliverableRun run) {
  // A run with through at or below after holds no sequence, so it changes nothing.
  if (run.through <= run.after) return;
  // The first run that ends at or past the new one's start: every run before
  // it lies wholly before, and it and those after it join the new one as long
  // as they start at or before its end.
  auto first = std::lower_bound(runs_.begin(), runs_.end(), run.after,
                                [](const UndeliverableRun& held, std::int64_t after) {
                                  return held.through < after;
                                });
  // Example: with (0,5] and (10,15] held, adding (5,10] starts at (0,5], since 5 is not below 5.
  // It swallows both and leaves one run, (0,15].
  auto last = first;
  while (last != runs_.end() && last->after <= run.through) {
    run.after = std::min(run.after, last->after);
    run.through = std::max(run.through, last->through);
    ++last;
  }
  // erase returns the place where the joined runs stood, so the insert keeps the vector in order.
  first = runs_.erase(first, last);
  runs_.insert(first, run);
}

const UndeliverableRun* UndeliverableRuns::next_past(std::int64_t position) const {
  // The search finds the first run whose through exceeds position, so a run that ends exactly at
  // position is passed over.
  auto next = std::upper_bound(runs_.begin(), runs_.end(), position,
                               [](std::int64_t value, const UndeliverableRun& held) {
                                 return value < held.through;
                               });
  return next == runs_.end() ? nullptr : &*next;
}

std::int64_t UndeliverableRuns::skip(std::int64_t position) const {
  const UndeliverableRun* next = next_past(position);
  // Position lies inside that run only when the run starts at or before it. With (3,8] held,
  // skip(5) is 8, while skip(2) and skip(8) stay where they are.
  return next != nullptr && next->after <= position ? next->through : position;
}

std::optional<UndeliverableRun> UndeliverableRuns::around(std::int64_t position) const {
  for (const auto& run : runs_) {
    if (run.after > position) break;
    if (position <= run.through) return run;
  }
  return std::nullopt;
}

std::int64_t UndeliverableRuns::reach(std::int64_t after, std::int64_t through,
                                      std::int64_t span) const {
  // Trace with only (5,10] held: reach(0, 20, 8) reads 0 to 5, leaving a span of 3, jumps to 10
  // and returns 13. With a span of 20 it stops at through, which is 20.
  std::int64_t position = skip(after);
  while (position < through) {
    const UndeliverableRun* next = next_past(position);
    const std::int64_t read_to = next != nullptr ? std::min(next->after, through) : through;
    if (read_to - position >= span) return position + span;
    span -= read_to - position;
    if (next == nullptr) break;
    position = next->through;
  }
  return through;
}

void UndeliverableRuns::prune(std::int64_t position, std::int64_t shortest, std::size_t most) {
  // The kept run starts at or before position and every run in ahead starts after it, so appending
  // keeps the order. Runs that end before position are dropped.
  const auto kept_anyway = around(position);
  std::vector<UndeliverableRun> ahead;
  for (const auto& run : runs_) {
    if (run.after > position && run.length() >= shortest) ahead.push_back(run);
  }
  if (ahead.size() > most) {
    // stable_sort keeps earlier runs first among equal lengths, so ties are cut from the later
    // end. The second sort restores sequence order.
    std::stable_sort(ahead.begin(), ahead.end(), [](const auto& a, const auto& b) {
      return a.length() > b.length();
    });
    ahead.resize(most);
    std::sort(ahead.begin(), ahead.end(),
              [](const auto& a, const auto& b) { return a.after < b.after; });
  }
  runs_.clear();
  if (kept_anyway) runs_.push_back(*kept_anyway);
  runs_.insert(runs_.end(), ahead.begin(), ahead.end());
}

}  // namespace tolvarine
