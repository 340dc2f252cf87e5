#include "queue/examined_positions.h"

#include <algorithm>

namespace tolvarine {

ExaminedPositions::LookStart ExaminedPositions::start_look(std::string_view handle) const {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  return LookStart{entry == known_.end() ? 0 : entry->second.through, forgets_};
}

std::int64_t ExaminedPositions::through(std::string_view handle) const {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  return entry == known_.end() ? 0 : entry->second.through;
}

std::optional<std::int64_t> ExaminedPositions::catch_up_due(Known& known) {
  if (known.through - known.stored < kCatchUpDistance) return std::nullopt;
  // Counted as written before the write is made: every other look that
  // finds the distance run meanwhile leaves it to this one.
  known.stored = known.through;
  return known.through;
}

std::optional<std::int64_t> ExaminedPositions::learn_from_look(std::string_view handle,
                                                               const LookStart& start,
                                                               std::int64_t through,
                                                               std::int64_t stored, bool quiet) {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  if (entry == known_.end()) {
    // A delete since the look began may have been of this subscription, and
    // its entry must not come back.
    if (start.forgets != forgets_) return std::nullopt;
    entry = known_.emplace(std::string(handle), Known{through, stored}).first;
  }
  Known& known = entry->second;
  known.through = std::max(known.through, through);
  known.stored = std::max(known.stored, stored);
  if (!quiet) return std::nullopt;
  return catch_up_due(known);
}

std::optional<std::int64_t> ExaminedPositions::learn_from_commits(std::string_view handle,
                                                                  std::int64_t through) {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  if (entry == known_.end()) return std::nullopt;
  Known& known = entry->second;
  known.through = std::max(known.through, through);
  return catch_up_due(known);
}

void ExaminedPositions::forget(std::string_view handle) {
  std::lock_guard lock(mutex_);
  ++forgets_;
  if (auto entry = known_.find(handle); entry != known_.end()) known_.erase(entry);
}

std::size_t ExaminedPositions::size() const {
  std::lock_guard lock(mutex_);
  return known_.size();
}

}  // namespace tolvarine
