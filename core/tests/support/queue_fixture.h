// Shared fixture of the queue tests: a queue over a real database file in a
// temporary folder, a runtime to run it on, and short forms of the common
// operations (each fails the test on an error it does not expect).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "queue/inbox.h"
#include "queue/publish.h"
#include "queue/queue.h"
#include "queue/receive.h"
#include "runtime/runtime.h"
#include "support/async_run.h"
#include "support/store_fixture.h"

namespace tolvarine::testing {

class QueueTest : public ::testing::Test {
 protected:
  QueueTest();
  ~QueueTest() override;

  Runtime& runtime() { return runtime_; }
  Queue& queue() { return *queue_; }
  const std::shared_ptr<Queue>& shared_queue() { return queue_; }
  QueueSignals& signals() { return *queue_->signals(); }
  SideConnection& side();

  // Fresh connections to the test's file, for stores that wrap them.
  std::unique_ptr<StoreConnection> open_writer_connection();
  std::unique_ptr<StoreConnection> open_reader_connection();
  // Closes the queue and opens one over the given stores instead.
  void replace_queue(std::unique_ptr<StoreWriter> writer, std::unique_ptr<StoreReader> reader,
                     std::uint64_t restart_log_above = kRestartLogAbove);

  // A task's value (co_spawn needs default-constructible values, which
  // Result is not, so it travels boxed).
  template <class T>
  using Started = std::future<std::optional<T>>;
  template <class T>
  T run(asio::awaitable<T> task) {
    return *test_support::run_bounded(runtime_, boxed(std::move(task)));
  }
  template <class T>
  Started<T> start(asio::awaitable<T> task) {
    return test_support::start(runtime_.executor(), boxed(std::move(task)));
  }
  template <class T>
  static T take(Started<T>& started, const char* what = "a task") {
    return *test_support::get_bounded(started, what);
  }

  // Creates a stream; returns its row id.
  std::int64_t make_stream(std::string_view name);
  // Creates a subscription starting at the earliest message; its handle.
  std::string make_subscription(std::string_view stream, std::string_view label);
  InboxTarget target_of(std::string_view handle);

  Result<PublishOutput> publish(const Json& arguments);
  // Publishes; the new message's sequence.
  std::uint64_t must_publish(std::string_view stream, std::string_view key,
                             const Json& payload = Json::object());

  Result<ReceiveOutcome> receive(const Json& arguments);
  // A receive that must finish at once; its result.
  Json receive_done(const Json& arguments);
  // A receive that must go on to wait; its request.
  std::shared_ptr<ReceiveRequest> receive_waiting(const Json& arguments);
  // Starts the wait of a receive on a task of its own.
  Started<Result<Json>> start_wait(std::shared_ptr<ReceiveRequest> request,
                                   CancellationToken cancellation = CancellationToken());
  static Json result_of(Started<Result<Json>>& wait);

  bool is_waiting(std::string_view handle);

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  TempDir dir_;
  std::string path_;
  Runtime runtime_;
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<SideConnection> side_;
};

// Spins until `condition` holds; ends the process when it does not within the
// generous bound (the state it waits for is changed by other threads).
void wait_until(const std::function<bool()>& condition, const char* what);

}  // namespace tolvarine::testing
