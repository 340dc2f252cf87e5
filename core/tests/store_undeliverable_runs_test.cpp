// The runs a walk steps over: joined when they meet, found from any position,
// and kept where a walk can still use them.
#include "store/undeliverable_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tolvarine {
namespace {

// Each case adds one run to the same set and compares the whole set afterwards. Runs are (after,
// through], as the message prints them. So {20,30} touching {10,20} joins into {10,30}, {40,40} is
// empty and is dropped, {12,14} is already covered, and {5,10} bridges {0,5} and {10,30}.
TEST(UndeliverableRuns, JoinRunsThatOverlapOrTouch) {
  struct Case {
    UndeliverableRun added;
    UndeliverableRuns after;
  };
  const Case cases[] = {
      {{10, 20}, {{10, 20}}},
      {{20, 30}, {{10, 30}}},
      {{0, 5}, {{0, 5}, {10, 30}}},
      {{40, 40}, {{0, 5}, {10, 30}}},  // empty
      {{35, 50}, {{0, 5}, {10, 30}, {35, 50}}},
      {{12, 14}, {{0, 5}, {10, 30}, {35, 50}}},  // inside
      {{5, 10}, {{0, 30}, {35, 50}}},
      {{25, 60}, {{0, 60}}},
      {{-5, 100}, {{-5, 100}}},
  };
  UndeliverableRuns runs;
  for (const auto& c : cases) {
    runs.add(c.added);
    EXPECT_EQ(runs, c.after) << "after adding (" << c.added.after << ", " << c.added.through << "]";
  }
}

// skip returns a run's through when after <= position < through, and the position otherwise: 3
// gives 5, while 5 and 7 give themselves. next_past gives the first run whose through exceeds the
// position, so 5 moves on to {10,20} and 20 gets none. around matches after <= position <=
// through.
TEST(UndeliverableRuns, TellWhereAWalkGoesOnFromAnyPosition) {
  const UndeliverableRuns runs{{0, 5}, {10, 20}};
  struct Case {
    std::int64_t position;
    std::int64_t skip;
    std::optional<UndeliverableRun> next_past;
    std::optional<UndeliverableRun> around;
  };
  const Case cases[] = {
      {-1, -1, UndeliverableRun{0, 5}, std::nullopt},
      {0, 5, UndeliverableRun{0, 5}, UndeliverableRun{0, 5}},
      {3, 5, UndeliverableRun{0, 5}, UndeliverableRun{0, 5}},
      {5, 5, UndeliverableRun{10, 20}, UndeliverableRun{0, 5}},
      {7, 7, UndeliverableRun{10, 20}, std::nullopt},
      {10, 20, UndeliverableRun{10, 20}, UndeliverableRun{10, 20}},
      {19, 20, UndeliverableRun{10, 20}, UndeliverableRun{10, 20}},
      {20, 20, std::nullopt, UndeliverableRun{10, 20}},
      {25, 25, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(runs.skip(c.position), c.skip);
    const UndeliverableRun* next = runs.next_past(c.position);
    EXPECT_EQ(next ? std::optional(*next) : std::nullopt, c.next_past);
    EXPECT_EQ(runs.around(c.position), c.around);
  }
}

// reach counts span positions forward from after, stepping over run positions and stopping at
// through. From 0, span 11 counts 1 to 10, skips 11 to 20, and lands on 21. Span 21 also skips 31
// to 100 and reaches 101. Span 500 stops at 200. Span 0 stays put.
TEST(UndeliverableRuns, ReachCountsOnlyWhatLiesOutsideTheRuns) {
  const UndeliverableRuns runs{{10, 20}, {30, 100}};
  struct Case {
    std::int64_t after;
    std::int64_t through;
    std::int64_t span;
    std::int64_t reach;
  };
  const Case cases[] = {
      {0, 200, 5, 5},       {0, 200, 10, 10},    {0, 200, 11, 21},  {0, 200, 20, 30},
      {0, 200, 21, 101},    {0, 200, 500, 200},  {0, 50, 500, 50},  {15, 200, 1, 21},
      {25, 200, 5, 30},     {100, 200, 0, 100},  {0, 15, 12, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runs.reach(c.after, c.through, c.span), c.reach)
        << "from " << c.after << " to " << c.through << ", span " << c.span;
  }
}

TEST(UndeliverableRuns, PruningKeepsTheRunAtThePositionAndTheLongestAhead) {
  UndeliverableRuns runs{{0, 3}, {10, 100}, {120, 125}, {200, 250}, {300, 1000}};
  // Runs ahead of 2 are {10,100}, {120,125}, {200,250} and {300,1000}. Only the two longest, 90
  // and 700 long, remain beside {0,3}, which holds the position.
  runs.prune(2, 50, 2);
  EXPECT_EQ(runs, (UndeliverableRuns{{0, 3}, {10, 100}, {300, 1000}}));
  runs.prune(150, 50, 2);
  EXPECT_EQ(runs, (UndeliverableRuns{{300, 1000}}));
  // {300,1000} contains 500 and, on the next call, 1000 at its through, so it survives with 0 as
  // the last argument. At 1001 it lies wholly behind and goes.
  runs.prune(500, 50, 0);
  EXPECT_EQ(runs, (UndeliverableRuns{{300, 1000}}));
  runs.prune(1000, 50, 0);
  EXPECT_EQ(runs, (UndeliverableRuns{{300, 1000}}));
  runs.prune(1001, 50, 0);
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace tolvarine
