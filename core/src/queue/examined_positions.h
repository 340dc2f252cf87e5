// What looks at subscriptions' inboxes have learned in this process: for each
// subscription, runs of its stream known to hold nothing deliverable to it
// (store/undeliverable_runs.h). A handle's label never changes, and neither
// do a message's sender and recipient, so the runs never go stale while the
// subscription lives; they are forgotten when it is deleted. Every receive,
// inbox watcher and inbox read of a subscription starts where the others got
// to, and the writes that follow them step over the runs, so each
// undeliverable message is read at most about once per process.
//
// The stored committed_sequence catches up now and then: once the run that
// holds it reaches kCatchUpDistance past it while the inbox is quiet (nothing
// pending, nothing deliverable), one write moves it to the run's end (see
// inbox_look.h), so that after a restart the first look and the next seal
// walk no more than about that many messages again. The runs that move it
// come from looks and from commits whose labels rule them out, also while
// the subscription's receives and watchers wait without being woken.
//
// Thread-safe; every call is short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/records.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

inline constexpr std::int64_t kCatchUpDistance = 10000;
// Runs ahead of the stored position shorter than this are not kept: walking
// them again costs less than keeping them. At most kMostRunsKept are.
inline constexpr std::int64_t kShortestRunKept = 256;
inline constexpr std::size_t kMostRunsKept = 64;

class ExaminedPositions {
 public:
  // One look at a subscription's inbox, from before it reads until it is
  // dropped. A delete of the subscription meanwhile marks the look, whose
  // finding may be about the deleted subscription and is then not kept; a
  // delete of any other subscription leaves it alone. Must not outlive the
  // positions.
  class Look {
   public:
    Look(Look&& other) noexcept;
    Look& operator=(Look&&) = delete;
    Look(const Look&) = delete;
    Look& operator=(const Look&) = delete;
    ~Look();

    const std::string& handle() const { return handle_; }

   private:
    friend class ExaminedPositions;
    Look(ExaminedPositions* positions, std::string handle)
        : positions_(positions), handle_(std::move(handle)) {}
    ExaminedPositions* positions_;  // null once moved from
    std::string handle_;
  };
  Look start_look(std::string_view handle);

  // The runs known of the subscription (none when nothing is known).
  UndeliverableRuns known(std::string_view handle) const;
  // The end of the run that holds the stored position as last seen: nothing
  // after the stored committed_sequence and up to it is deliverable. 0 when
  // none is known.
  std::int64_t quiet_through(std::string_view handle) const;

  // What the look found (`scan`, which found the subscription). Kept unless
  // the subscription was deleted while the look read. When a catch-up falls
  // due (the last look found the inbox quiet, and the run holding the stored
  // position reaches kCatchUpDistance past it), yields the position to write
  // as the stored one: once per such distance, however many looks find it.
  std::optional<std::int64_t> learn_from_look(const Look& look, const InboxScan& scan);
  // Commits that their labels rule out: nothing in `run` is deliverable.
  // Moves only a subscription a look has found; yields a catch-up as above.
  std::optional<std::int64_t> learn_ruled_out(std::string_view handle, UndeliverableRun run);

  void forget(std::string_view handle);

  // Subscriptions known right now (for tests).
  std::size_t size() const;

 private:
  struct Known {
    UndeliverableRuns runs;
    // The stored committed_sequence as last seen or written: catch-ups are
    // measured from it, and no walk starts before it.
    std::int64_t stored = 0;
    // The last look found nothing pending and nothing deliverable.
    bool quiet = false;
    // A look found the subscription; until one does, the entry only marks
    // the looks in flight.
    bool found = false;
    // Deleted while looks were in flight: what they found is dropped.
    bool deleted = false;
    std::uint32_t looks = 0;
  };
  void end_look(const std::string& handle);
  // The caller holds mutex_.
  static void keep_runs(Known& known);
  static std::optional<std::int64_t> catch_up_due(Known& known);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Known, HandleHash, std::equal_to<>> known_;
};

}  // namespace tolvarine
