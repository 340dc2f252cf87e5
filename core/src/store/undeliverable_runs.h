// Runs of a stream's messages known to hold nothing deliverable to one
// subscription. A message's sender and recipient labels never change, and
// neither does a subscription's label, so a run that a read found stays true
// for as long as the subscription lives, whatever is published, sealed or
// acknowledged meanwhile: a walk over the stream may step over it instead of
// reading it again.
//
// Runs come from reads that were bounded by the stream's end in their own
// snapshot, so a message committed later always lies past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvarine {

// The messages with sequences in (after, through].
struct UndeliverableRun {
  std::int64_t after;
  std::int64_t through;

  std::int64_t length() const { return through - after; }
  bool operator==(const UndeliverableRun&) const = default;
};

class UndeliverableRuns {
 public:
  UndeliverableRuns() = default;
  UndeliverableRuns(std::initializer_list<UndeliverableRun> runs);

  // Adds a run, joined with every run it overlaps or touches. An empty run
  // adds nothing.
  void add(UndeliverableRun run);

  // Where a walk that would start past `position` may start instead: the end
  // of the run that `position` lies inside, else `position` itself.
  std::int64_t skip(std::int64_t position) const;
  // The first run that ends past `position`; none when no run does.
  const UndeliverableRun* next_past(std::int64_t position) const;
  // The run that `position` lies in or at the end of (after <= position <=
  // through).
  std::optional<UndeliverableRun> around(std::int64_t position) const;
  // How far a walk from past `after` may go, no further than `through`, so
  // that it reads at most `span` sequences outside the runs.
  std::int64_t reach(std::int64_t after, std::int64_t through, std::int64_t span) const;

  // Keeps the run around `position` whatever its length and, of the runs
  // that end past it, the `most` longest of those at least `shortest` long:
  // a walk starts at `position` or later, and a short run costs a walk less
  // than it costs to keep.
  void prune(std::int64_t position, std::int64_t shortest, std::size_t most);

  bool empty() const { return runs_.empty(); }
  const std::vector<UndeliverableRun>& runs() const { return runs_; }
  bool operator==(const UndeliverableRuns&) const = default;

 private:
  // In order, disjoint and never touching.
  std::vector<UndeliverableRun> runs_;
};

}  // namespace tolvarine
