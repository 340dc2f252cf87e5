// Store calls from asynchronous code: one store operation per blocking task,
// on the connection's own lane (writes on the writer's, reads on the
// reader's).
//
// The task clones the connection side's handle, takes its mutex (waiting as
// long as needed), runs the one operation and hands its result back
// unchanged. The operation must own its inputs (capture strings by value):
// once submitted it runs to its end even if the awaiting request is
// cancelled or gone, and a write then still commits. A task that does not
// complete (an exception escaped the operation, or the lane shut down before
// it ran) gives internal "the storage task failed: {}" (writer) or "the
// reader task failed: {}" (reader); a failing operation releases the mutex
// and its transaction guard rolls back, so the connection stays usable.
//
// `announce`, when given, runs in the same task right after the mutex is
// released, with the operation's result: the place to raise the signals that
// a committed write owes its waiters, which must not depend on the awaiting
// request still being there. It runs before the lane starts the next write,
// so signals are raised in the order their writes committed. After it, a
// write task lets the log keeper look at the write-ahead log, and a read
// task first waits while the keeper holds reads off (see store_sides.h).
//
// Build the operation as a named object first (g++ 12, see blocking.h):
//   auto operation = [name = std::string(name)](StoreWriter& store) { ... };
//   auto created = co_await run_on_writer(queue, std::move(operation));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "queue/queue.h"
#include "runtime/blocking.h"

namespace tolvarine {

namespace detail {

// An announce step that does nothing.
struct NoAnnouncement {
  template <class R>
  void operator()(const R&) const {}
};

template <class Store, class Side, class Op, class Announce>
asio::awaitable<std::invoke_result_t<Op&, Store&>> run_on_side(BlockingLane& lane,
                                                               std::shared_ptr<Side> side,
                                                               Op operation, Announce announce,
                                                               const char* failure_prefix) {
  auto task = [side = std::move(side), operation = std::move(operation),
               announce = std::move(announce)]() mutable {
    auto result = [&] {
      auto lock = side->use();
      return operation(static_cast<Store&>(*side->store));
    }();
    announce(result);
    side->after_use();
    return result;
  };
  auto done = co_await run_blocking(lane, std::move(task));
  if (!done) co_return fail(internal_error(failure_prefix + std::move(done).error().description));
  co_return std::move(done).value();
}

}  // namespace detail

template <class Op, class Announce = detail::NoAnnouncement>
asio::awaitable<std::invoke_result_t<Op&, StoreWriter&>> run_on_writer(
    BlockingLane& lane, std::shared_ptr<WriterSide> writer, Op operation,
    Announce announce = {}) {
  return detail::run_on_side<StoreWriter>(lane, std::move(writer), std::move(operation),
                                          std::move(announce), "the storage task failed: ");
}

template <class Op, class Announce = detail::NoAnnouncement>
asio::awaitable<std::invoke_result_t<Op&, StoreWriter&>> run_on_writer(const Queue& queue,
                                                                       Op operation,
                                                                       Announce announce = {}) {
  return run_on_writer(queue.writer_lane(), queue.writer(), std::move(operation),
                       std::move(announce));
}

// One write with nobody waiting for its result, queued on the writer's lane
// behind what is there (see post_blocking): for writes whose failure changes
// nothing. Safe to call from inside a write task.
template <class Op>
void post_on_writer(BlockingLane& lane, std::shared_ptr<WriterSide> writer, Op operation) {
  post_blocking(lane, [writer = std::move(writer), operation = std::move(operation)]() mutable {
    {
      auto lock = writer->use();
      [[maybe_unused]] auto dropped = operation(static_cast<StoreWriter&>(*writer->store));
    }
    writer->after_use();
  });
}

template <class Op>
asio::awaitable<std::invoke_result_t<Op&, StoreReader&>> run_on_reader(
    BlockingLane& lane, std::shared_ptr<ReaderSide> reader, Op operation) {
  return detail::run_on_side<StoreReader>(lane, std::move(reader), std::move(operation),
                                          detail::NoAnnouncement{}, "the reader task failed: ");
}

template <class Op>
asio::awaitable<std::invoke_result_t<Op&, StoreReader&>> run_on_reader(const Queue& queue,
                                                                       Op operation) {
  return run_on_reader(queue.reader_lane(), queue.reader(), std::move(operation));
}

}  // namespace tolvarine
