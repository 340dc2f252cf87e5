// A blocking lane held by a task that waits for the test's word, so that
// what is submitted to the lane meanwhile queues behind it. Releases on
// destruction, so a failed assertion never leaves the lane stuck.
#pragma once

#include <future>

#include "runtime/blocking_lane.h"
#include "runtime/runtime.h"

namespace tolvarine::testing {

class HeldLane {
 public:
  // Returns once the hold runs on the lane.
  HeldLane(Runtime& runtime, BlockingLane& lane);
  ~HeldLane();
  HeldLane(const HeldLane&) = delete;
  HeldLane& operator=(const HeldLane&) = delete;

  // Lets the hold end and waits, within the generous bound, until it has.
  void release();

 private:
  std::promise<void> gate_;
  std::future<bool> held_;
  bool released_ = false;
};

}  // namespace tolvarine::testing
