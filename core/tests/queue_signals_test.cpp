#include "queue/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "support/async_run.h"

namespace tolvarine {
namespace {

TEST(QueueSignals, CommitSignalsOnlyRise) {
  auto signals = QueueSignals::create();
  auto early = signals->watch_commit_signal(1);
  auto other_stream = signals->watch_commit_signal(2);
  EXPECT_EQ(early.borrow(), 0u);

  signals->raise_commit_signal(1, 5);
  EXPECT_TRUE(early.has_changed());
  EXPECT_EQ(early.borrow_and_update(), 5u);
  EXPECT_FALSE(other_stream.has_changed());

  // A late raise from an earlier commit, or the same value again, wakes nobody.
  auto late = signals->watch_commit_signal(1);
  for (std::uint64_t stale : {5u, 4u, 0u}) {
    signals->raise_commit_signal(1, stale);
    EXPECT_FALSE(early.has_changed()) << stale;
    EXPECT_FALSE(late.has_changed()) << stale;
  }
  // Sequences compare unsigned.
  signals->raise_commit_signal(1, std::uint64_t{1} << 63);
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow_and_update(), std::uint64_t{1} << 63);
}

// A receive waiting under a label is woken by the commits it could be
// delivered, and by raises whose labels are unknown; never by a message for
// another label or by its own.
TEST(QueueSignals, LabelChannelsWakeOnlyForWhatTheLabelMayBeDelivered) {
  struct Case {
    const char* name;
    std::optional<std::string> sender;
    std::optional<std::string> recipient;
    bool known;
    bool wakes_me;
  };
  const Case cases[] = {
      {"for everyone", std::nullopt, std::nullopt, true, true},
      {"from another, for everyone", "you", std::nullopt, true, true},
      {"from me, for everyone", "me", std::nullopt, true, false},
      {"for me", std::nullopt, "me", true, true},
      {"from another, for me", "you", "me", true, true},
      {"from me, for me", "me", "me", true, false},
      {"for another", std::nullopt, "you", true, false},
      {"from me, for another", "me", "you", true, false},
      {"labels unknown", std::nullopt, std::nullopt, false, true},
  };
  auto signals = QueueSignals::create();
  auto me = signals->watch_commits_for(1, "me", "sub_me", 0);
  auto me_on_other_stream = signals->watch_commits_for(2, "me", "sub_me", 0);
  auto everything = signals->watch_commit_signal(1);
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    ++sequence;
    std::optional<CommittedLabels> labels;
    if (c.known) labels = CommittedLabels{c.sender, c.recipient};
    signals->raise_commit_signal(1, sequence, labels);
    EXPECT_EQ(me.has_changed(), c.wakes_me) << c.name;
    if (c.wakes_me) {
      EXPECT_EQ(me.borrow_and_update(), sequence) << c.name;
    }
    EXPECT_TRUE(everything.has_changed()) << c.name;
    everything.borrow_and_update();
    EXPECT_FALSE(me_on_other_stream.has_changed()) << c.name;
  }
  // A second receiver of the same label shares the channel.
  auto again = signals->watch_commits_for(1, "me", "sub_me", 0);
  signals->raise_commit_signal(1, ++sequence, CommittedLabels{std::nullopt, "me"});
  EXPECT_TRUE(again.has_changed());
  EXPECT_TRUE(me.has_changed());
}

