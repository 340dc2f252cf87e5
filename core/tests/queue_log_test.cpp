// The write-ahead log stays bounded under a read load that never lets go of
// the reader connection, and a log that cannot be restarted is not tried again
// on every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "queue/store_calls.h"
#include "store/write_ahead_log.h"
#include "support/delegating_store.h"
#include "support/queue_fixture.h"

namespace tolvarine::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kRestartAbove = kMiB;

// A writer that counts the tries to empty the log.
class CountingWriter : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;

  Result<bool> restart_log() override {
    ++tries;
    return DelegatingStore::restart_log();
  }

  std::atomic<int> tries{0};
};

class QueueLogTest : public QueueTest {
 protected:
  QueueLogTest() {
    auto writer = std::make_unique<CountingWriter>(open_writer_connection());
    writer_ = writer.get();
    replace_queue(std::move(writer), open_reader_connection(), kRestartAbove);
    make_stream("s");
    handle_ = make_subscription("s", "me");
    subscription_id_ = side().integer("SELECT id FROM subscriptions WHERE label = 'me'");
  }

  std::uint64_t log_size() {
    std::lock_guard lock(queue().writer()->mutex);
    return queue().writer()->store->log_size();
  }

  // Publishes `count` messages of 6 KiB that nobody is meant to read; the
  // largest size the log file had after any of them.
  std::uint64_t publish_for_nobody(int count, int first = 0) {
    const std::string pad(6 * 1024, 'x');
    std::uint64_t peak = 0;
    for (int n = first; n < first + count; ++n) {
      must_publish("s", "key-" + std::to_string(n), Json{{"to", "nobody"}, {"pad", pad}});
      peak = std::max(peak, log_size());
    }
    return peak;
  }

  // Inbox checks back to back on the reader's lane until `stop`; each scans
  // every message published so far. The number of checks, or -1 when one
  // failed.
  asio::awaitable<int> read_until(const std::atomic<bool>& stop) {
    int reads = 0;
    while (!stop) {
      auto check = [handle = handle_](StoreReader& store) {
        return store.scan_inbox(handle, 0, {}, 1, std::nullopt);
      };
      auto answer = co_await run_on_reader(queue(), std::move(check));
      if (!answer) co_return -1;
      ++reads;
      ++reads_;
    }
    co_return reads;
  }

  CountingWriter* writer_ = nullptr;
  std::string handle_;
  std::int64_t subscription_id_ = 0;
  std::atomic<int> reads_{0};
};

TEST_F(QueueLogTest, StaysBoundedWhileTheReaderIsNeverIdle) {
  std::atomic<bool> stop{false};
  std::vector<Started<int>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(start(read_until(stop)));
  wait_until([&] { return reads_ > 0; }, "the reads starting");

  const std::uint64_t peak = publish_for_nobody(600);
  const int reads_while_publishing = reads_;
  stop = true;
  for (auto& loop : loops) EXPECT_GT(take(loop, "a read loop"), 0);

  // Six hundred publishes write about eight times the threshold to the log.
  EXPECT_LE(peak, 2 * kRestartAbove);
  EXPECT_GT(queue().writer()->log.restarts(), 3u);
  EXPECT_GT(reads_while_publishing, 600);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM events"), 600);
}

TEST_F(QueueLogTest, ALogThatAnotherConnectionReadsIsTriedAgainOnlyAfterItGrew) {
  side().exec("BEGIN");
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM events"), 0);  // a snapshot that pins the log
  const std::uint64_t pinned_peak = publish_for_nobody(500);
  ASSERT_GT(pinned_peak, static_cast<std::uint64_t>(kLogSizeLimit));
  // One try per threshold of growth, not one per write.
  EXPECT_GE(writer_->tries, 1);
  EXPECT_LE(static_cast<std::uint64_t>(writer_->tries), pinned_peak / kRestartAbove + 1);
  EXPECT_EQ(queue().writer()->log.restarts(), 0u);

  side().exec("COMMIT");
  const std::uint64_t later_peak = publish_for_nobody(200, 500);
  EXPECT_GE(queue().writer()->log.restarts(), 1u);
  EXPECT_LE(later_peak, pinned_peak + kRestartAbove);  // the first commit after the read ended
  EXPECT_LE(log_size(), static_cast<std::uint64_t>(kLogSizeLimit));
}

}  // namespace
}  // namespace tolvarine::testing
