// A bounded queue of written server messages between the tasks that send
// them and the connection that streams them to the client.
//
// Senders wait for room (the queue holds at most `capacity` notifications),
// so a slow client slows its senders down instead of growing memory. The
// answer to a request goes in last with finish(), which never waits and
// closes the queue to senders. Closing the queue makes every later send fail
// and ends the stream once the held messages are taken. Both sides wait through the runtime's first_ready, so
// their waits honour Asio cancellation. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait.h"

namespace tolvarine {

// One written message: a notification, or the answer that ends a request's
// stream (with the HTTP status it gets when it is sent alone).
struct StreamMessage {
  std::string text;
  bool is_answer = false;
  unsigned http_status = 200;
  // The answer is a JSON-RPC error.
  bool is_error = false;
};

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Waits for room, then appends; false when the queue is (or gets) closed.
  // Throws system_error(operation_aborted) when the awaiting coroutine is
  // cancelled, having appended nothing.
  asio::awaitable<bool> push(std::string message);
  // Appends without waiting; false when full or closed.
  bool try_push(std::string message);

  // Appends the answer whatever the room, then closes the queue to senders;
  // false (and nothing appended) when it was closed already.
  bool finish(StreamMessage answer);

  // Everything held, in order; empty when nothing is held.
  std::vector<StreamMessage> take_all();

  // Idempotent. Held messages stay takeable.
  void close();
  bool is_closed() const;
  // Closed, and nothing left to take.
  bool is_drained() const;

  // Wait sources: messages to take, or the queue closed (readable); room to
  // push, or the queue closed (writable).
  class Readable {
   public:
    explicit Readable(const EventQueue& queue) : queue_(queue) {}
    bool ready() const;
    bool attach(WaitHook& hook) const;
    void detach(WaitHook& hook) const;

   private:
    const EventQueue& queue_;
  };
  class Writable {
   public:
    explicit Writable(const EventQueue& queue) : queue_(queue) {}
    bool ready() const;
    bool attach(WaitHook& hook) const;
    void detach(WaitHook& hook) const;

   private:
    const EventQueue& queue_;
  };
  Readable readable() const { return Readable(*this); }
  Writable writable() const { return Writable(*this); }

 private:
  bool readable_locked() const { return !messages_.empty() || closed_; }
  bool writable_locked() const { return messages_.size() < capacity_ || closed_; }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // Taken all at once, so a vector handed over whole serves as the queue.
  std::vector<StreamMessage> messages_;
  bool closed_ = false;
  mutable WaiterList readers_;
  mutable WaiterList writers_;
};

}  // namespace tolvarine
