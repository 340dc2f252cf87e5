// The process's asynchronous runtime: one io_context run by several worker
// threads, and the store's two blocking lanes (one for writes, one for
// reads). The only threads of the system live here.
//
// Every independent task (a connection, a request, a notification task) runs
// on a strand of its own, made by spawn_detached() or block_on(): coroutines
// of one task then never run at the same time on two workers, which is what
// Asio's per-operation cancellation (and so `||` and parallel_group) needs,
// while separate tasks spread over all workers.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/blocking.h"

namespace tolvarine {

// At least 2, however many hardware threads there are.
std::size_t default_worker_threads();

// A new strand over the io_context that `executor` belongs to (also when
// `executor` is itself a strand of it: the new one is not nested in it).
asio::any_io_executor new_strand(const asio::any_io_executor& executor);

// Starts `task` on a strand of its own and lets it run; nobody waits for it.
// The task starts later, never inline in the caller: called on a worker, once
// the caller's current step ends (usually on the same worker). An exception
// escaping the task (a panic included) ends that task alone: its frames are
// destroyed, which releases what they held (a connection's socket closes),
// one line "tolvarine-server: ..." describing it goes to standard error, and
// the workers and every other task go on. One bad client, or one request
// that ran out of memory, must not take every session down with it.
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task);

// Starts `task` on `strand`, which must be the strand the caller runs on,
// right away: it runs inline until it first waits, then goes on as a task of
// its own on that strand, interleaving with the caller at their waits. A
// task that ends without waiting has its completion deferred to the strand.
// Failures end the task alone, as for spawn_detached.
void spawn_on_this_strand(const asio::any_io_executor& strand, asio::awaitable<void> task);

// The line spawn_detached writes for a task that ended by an exception,
// without its line end: printable, and bounded whatever the exception said.
std::string task_failure_line(std::exception_ptr error);

class Runtime {
 public:
  // Starts the blocking lanes and the worker threads; throws
  // std::system_error when a thread cannot be started.
  explicit Runtime(std::size_t worker_threads = default_worker_threads());
  // Stops the workers and joins them, then the lanes (running blocking tasks
  // finish, queued ones never run). Tasks still pending are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io_context() { return io_context_; }
  asio::any_io_executor executor() { return io_context_.get_executor(); }
  StoreLanes& store_lanes() { return store_lanes_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `task` on a strand of its own and blocks the calling thread (which
  // must not be a worker) until it ends; returns its value or rethrows its
  // exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(new_strand(executor()), std::move(task), [&done](std::exception_ptr error) {
        if (error) {
          done.set_exception(error);
        } else {
          done.set_value();
        }
      });
    } else {
      asio::co_spawn(new_strand(executor()), std::move(task), [&done](std::exception_ptr error, T value) {
        if (error) {
          done.set_exception(error);
        } else {
          done.set_value(std::move(value));
        }
      });
    }
    return result.get();
  }

 private:
  asio::io_context io_context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  StoreLanes store_lanes_;
  std::vector<std::thread> workers_;
};

}  // namespace tolvarine
