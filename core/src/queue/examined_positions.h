// What looks at subscriptions' inboxes have learned in this process: for each
// subscription, a position through which nothing is deliverable to it. A
// handle's label never changes, and neither do a message's sender and
// recipient, so the fact never goes stale while the subscription lives; it is
// forgotten when the subscription is deleted. Every receive and inbox watcher
// of a subscription starts where the others got to, and its seals skip what
// they found, so each undeliverable message is read at most once per process.
//
// The stored committed_sequence catches up now and then: once the position
// runs kCatchUpDistance past the stored one, one write moves the stored one
// to it (see inbox_look.h), so that after a restart the first look and
// the next seal walk no more than about that many messages again.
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

namespace tolvarine {

inline constexpr std::int64_t kCatchUpDistance = 10000;

class ExaminedPositions {
 public:
  // Where a look at the store starts, taken before it reads: the furthest
  // position known to hold nothing deliverable (0 when none is known), and a
  // mark by which its finding tells whether a subscription was forgotten
  // while it read.
  struct LookStart {
    std::int64_t through = 0;
    std::uint64_t forgets = 0;
  };
  LookStart start_look(std::string_view handle) const;

  // The furthest position known to hold nothing deliverable; 0 when none.
  std::int64_t through(std::string_view handle) const;

  // A look in the store found nothing deliverable through `through` and saw
  // `stored` as the stored committed_sequence. Makes the subscription known
  // unless a subscription was forgotten since `start` (the finding may be
  // about one that is gone). When the look found the inbox `quiet` (nothing
  // pending, nothing deliverable) and the position ran kCatchUpDistance past
  // the stored one, yields the position to write as the stored one: once per
  // such distance, however many looks find it.
  std::optional<std::int64_t> learn_from_look(std::string_view handle, const LookStart& start,
                                              std::int64_t through, std::int64_t stored,
                                              bool quiet);
  // The labels of the commits since a quiet look ruled them all out through
  // `through`. Moves only a subscription already known; yields a catch-up as
  // above.
  std::optional<std::int64_t> learn_from_commits(std::string_view handle, std::int64_t through);

  void forget(std::string_view handle);

  // Subscriptions known right now (for tests).
  std::size_t size() const;

 private:
  struct Known {
    std::int64_t through;
    // The stored committed_sequence as last seen or written: catch-ups are
    // measured from it.
    std::int64_t stored;
  };
  // The caller holds mutex_.
  static std::optional<std::int64_t> catch_up_due(Known& known);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Known, HandleHash, std::equal_to<>> known_;
  std::uint64_t forgets_ = 0;
};

}  // namespace tolvarine
