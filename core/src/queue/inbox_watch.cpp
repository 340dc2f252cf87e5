#include "queue/inbox_watch.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/inbox_address.h"
#include "queue/inbox_look.h"

namespace tolvarine {

asio::awaitable<void> watch_inbox_commits(std::shared_ptr<Queue> queue, InboxTarget target,
                                          InboxUpdateCallback callback) {
  // Before the first check, so that a commit landing during it is not missed.
  // Every commit while the inbox holds something (each is announced), only
  // those deliverable to its label while it is empty: with many inboxes
  // watched, a message for one of them wakes that one's watcher alone.
  // The check goes by the handle, which names one subscription for good: a
  // watcher that outlives its subscription must not report on a newer one
  // that reuses the row id or the label.
  const std::string handle(parse_inbox_uri(target.address).value_or(std::string_view()));
  auto commits = queue->signals()->watch_commit_signal(target.stream_id);
  std::optional<LabelCommitReceiver> for_label;
  if (!target.label.empty()) {
    for_label.emplace(queue->signals()->watch_commits_for(target.stream_id, target.label, handle,
                                                          target.subscription_id));
  }
  const InboxLooker looker = InboxLooker::of(*queue);
  // Past this sequence only, and past what every other look of the
  // subscription found: what a check found not deliverable stays so, and a
  // watcher that rescanned the stream's history on every commit would make
  // every watched inbox cost the reader that history.
  std::int64_t examined_through = 0;
  // The subscription's label while the last check found nothing for it. A
  // batch can only be sealed from a deliverable message, so until a commit
  // brings one the inbox stays empty, and commits whose labels rule them out
  // need no check. While something is there, every commit checks again.
  std::optional<std::string> quiet_label;
  for (;;) {
    std::optional<std::uint64_t> ruled_out;
    if (quiet_label) {
      examined_through = std::max(examined_through, queue->examined()->quiet_through(handle));
      ruled_out = queue->signals()->commits_without_any_for(
          target.stream_id, static_cast<std::uint64_t>(examined_through), *quiet_label);
    }
    if (ruled_out) {
      const UndeliverableRun run{examined_through, static_cast<std::int64_t>(*ruled_out)};
      examined_through = run.through;
      co_await note_ruled_out(looker, target.subscription_id, handle, run);
    } else {
      quiet_label.reset();
      // Only whether anything is there: no walk past a pending batch.
      auto scan = co_await look_at_inbox(looker, handle, examined_through, 0);
      if (scan) examined_through = scan->examined_through;
      // A failed check counts as "may have something".
      if (!scan || scan->has_events()) {
        if (!co_await callback()) co_return;
      } else if (scan->found) {
        quiet_label = std::move(scan->label);
      }
    }
    auto& woken_by = quiet_label && for_label ? *for_label : commits;
    if (co_await woken_by.changed() == WatchEvent::closed) co_return;
    commits.borrow_and_update();
    if (for_label) for_label->borrow_and_update();
  }
}

}  // namespace tolvarine
