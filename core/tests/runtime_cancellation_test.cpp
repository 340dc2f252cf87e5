/*
 * Tests for CancellationToken and CancellationGuard. Copies share one cancelled state, child
 * tokens follow their ancestors' cancel but never pass it upward or to siblings, dropped children
 * leave their parent, and a guard cancels its token when it goes. The asynchronous tests park
 * cancelled() waits on a Runtime, cancel, and check that every waiter woke and that waiter_count
 * is back to zero. The racing tests repeat over many rounds so that registration and cancel can
 * interleave in different orders.
 */
#include "runtime/cancellation.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "support/async_run.h"

namespace tolvarine {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_support::rounds;
using test_support::run_bounded;

// The cancel goes through a const copy yet shows on the original, so the cancelled state is
// shared, not per object. A second cancel leaves it cancelled.
TEST(CancellationToken, CancelIsIdempotentAndSharedByCopies) {
  CancellationToken token;
  const CancellationToken copy = token;
  EXPECT_FALSE(token.is_cancelled());
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());

  CancellationToken unrelated;
  EXPECT_FALSE(unrelated.is_cancelled());
}

TEST(CancellationToken, ChildrenFollowTheirAncestorsButNotTheOtherWay) {
  CancellationToken root;
  const CancellationToken child = root.child();
  const CancellationToken grandchild = child.child();
  const CancellationToken sibling = root.child();

  // A cancel on a descendant stays below it: neither its parent nor the root changes.
  grandchild.cancel();
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token is born cancelled";
  EXPECT_TRUE(root.child().child().is_cancelled());
}

TEST(CancellationToken, CancellingAParentReachesEveryDescendant) {
  CancellationToken root;
  std::vector<CancellationToken> tree{root};
  // Every token gets two children: a complete binary tree of depth 6.
  for (std::size_t i = 0; tree.size() < 127; ++i) {
    // Index i walks the tree breadth first, so tree[i]'s children land at 2i+1 and 2i+2 and the
    // loop stops at 127 = 2^7 - 1 tokens.
    tree.push_back(tree[i].child());
    tree.push_back(tree[i].child());
  }
  // tree[1] is the root's left child; its subtree holds (127 - 1) / 2 = 63 tokens, itself
  // included.
  tree[1].cancel();
  std::size_t cancelled = 0;
  for (const auto& token : tree) cancelled += token.is_cancelled() ? 1 : 0;
  EXPECT_EQ(cancelled, 63u) << "the left subtree, and nothing else";
  root.cancel();
  for (const auto& token : tree) EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, DroppedChildrenLeaveTheirParent) {
  CancellationToken parent;
  for (int i = 0; i < 100000; ++i) {
    auto child = parent.child();
    auto grandchild = child.child();
    if (i % 2 == 0) grandchild.cancel();
  }
  // Child and grandchild die at the end of each iteration, cancelled or not; a count of zero shows
  // the parent kept no entry for any of them.
  EXPECT_EQ(parent.child_count(), 0u);
  {
    auto kept = parent.child();
    auto another = parent.child();
    EXPECT_EQ(parent.child_count(), 2u);
  }
  EXPECT_EQ(parent.child_count(), 0u);
  parent.cancel();
}

TEST(CancellationGuard, CancelsWhenItGoes) {
  CancellationToken token;
  {
    CancellationGuard guard(token);
    EXPECT_FALSE(guard.token().is_cancelled());
    // Only the scope's end, when both guards are destroyed, cancels the token.
    CancellationGuard moved(std::move(guard));
    EXPECT_FALSE(token.is_cancelled()) << "moving the guard does not cancel";
  }
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, CancelledWaitsForTheCancellation) {
  Runtime runtime(2);
  CancellationToken root;
  const CancellationToken child = root.child();

  auto on_root = test_support::start(runtime.executor(), root.cancelled());
  auto on_child = test_support::start(runtime.executor(), child.cancelled());
  while (root.waiter_count() == 0 || child.waiter_count() == 0) std::this_thread::yield();
  // The spin above made sure both waits were parked, so this wakes registered waiters rather than
  // taking the already-cancelled path.
  root.cancel();
  test_support::get_bounded(on_root);
  // The child's waiter wakes from the root's cancel, so a wake reaches waiters registered on
  // descendants.
  test_support::get_bounded(on_child);
  EXPECT_EQ(root.waiter_count(), 0u);

  // Already cancelled: completes at once.
  run_bounded(runtime, child.cancelled());
}

// Many tasks wait on one token while another thread cancels it; every round
// ends with every waiter woken and nothing left registered.
TEST(CancellationToken, OneCancelWakesEveryWaiter) {
  const int round_count = rounds(300, 100);
  constexpr int waiters = 16;
  Runtime runtime(4);
  for (int round = 0; round < round_count; ++round) {
    CancellationToken token;
    const CancellationToken child = token.child();
    std::vector<std::future<void>> waits;
    for (int i = 0; i < waiters; ++i) {
      // Even-indexed tasks wait on the token, odd ones on its child: 8 each. The one cancel must
      // wake both groups.
      waits.push_back(test_support::start(runtime.executor(), (i % 2 == 0 ? token : child).cancelled()));
    }
    // Cancelled while some waiters may still be on their way in.
    std::thread canceller([&token] { token.cancel(); });
    for (auto& wait : waits) test_support::get_bounded(wait);
    canceller.join();
    EXPECT_EQ(token.waiter_count(), 0u);
    EXPECT_EQ(child.waiter_count(), 0u);
  }
}

TEST(CancellationToken, AWaitCancelledByItsOwnerLeavesNoRegistration) {
  const int races = rounds(20000, 3000);
  Runtime runtime(2);
  CancellationToken token;
  auto race = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < races; ++i) {
      // The token is never cancelled, so the post always wins (index 1). The || operator then
      // cancels the losing cancelled() wait, and waiter_count 0 shows that this removed its
      // registration.
      const auto outcome = co_await (token.cancelled() || asio::post(executor, asio::use_awaitable));
      EXPECT_EQ(outcome.index(), 1u);
      EXPECT_EQ(token.waiter_count(), 0u);
    }
  };
  run_bounded(runtime, race());
  // Cancelling the losing branch's wait never cancels the token itself.
  EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
}  // namespace tolvarine