// A label's channel counts among the stream's parked waiters only while a
// task waits on it, and is dropped with its last receiver, so that raises
// never walk the labels of receives and watchers that are gone.
TEST(QueueSignals, LabelChannelsLiveWhileTheirReceiversDo) {
  Runtime runtime(2);
  auto signals = QueueSignals::create();
  std::optional<LabelCommitReceiver> first;
  first.emplace(signals->watch_commits_for(1, "me", "sub_me", 0));
  auto second = std::make_shared<LabelCommitReceiver>(signals->watch_commits_for(1, "me", "sub_me", 0));
  auto other = signals->watch_commits_for(1, "you", "sub_you", 0);
  EXPECT_EQ(signals->label_channel_count(1), 2u);
  EXPECT_EQ(signals->commit_waiter_count(1), 0u);

  auto waiter = [](std::shared_ptr<LabelCommitReceiver> commits) -> asio::awaitable<std::uint64_t> {
    co_await commits->changed();
    co_return commits->borrow_and_update();
  };
  auto woken = test_support::start(runtime.executor(), waiter(second));
  while (signals->commit_waiter_count(1) == 0) std::this_thread::yield();
  EXPECT_EQ(signals->commit_waiter_count(1), 1u);
  // The last receiver of "me" but one goes; the waiting one still hears.
  first.reset();
  EXPECT_EQ(signals->label_channel_count(1), 2u);
  signals->raise_commit_signal(1, 1, CommittedLabels{std::nullopt, "me"});
  EXPECT_EQ(test_support::get_bounded(woken), 1u);
  EXPECT_EQ(signals->commit_waiter_count(1), 0u);

  // A moved receiver keeps the channel; the one moved from holds nothing.
  std::optional<LabelCommitReceiver> moved;
  moved.emplace(std::move(*second));
  second.reset();
  EXPECT_EQ(signals->label_channel_count(1), 2u);
  moved.reset();
  EXPECT_EQ(signals->label_channel_count(1), 1u);

  // Raises reach the channels left, and a label watched again gets a channel
  // that hears only later raises.
  signals->raise_commit_signal(1, 2);
  EXPECT_EQ(other.borrow_and_update(), 2u);
  auto later = signals->watch_commits_for(1, "me", "sub_me", 0);
  EXPECT_FALSE(later.has_changed());
  signals->raise_commit_signal(1, 3, CommittedLabels{"you", std::nullopt});
  EXPECT_TRUE(later.has_changed());
  EXPECT_FALSE(other.has_changed());
}

