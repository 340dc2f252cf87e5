/*
 * Keeps one map, under one mutex, from subscription handle to what looks have learned:
 * undeliverable runs, the stored position, whether the last look was quiet, and a count of looks
 * in flight. start_look finds or creates the entry and counts the look. The Look's destructor ends
 * it, erasing entries that no look found or that were deleted. learn_from_look and learn_ruled_out
 * add runs, prune them and report a catch-up when one falls due. forget erases an entry, or leaves
 * a tombstone while looks are in flight.
 */
#include "queue/examined_positions.h"

#include <algorithm>
#include <utility>

namespace tolvarine {

// The moved-from look keeps a null pointer, so only one of the two ends the look.
ExaminedPositions::Look::Look(Look&& other) noexcept
    : positions_(std::exchange(other.positions_, nullptr)), handle_(std::move(other.handle_)) {}

ExaminedPositions::Look::~Look() {
  if (positions_ != nullptr) positions_->end_look(handle_);
}

ExaminedPositions::Look ExaminedPositions::start_look(std::string_view handle) {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  // A new entry has found false: until a finding arrives, it only counts the looks in flight.
  if (entry == known_.end()) entry = known_.emplace(std::string(handle), Known{}).first;
  ++entry->second.looks;
  return Look(this, entry->first);
}

void ExaminedPositions::end_look(const std::string& handle) {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  if (entry == known_.end()) return;
  Known& known = entry->second;
  // A found entry outlives its looks. The last look of an entry no look found, or one deleted
  // meanwhile, removes it.
  if (--known.looks == 0 && (known.deleted || !known.found)) known_.erase(entry);
}

UndeliverableRuns ExaminedPositions::known(std::string_view handle) const {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  if (entry == known_.end() || entry->second.deleted) return {};
  return entry->second.runs;
}

std::int64_t ExaminedPositions::quiet_through(std::string_view handle) const {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  if (entry == known_.end() || entry->second.deleted) return 0;
  // Only the run containing the stored position counts: a run that starts after it does not make
  // the inbox quiet up to its end.
  const auto run = entry->second.runs.around(entry->second.stored);
  return run ? run->through : 0;
}

void ExaminedPositions::keep_runs(Known& known) {
  known.runs.prune(known.stored, kShortestRunKept, kMostRunsKept);
}

std::optional<std::int64_t> ExaminedPositions::catch_up_due(Known& known) {
  if (!known.quiet) return std::nullopt;
  const auto run = known.runs.around(known.stored);
  // Example: stored 5000 and a run through 14000 give a distance of 9000 < 10000, so nothing is
  // due. Once the run reaches 15000, stored becomes 15000 and 15000 is returned.
  if (!run || run->through - known.stored < kCatchUpDistance) return std::nullopt;
  // Counted as written before the write is made: every other look that
  // finds the distance run meanwhile leaves it to this one.
  known.stored = run->through;
  return run->through;
}

std::optional<std::int64_t> ExaminedPositions::learn_from_look(const Look& look,
                                                               const InboxScan& scan) {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(look.handle());
  if (entry == known_.end() || entry->second.deleted) return std::nullopt;
  Known& known = entry->second;
  known.found = true;
  // The max keeps stored from moving back when a scan saw an older committed position than one
  // already learned or written.
  known.stored = std::max(known.stored, scan.committed_sequence);
  known.quiet = scan.quiet();
  for (const auto& gap : scan.gaps) known.runs.add(gap);
  keep_runs(known);
  return catch_up_due(known);
}

std::optional<std::int64_t> ExaminedPositions::learn_ruled_out(std::string_view handle,
                                                               UndeliverableRun run) {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  // Unlike a look, this needs an entry that a look has found. An entry that only counts looks in
  // flight, or no entry at all, learns nothing.
  if (entry == known_.end() || !entry->second.found || entry->second.deleted) return std::nullopt;
  Known& known = entry->second;
  known.runs.add(run);
  keep_runs(known);
  return catch_up_due(known);
}

void ExaminedPositions::forget(std::string_view handle) {
  std::lock_guard lock(mutex_);
  auto entry = known_.find(handle);
  if (entry == known_.end()) return;
  if (entry->second.looks == 0) {
    known_.erase(entry);
    return;
  }
  // The tombstone drops the runs and position but keeps the look count. learn_from_look then
  // ignores what those looks found, and the last end_look erases the entry.
  Known tombstone;
  tombstone.deleted = true;
  tombstone.looks = entry->second.looks;
  entry->second = std::move(tombstone);
}

std::size_t ExaminedPositions::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(known_.begin(), known_.end(), [](const auto& entry) {
        // Entries that only count looks in flight, and tombstones, are left out.
        return entry.second.found && !entry.second.deleted;
      }));
}

}  // namespace tolvarine
