// Keeps the write-ahead log bounded whatever the read load.
//
// SQLite restarts the log only at a moment when no reader uses it, and the
// reader connection under a steady read load has a read open nearly all the
// time: the log would grow without end. Both connections live in this
// process, so the keeper makes that moment itself. After a write task, once
// the log file has passed `restart_above` bytes, it lets the read in
// progress end (later reads then see every commit), copies the whole log back
// into the database while reads go on, then shuts the reader's gate, waits
// for the read in progress to end once more, marks the log for a restart and
// opens the gate again; the next commit starts the log over. Reads are held
// off only while the reader connection would be busy anyway, and for the
// marking, which copies and syncs nothing.
//
// When the log cannot be restarted (another process reads it, or a checkpoint
// fails) the next try waits until the file has grown by `restart_above` once
// more, or has shrunk, so that the writes do not each pay for a try that
// fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "store/store_writer.h"

namespace tolvarine {

struct ReaderSide;

// Where the keeper steps in, far above the size SQLite's own checkpoints
// keep the log at while reads leave it a moment.
inline constexpr std::uint64_t kRestartLogAbove = 16 * 1024 * 1024;

class LogKeeper {
 public:
  LogKeeper(std::shared_ptr<ReaderSide> reader, std::uint64_t restart_above);
  LogKeeper(const LogKeeper&) = delete;
  LogKeeper& operator=(const LogKeeper&) = delete;

  // On the writer's lane after a write task, with the writer's mutex held.
  void after_write(StoreWriter& writer);

  // For tests and benchmarks: the restarts made ready; the longest time the
  // reader connection sat idle for one (what a read waited beyond the read
  // before it); the longest the writer waited for the read in progress to
  // end.
  std::uint64_t restarts() const { return restarts_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds longest_hold() const {
    return std::chrono::nanoseconds(longest_hold_.load(std::memory_order_relaxed));
  }
  std::chrono::nanoseconds longest_reader_wait() const {
    return std::chrono::nanoseconds(longest_reader_wait_.load(std::memory_order_relaxed));
  }

 private:
  // Readies the log for a restart; whether it did.
  bool restart(StoreWriter& writer);
  // Runs `step` with reads held off and the read in progress ended; its
  // result.
  template <class Step>
  bool with_reader_idle(Step step);

  std::shared_ptr<ReaderSide> reader_;
  const std::uint64_t restart_above_;
  std::uint64_t next_try_above_;
  std::uint64_t last_size_ = 0;
  std::atomic<std::uint64_t> restarts_{0};
  std::atomic<std::int64_t> longest_hold_{0};
  std::atomic<std::int64_t> longest_reader_wait_{0};
};

}  // namespace tolvarine
