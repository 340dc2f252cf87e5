// The write-ahead log stays bounded under a read load that never lets go of
// the reader connection, and a log that cannot be restarted is not tried again
// on every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

  // Publishes `count` messages of 6 KiB that nobody is meant to read, calling
  // `after_each` with the number published so far after each; the largest
  // size the log file had after any of them.
  std::uint64_t publish_for_nobody(int count, int first = 0,
                                   const std::function<void(int)>& after_each = [](int) {}) {
    const std::string pad(6 * 1024, 'x');
    std::uint64_t peak = 0;
    for (int n = first; n < first + count; ++n) {
      must_publish("s", "key-" + std::to_string(n), Json{{"to", "nobody"}, {"pad", pad}});
      peak = std::max(peak, log_size());
      after_each(n - first + 1);
    }
    return peak;
  }

  // What one read loop did, as the publisher's count of messages stood when
  // its reads were asked for.
  struct ReadLoop {
    std::atomic<int> first_asked_at{-1};
    std::atomic<int> last_asked_at{-1};
  };

  // Inbox checks back to back on the reader's lane, each scanning every
  // message published so far, until one asked for once `published` reached
  // `until` has been answered. Between asking and the answer coming back
  // the read counts in `outstanding`: queued on the lane, held at the log
  // keeper's gate, waiting for the connection, running or on its way back.
  // False when a check failed.
  asio::awaitable<bool> read_until(ReadLoop& loop, const std::atomic<int>& published, int until,
                                   std::atomic<int>& outstanding) {
    for (;;) {
      auto check = [handle = handle_](StoreReader& store) {
        return store.scan_inbox(handle, 0, {}, 1, std::nullopt);
      };
      const int asked_at = published;
      ++outstanding;
      auto answer = co_await run_on_reader(queue(), std::move(check));
      --outstanding;
      if (!answer) co_return false;
      if (loop.first_asked_at < 0) loop.first_asked_at = asked_at;
      loop.last_asked_at = asked_at;
      if (asked_at >= until) co_return true;
    }
  }

  CountingWriter* writer_ = nullptr;
  std::string handle_;
  std::int64_t subscription_id_ = 0;
};

TEST_F(QueueLogTest, StaysBoundedWhileTheReaderIsNeverIdle) {
  // Six hundred publishes write about eight times the threshold to the log.
  constexpr int kPublishes = 600;
  std::atomic<int> published{0};
  std::atomic<int> outstanding{0};
  std::array<ReadLoop, 4> loops;
  std::vector<Started<bool>> started;
  for (auto& loop : loops) {
    started.push_back(start(read_until(loop, published, kPublishes, outstanding)));
  }
  const auto every_loop_read = [&] {
    return std::ranges::all_of(loops, [](auto& loop) { return loop.first_asked_at >= 0; });
  };
  wait_until(every_loop_read, "every read loop's first read");

  // The reader is never idle when, after every commit (the log keeper's
  // restarts included), a read is still asked for and not yet answered.
  int publishes_with_no_read_outstanding = 0;
  const std::uint64_t peak = publish_for_nobody(kPublishes, 0, [&](int count) {
    if (outstanding == 0) ++publishes_with_no_read_outstanding;
    published = count;
  });
  for (auto& read : started) EXPECT_TRUE(take(read, "a read loop"));

  EXPECT_LE(peak, 2 * kRestartAbove);
  EXPECT_GT(queue().writer()->log.restarts(), 3u);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM events"), kPublishes);
  EXPECT_EQ(publishes_with_no_read_outstanding, 0);
  for (auto& loop : loops) {
    // Each loop read from before the first publish until after the last.
    EXPECT_EQ(loop.first_asked_at, 0);
    EXPECT_EQ(loop.last_asked_at, kPublishes);
  }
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