// Now and then a raise tells, for each subscription holding a label's
// channel, the commits since the channel was last raised: what a waiter
// parked there would have learned had it been woken. Only commits raised
// here one after another with their labels count.
TEST(QueueSignals, LabelChannelsTellTheCommitsThatLeftThemQuiet) {
  auto signals = QueueSignals::create();
  const CommittedLabels for_you{std::nullopt, "you"};
  // Raised before the channels exist: told nothing of.
  for (std::uint64_t sequence = 1; sequence <= 5; ++sequence) {
    EXPECT_TRUE(signals->raise_commit_signal(1, sequence, for_you).empty());
  }
  std::optional<LabelCommitReceiver> me;
  me.emplace(signals->watch_commits_for(1, "me", "sub_me", 7));
  auto me_again = std::make_optional(signals->watch_commits_for(1, "me", "sub_me", 7));
  auto heir = signals->watch_commits_for(1, "me", "sub_heir", 9);
  auto you = signals->watch_commits_for(1, "you", "sub_you", 8);
  auto other_stream = signals->watch_commits_for(2, "me", "sub_me", 7);

  struct Told {
    std::string handle;
    std::int64_t subscription_id;
    std::int64_t after;
    std::int64_t through;
    bool operator==(const Told&) const = default;
  };
  const auto raise_through = [&](std::uint64_t from, std::uint64_t through,
                                 std::optional<CommittedLabels> labels) {
    std::vector<Told> told;
    for (std::uint64_t sequence = from; sequence <= through; ++sequence) {
      auto quiet = signals->raise_commit_signal(1, sequence, labels);
      if (sequence < through) {
        EXPECT_TRUE(quiet.empty()) << sequence;
        continue;
      }
      for (const auto& run : quiet) {
        told.push_back(Told{run.handle, run.subscription_id, run.run.after, run.run.through});
      }
    }
    std::sort(told.begin(), told.end(), [](const Told& a, const Told& b) { return a.handle < b.handle; });
    return told;
  };
  // A channel raised by the sweeping commit itself has nothing to tell.
  EXPECT_EQ(raise_through(6, kQuietSweepEvery, for_you),
            (std::vector<Told>{{"sub_heir", 9, 5, 1000}, {"sub_me", 7, 5, 1000}}));

  // A commit for "me" moves its run on; "you" sent it, so not "you"'s.
  EXPECT_TRUE(signals->raise_commit_signal(1, 1001, CommittedLabels{"you", std::nullopt}).empty());
  EXPECT_EQ(raise_through(1002, 2000, for_you),
            (std::vector<Told>{{"sub_heir", 9, 1001, 2000}, {"sub_me", 7, 1001, 2000}}));
  // Runs reach back to the channel's last raise, however many sweeps ago.
  EXPECT_EQ(raise_through(2001, 3000, CommittedLabels{"me", "me"}),
            (std::vector<Told>{{"sub_heir", 9, 1001, 3000},
                               {"sub_me", 7, 1001, 3000},
                               {"sub_you", 8, 2000, 3000}}));

  // A sequence never raised here (another process's, say) and a raise
  // without labels tell nothing of what came before them.
  EXPECT_EQ(raise_through(3002, 4000, for_you),
            (std::vector<Told>{{"sub_heir", 9, 3001, 4000}, {"sub_me", 7, 3001, 4000}}));
  signals->raise_commit_signal(1, 4001);
  EXPECT_EQ(raise_through(4002, 5000, for_you),
            (std::vector<Told>{{"sub_heir", 9, 4001, 5000}, {"sub_me", 7, 4001, 5000}}));

  // A subscription is told of while one of its receivers holds the channel.
  me.reset();
  EXPECT_EQ(raise_through(5001, 6000, for_you),
            (std::vector<Told>{{"sub_heir", 9, 4001, 6000}, {"sub_me", 7, 4001, 6000}}));
  me_again.reset();
  EXPECT_EQ(raise_through(6001, 7000, for_you), (std::vector<Told>{{"sub_heir", 9, 4001, 7000}}));
  EXPECT_FALSE(other_stream.has_changed());
}

TEST(QueueSignals, CommitLabelsRuleOutOnlyWhatTheyCoverWholly) {
  auto signals = QueueSignals::create();
  const auto labels = [](std::optional<std::string> sender, std::optional<std::string> recipient) {
    return CommittedLabels{std::move(sender), std::move(recipient)};
  };
  EXPECT_EQ(signals->commits_without_any_for(1, 0, "me"), std::nullopt);  // no channel yet
  signals->raise_commit_signal(1, 1, labels(std::nullopt, "you"));
  signals->raise_commit_signal(1, 2, labels("me", std::nullopt));
  signals->raise_commit_signal(1, 3, labels("you", "me"));
  signals->raise_commit_signal(1, 4, labels(std::nullopt, "you"));
  // A late raise of an older sequence adds nothing.
  signals->raise_commit_signal(1, 3, labels(std::nullopt, std::nullopt));

  struct Case {
    std::uint64_t after;
    const char* label;
    std::optional<std::uint64_t> through;
  };
  // "me" gets only 3; "you" gets 1, 2 and 4; "them" gets only 2.
  const Case cases[] = {
      {0, "me", std::nullopt},  {3, "me", 4},  {4, "me", 4},
      {9, "me", 9},  // a look in the store saw further than the signal
      {0, "you", std::nullopt}, {1, "you", std::nullopt}, {2, "you", std::nullopt}, {4, "you", 4},
      {0, "them", std::nullopt}, {1, "them", std::nullopt}, {2, "them", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signals->commits_without_any_for(1, c.after, c.label), c.through)
        << "after " << c.after << " for " << c.label;
  }
  EXPECT_EQ(signals->commits_without_any_for(2, 0, "me"), std::nullopt);

  // Only the newest commits are held: older ones need a look.
  for (std::uint64_t sequence = 5; sequence <= 40; ++sequence) {
    signals->raise_commit_signal(1, sequence, labels(std::nullopt, "you"));
  }
  EXPECT_EQ(signals->commits_without_any_for(1, 4, "me"), std::nullopt);
  EXPECT_EQ(signals->commits_without_any_for(1, 30, "me"), 40u);
  // A raise without labels leaves its commit, and those before it, unknown.
  signals->raise_commit_signal(1, 41);
  EXPECT_EQ(signals->commits_without_any_for(1, 40, "me"), std::nullopt);
  signals->raise_commit_signal(1, 42, labels(std::nullopt, "you"));
  EXPECT_EQ(signals->commits_without_any_for(1, 40, "me"), std::nullopt);
  EXPECT_EQ(signals->commits_without_any_for(1, 41, "me"), 42u);
}

