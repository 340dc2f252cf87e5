#include "queue/inbox_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "queue/operations.h"
#include "support/delegating_store.h"
#include "support/queue_fixture.h"

namespace tolvarine::testing {
namespace {

// A reader that counts the inbox checks and can hold them back or fail them.
class CheckingReader : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;

  Result<InboxScan> scan_inbox(std::string_view handle, std::int64_t examined_through,
                               const UndeliverableRuns& known, std::uint64_t look_ahead,
                               std::optional<std::int64_t> resume_after) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    ++checks_;
    starts_.push_back(examined_through);
    if (fail_next_) {
      fail_next_ = false;
      return fail(ErrorCode::storage_busy, "storage failed: database is locked");
    }
    lock.unlock();
    auto scan = DelegatingStore::scan_inbox(handle, examined_through, known, look_ahead, resume_after);
    lock.lock();
    ++scanned_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_after_; });
    return scan;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Holds the checks after they read the store.
  void hold_after() {
    std::lock_guard lock(mutex_);
    held_after_ = true;
  }
  void release_after() {
    std::lock_guard lock(mutex_);
    held_after_ = false;
    changed_.notify_all();
  }
  int scanned() const {
    std::lock_guard lock(mutex_);
    return scanned_;
  }
  void fail_next() {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  int checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  int entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // The examined position each check started from.
  std::vector<std::int64_t> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool held_after_ = false;
  bool fail_next_ = false;
  int scanned_ = 0;
  int entered_ = 0;
  int checks_ = 0;
  std::vector<std::int64_t> starts_;
};

// The update callback: counts its calls and yields false from call
// `stop_at` on.
struct Recorder {
  std::atomic<int> calls{0};
  std::atomic<int> stop_at{1000};

  InboxUpdateCallback callback() {
    return [this]() -> asio::awaitable<bool> { co_return ++calls < stop_at.load(); };
  }
};

class QueueInboxWatchTest : public QueueTest {
 protected:
  QueueInboxWatchTest() {
    auto reader = std::make_unique<CheckingReader>(open_reader_connection());
    reader_ = reader.get();
    replace_queue(open_writer_connection(), std::move(reader));
    stream_id_ = make_stream("s");
    me_ = make_subscription("s", "me");
    you_ = make_subscription("s", "you");
  }

  Started<bool> start_watch(const std::string& handle) {
    auto loop = [](std::shared_ptr<Queue> queue, InboxTarget target,
                   InboxUpdateCallback callback) -> asio::awaitable<bool> {
      co_await watch_inbox_commits(std::move(queue), std::move(target), std::move(callback));
      co_return true;
    };
    return start(loop(shared_queue(), target_of(handle), recorder_.callback()));
  }

  // The loop is parked on the commit channel again (a commit takes it off
  // at once, so after a publish this waits for the commit to be handled).
  void parked() {
    wait_until([&] { return signals().commit_waiter_count(stream_id_) == 1; }, "the watch loop parking");
  }

  // The loop has made `checks` checks and is parked on the commit channel.
  void settle(int checks) {
    wait_until([&] { return reader_->checks() == checks && signals().commit_waiter_count(stream_id_) == 1; },
               "the watch loop settling");
  }

  CheckingReader* reader_ = nullptr;
  std::int64_t stream_id_ = 0;
  std::string me_;
  std::string you_;  // the newest subscription, whose row id a new one would reuse
  Recorder recorder_;
};

TEST_F(QueueInboxWatchTest, AnnouncesAtOnceWhatIsAlreadyPending) {
  must_publish("s", "early");
  auto watch = start_watch(me_);
  settle(1);
  EXPECT_EQ(recorder_.calls, 1);
}

