// A thread of its own for blocking work that must not wait behind other work.
//
// A lane runs the tasks submitted to it one at a time, in the order they
// arrived, back to back: a task that is queued when the one before it ends
// starts at once, without a thread wake-up in between. Destroying the lane
// lets the running task finish, abandons the queued ones (each is told, so
// that its awaiter is not left waiting) and joins the thread.
//
// StoreLanes are the two lanes of the store's connections: writes queue only
// behind writes, and reads never wait for a write task to give up a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvarine {

// One unit of work on a lane. Exactly one of run() and abandon() is called,
// on the lane's thread (abandon() also from the lane's destructor).
class LaneTask {
 public:
  virtual ~LaneTask() = default;
  virtual void run() noexcept = 0;
  virtual void abandon() noexcept = 0;
};

class BlockingLane {
 public:
  // Starts the thread; throws std::system_error when it cannot be started.
  BlockingLane();
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  void submit(std::shared_ptr<LaneTask> task);

  // Tasks submitted and not yet started, and whether the lane's destruction
  // has begun (for tests).
  std::size_t queued() const;
  bool stopping() const;
  bool running_in_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void serve();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<LaneTask>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

struct StoreLanes {
  BlockingLane writes;
  BlockingLane reads;
};

}  // namespace tolvarine
