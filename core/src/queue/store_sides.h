// The two store connections as the queue shares them: each behind a mutex
// that lets one operation at a time use it. A failing operation releases the
// mutex and the connection stays in use.
//
// Reads first pass the reader's gate, which the writer shuts for the moment
// it readies the write-ahead log for a restart (see LogKeeper); writes are
// followed by the log keeper's look at the log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "queue/log_keeper.h"
#include "runtime/hold_gate.h"
#include "store/store_reader.h"
#include "store/store_writer.h"

namespace tolvarine {

struct ReaderSide {
  explicit ReaderSide(std::unique_ptr<StoreReader> connection) : store(std::move(connection)) {}

  // Waits while reads are held off, then for the connection.
  std::unique_lock<std::mutex> use() {
    gate.pass();
    return std::unique_lock(mutex);
  }
  // Nothing follows a read.
  void after_use() {}

  HoldGate gate;
  std::mutex mutex;
  std::unique_ptr<StoreReader> store;
};

struct WriterSide {
  WriterSide(std::unique_ptr<StoreWriter> connection, std::shared_ptr<ReaderSide> reader,
             std::uint64_t restart_log_above)
      : store(std::move(connection)), log(std::move(reader), restart_log_above) {}

  std::unique_lock<std::mutex> use() { return std::unique_lock(mutex); }
  // After every write task, once its signals are raised.
  void after_use() {
    std::lock_guard lock(mutex);
    log.after_write(*store);
  }

  std::mutex mutex;
  std::unique_ptr<StoreWriter> store;
  LogKeeper log;  // used under `mutex`
};

}  // namespace tolvarine
