/*
 * Holds a lane by submitting to it, through run_blocking, a function that reports it has started
 * and then blocks on a shared future of gate_; the constructor waits for that report.
 */
#include "support/held_lane.h"

#include <memory>
#include <utility>

#include "runtime/blocking.h"
#include "support/bounded_run.h"

namespace tolvarine::testing {

HeldLane::HeldLane(Runtime& runtime, BlockingLane& lane) {
  auto entered = std::make_shared<std::promise<void>>();
  auto running = entered->get_future();
  auto hold = [](BlockingLane& on, std::shared_ptr<std::promise<void>> entered,
                 std::shared_future<void> gate) -> asio::awaitable<bool> {
    auto wait = [entered = std::move(entered), gate = std::move(gate)] {
      entered->set_value();
      gate.wait();
    };
    auto outcome = co_await run_blocking(on, std::move(wait));
    co_return outcome.has_value();
  };
  held_ = start_task(runtime, hold(lane, std::move(entered), gate_.get_future().share()));
  get_within_bound(running, "the lane's hold");
}

HeldLane::~HeldLane() { release(); }

// Idempotent: the gate is set once, so the destructor's call after an explicit release returns at
// once.
void HeldLane::release() {
  if (released_) return;
  released_ = true;
  gate_.set_value();
  get_within_bound(held_, "the lane's hold");
}

}  // namespace tolvarine::testing