constexpr std::string_view kOne = "sub_00000000000000000000000000000001";
constexpr std::string_view kTwo = "sub_00000000000000000000000000000002";

TEST(QueueSignals, TakeoverRetirementEndsTheOldChannelAndStartsANewOne) {
  auto signals = QueueSignals::create();
  signals->retire_takeover_signal(kOne);  // no channel yet: nothing happens
  auto waiting = signals->watch_takeover_signal(kOne);
  auto other = signals->watch_takeover_signal(kTwo);
  signals->raise_takeover_signal(kOne, 3);
  EXPECT_EQ(waiting.borrow_and_update(), 3);
  signals->raise_takeover_signal(kOne, 2);
  signals->raise_takeover_signal(kOne, -1);
  EXPECT_FALSE(waiting.has_changed());
  EXPECT_FALSE(other.has_changed());

  signals->retire_takeover_signal(kOne);
  EXPECT_TRUE(waiting.has_changed());
  EXPECT_TRUE(waiting.is_closed());
  EXPECT_EQ(waiting.borrow_and_update(), kRetiredGeneration);
  EXPECT_FALSE(other.has_changed());

  // Watched again after its retirement, a handle starts afresh.
  auto fresh = signals->watch_takeover_signal(kOne);
  EXPECT_FALSE(fresh.is_closed());
  EXPECT_EQ(fresh.borrow(), 0);
  signals->raise_takeover_signal(kOne, 1);
  EXPECT_TRUE(fresh.has_changed());
  EXPECT_FALSE(waiting.has_changed());
}

TEST(QueueSignals, RetirementWakesAParkedWaiterWithTheLargestValue) {
  Runtime runtime(2);
  auto signals = QueueSignals::create();
  auto receiver = signals->watch_takeover_signal(kOne);
  auto waiter = [](TakeoverReceiver takeover) -> asio::awaitable<std::optional<std::int64_t>> {
    if (co_await takeover.changed() == WatchEvent::closed) co_return std::nullopt;
    co_return takeover.borrow_and_update();
  };
  auto woken = test_support::start(runtime.executor(), waiter(receiver));
  while (receiver.waiter_count() == 0) std::this_thread::yield();
  signals->retire_takeover_signal(kOne);
  EXPECT_EQ(test_support::get_bounded(woken), kRetiredGeneration);
}

TEST(QueueSignals, WaitCountsFollowTheirGuards) {
  auto signals = QueueSignals::create();
  EXPECT_TRUE(signals->waiting_subscription_ids().empty());
  {
    auto first = signals->enter_receive_wait(kOne);
    {
      auto second = signals->enter_receive_wait(kOne);
      auto elsewhere = signals->enter_receive_wait(kTwo);
      EXPECT_EQ(signals->waiting_subscription_ids(), (HandleSet{std::string(kOne), std::string(kTwo)}));
    }
    EXPECT_EQ(signals->waiting_subscription_ids(), (HandleSet{std::string(kOne)}));
  }
  EXPECT_TRUE(signals->waiting_subscription_ids().empty());
}

}  // namespace
}  // namespace tolvarine
