// A gate that callers pass freely until someone holds it shut for a moment.
//
// pass() returns at once while the gate is open and waits while it is held;
// hold() shuts it (waiting for an earlier holder to release it first), and
// release() opens it again and lets every waiting caller through. Blocking,
// like the mutexes of the store's connections it stands in front of: for the
// lane threads and the short store calls made in place.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tolvarine {

class HoldGate {
 public:
  void pass();
  void hold();
  void release();

  // Holds the gate for its own lifetime.
  class Held {
   public:
    explicit Held(HoldGate& gate) : gate_(gate) { gate_.hold(); }
    ~Held() { gate_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    HoldGate& gate_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool held_ = false;
};

}  // namespace tolvarine
