#include "queue/log_keeper.h"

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
  const bool restarted = writer.checkpoint_log() && restart(writer);
  next_try_above_ = restarted ? restart_above_ : size + restart_above_;
  if (restarted) last_size_ = 0;
}

bool LogKeeper::restart(StoreWriter& writer) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool restarted = false;
  {
    HoldGate::Held held(reader_->gate);
    // Taking the connection waits for the read in progress, if any: with no
    // new read let in, our reader then has no snapshot that pins the log.
    std::lock_guard idle(reader_->mutex);
    auto truncated = writer.truncate_log();
    restarted = truncated && *truncated;
  }
  const std::int64_t held_for = std::chrono::nanoseconds(Clock::now() - start).count();
  if (held_for > longest_hold_.load(std::memory_order_relaxed)) {
    longest_hold_.store(held_for, std::memory_order_relaxed);
  }
  if (restarted) restarts_.fetch_add(1, std::memory_order_relaxed);
  return restarted;
}

}  // namespace tolvarine
