#include "queue/log_keeper.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "queue/store_sides.h"

namespace tolvarine {

LogKeeper::LogKeeper(std::shared_ptr<ReaderSide> reader, std::uint64_t restart_above)
    : reader_(std::move(reader)), restart_above_(restart_above), next_try_above_(restart_above) {}

void LogKeeper::after_write(StoreWriter& writer) {
  const std::uint64_t size = writer.log_size();
  // A file that shrank has restarted by itself and was cut back meanwhile:
  // whatever failed before is over.
  if (size < last_size_) next_try_above_ = restart_above_;
  last_size_ = size;
  if (size <= next_try_above_) return;
  // The write itself committed, whatever happens here; a log that stays
  // large is tried again after it grew further, and a failing disk shows in
  // the writes themselves.
  const bool restarted = restart(writer);
  // The file keeps its size until the next commit starts the log over (and
  // cuts it back when it is larger than the limit); from then on it only
  // grows once the log has filled it again.
  next_try_above_ = restarted ? std::max(restart_above_, size) : size + restart_above_;
}

namespace {

void keep_longest(std::atomic<std::int64_t>& longest, std::chrono::steady_clock::duration took) {
  const std::int64_t nanoseconds = std::chrono::nanoseconds(took).count();
  if (nanoseconds > longest.load(std::memory_order_relaxed)) {
    longest.store(nanoseconds, std::memory_order_relaxed);
  }
}

}  // namespace

template <class Step>
bool LogKeeper::with_reader_idle(Step step) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  HoldGate::Held held(reader_->gate);
  // Taking the connection waits for the read in progress, if any: with no
  // new read let in, our reader then has no snapshot that pins the log.
  std::lock_guard idle(reader_->mutex);
  const auto idle_at = Clock::now();
  const bool done = step();
  keep_longest(longest_hold_, Clock::now() - idle_at);
  keep_longest(longest_reader_wait_, idle_at - start);
  return done;
}

bool LogKeeper::restart(StoreWriter& writer) {
  // No commit lands while the keeper runs on the writer's lane, so every
  // read that starts once the read in progress has ended sees the whole log:
  // the checkpoint after that copies all of it back while reads go on, and
  // the moment with reads held off has nothing left to copy.
  with_reader_idle([] { return true; });
  if (!writer.checkpoint_log()) return false;
  const bool restarted = with_reader_idle([&writer] {
    auto done = writer.restart_log();
    return done && *done;
  });
  if (restarted) restarts_.fetch_add(1, std::memory_order_relaxed);
  return restarted;
}

}  // namespace tolvarine
