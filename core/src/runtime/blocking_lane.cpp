#include "runtime/blocking_lane.h"

#include <utility>

namespace tolvarine {

BlockingLane::BlockingLane() : thread_([this] { serve(); }) {}

BlockingLane::~BlockingLane() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
  // Nobody submits any more: the lane's owner is going.
  for (auto& task : tasks_) task->abandon();
  tasks_.clear();
}

void BlockingLane::submit(std::shared_ptr<LaneTask> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

std::size_t BlockingLane::queued() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

bool BlockingLane::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void BlockingLane::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task->run();
    // Whatever the task still holds goes on this thread, outside the lock.
    task.reset();
    lock.lock();
  }
}

}  // namespace tolvarine