TEST_F(QueueInboxWatchTest, CommitsThatLeaveNothingDeliverableAnnounceNothing) {
  auto watch = start_watch(me_);
  settle(1);
  EXPECT_EQ(recorder_.calls, 0);

  // Ruled out by their labels: no check at all.
  must_publish("s", "own", {{"from", "me"}});
  must_publish("s", "for-you", {{"to", "you"}});
  must_publish("s", "for-me", {{"to", "me"}});
  settle(2);
  EXPECT_EQ(recorder_.calls, 1);
  // While the batch stays pending, every commit on the stream checks and
  // announces again.
  must_publish("s", "for-you-again", {{"to", "you"}});
  settle(3);
  EXPECT_EQ(recorder_.calls, 2);
}

TEST_F(QueueInboxWatchTest, EachCheckStartsWhereTheLastFoundNothingDeliverable) {
  for (const char* key : {"old-1", "old-2"}) must_publish("s", key, {{"to", "you"}});
  auto watch = start_watch(me_);
  settle(1);
  // A commit that its label rules out does not even wake the watcher.
  must_publish("s", "own", {{"from", "me"}});
  parked();
  EXPECT_EQ(reader_->starts(), (std::vector<std::int64_t>{0}));
  // A failed check keeps the position it had.
  reader_->fail_next();
  must_publish("s", "for-all", {{"from", "you"}});
  settle(2);
  EXPECT_EQ(recorder_.calls, 1);
  // Found again (and announced) on every commit until it is taken.
  must_publish("s", "for-you", {{"to", "you"}});
  settle(3);
  EXPECT_EQ(recorder_.calls, 2);
  EXPECT_EQ(reader_->starts(), (std::vector<std::int64_t>{0, 2, 2}));
}

TEST_F(QueueInboxWatchTest, CommitsTheSignalNoLongerHoldsLabelsForAreChecked) {
  // The first check has read an empty inbox; before the loop moves on, a
  // message for the watcher lands, then more commits elsewhere than the
  // signal keeps labels for.
  reader_->hold_after();
  auto watch = start_watch(me_);
  wait_until([&] { return reader_->scanned() == 1; }, "the first check");
  must_publish("s", "for-me", {{"to", "me"}});
  for (int n = 0; n < 40; ++n) must_publish("s", "for-you-" + std::to_string(n), {{"to", "you"}});
  reader_->release_after();
  settle(2);
  EXPECT_EQ(recorder_.calls, 1);
  EXPECT_EQ(reader_->starts(), (std::vector<std::int64_t>{0, 0}));
}

TEST_F(QueueInboxWatchTest, ABurstOfCommitsDuringACheckCostsOneMoreCheck) {
  auto watch = start_watch(me_);
  settle(1);
  reader_->hold();
  must_publish("s", "first");
  wait_until([&] { return reader_->entered() == 2; }, "the second check");
  for (const char* key : {"a", "b", "c"}) must_publish("s", key);
  reader_->release();
  settle(3);
  EXPECT_EQ(recorder_.calls, 2);
}

TEST_F(QueueInboxWatchTest, AFailedCheckAnnouncesAndAFailedCallbackEndsTheLoop) {
  recorder_.stop_at = 2;
  reader_->fail_next();
  auto watch = start_watch(me_);
  settle(1);
  EXPECT_EQ(recorder_.calls, 1);

  must_publish("s", "for-me");
  EXPECT_TRUE(take(watch, "the watch loop"));
  EXPECT_EQ(recorder_.calls, 2);
  must_publish("s", "after");
  EXPECT_EQ(reader_->checks(), 2);
}

TEST_F(QueueInboxWatchTest, AWatcherOfADeletedSubscriptionIgnoresTheOneReusingItsRowId) {
  const auto target = target_of(you_);
  auto watch = start_watch(you_);
  settle(1);
  const Json removal{{"action", "delete"}, {"stream", "s"}, {"label", "you"}};
  ASSERT_TRUE(run(queue_subscription(queue(), removal)));
  // The newest row id is handed out again.
  const std::string heir = make_subscription("s", "heir");
  ASSERT_EQ(target_of(heir).subscription_id, target.subscription_id);

  must_publish("s", "for-everyone");
  settle(2);
  EXPECT_EQ(recorder_.calls, 0);
}

}  // namespace
}  // namespace tolvarine::testing
