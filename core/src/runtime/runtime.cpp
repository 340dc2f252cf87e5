#include "runtime/runtime.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/panic.h"

namespace tolvarine {

std::size_t default_worker_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* plain = executor.target<IoExecutor>()) return asio::make_strand(*plain);
  return asio::make_strand(executor);
}

namespace {

// A spawned task's first step is a yield. co_spawn posts the completion of a
// task that ends without ever having waited, and that post rouses an idle
// worker; after the yield, a task that ends at once completes in place. (The
// task is shared, not moved in: GCC 12 mishandles move-only coroutine
// parameters.)
asio::awaitable<void> after_a_yield(std::shared_ptr<asio::awaitable<void>> task) {
  co_await asio::defer(asio::use_awaitable);
  co_await std::move(*task);
}

// Never throws: it runs in the completion of a task that already failed,
// and an exception here would end the worker's run loop.
void report_task_failure(std::exception_ptr error) noexcept {
  try {
    std::string line = task_failure_line(error);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    constexpr std::string_view fallback = "tolvarine-server: a task ended by an exception\n";
    std::fwrite(fallback.data(), 1, fallback.size(), stderr);
  }
}

}  // namespace

std::string task_failure_line(std::exception_ptr error) {
  // An exception's text may quote what a client sent.
  constexpr std::size_t kDescriptionLimit = 512;
  std::string description = detail::describe_exception(error);
  if (description.size() > kDescriptionLimit) description.resize(kDescriptionLimit);
  for (char& c : description) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return "tolvarine-server: a task ended by an exception: " + description;
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto strand = new_strand(executor);
  auto held = std::make_shared<asio::awaitable<void>>(std::move(task));
  // Deferred, so that the task never starts inline on its spawner's stack;
  // as a continuation of the spawner's step it then starts on the same
  // worker, without rousing an idle one to take it over.
  asio::defer(strand, [strand, held = std::move(held)]() mutable {
    asio::co_spawn(strand, after_a_yield(std::move(held)), [](std::exception_ptr error) {
      if (error) report_task_failure(error);
    });
  });
}

void spawn_on_this_strand(const asio::any_io_executor& strand, asio::awaitable<void> task) {
  asio::co_spawn(strand, std::move(task), [](std::exception_ptr error) {
    if (error) report_task_failure(error);
  });
}

Runtime::Runtime(std::size_t worker_threads)
    : io_context_(static_cast<int>(worker_threads)), keep_running_(io_context_.get_executor()) {
  if (worker_threads == 0) panic("a runtime has at least one worker thread");
  workers_.reserve(worker_threads);
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      workers_.emplace_back([this] { io_context_.run(); });
    }
  } catch (...) {
    io_context_.stop();
    for (auto& worker : workers_) worker.join();
    throw;
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_context_.stop();
  for (auto& worker : workers_) worker.join();
  // The lanes go next (members are destroyed in reverse order): a task they
  // abandon posts its failure to the stopped io_context, which goes last,
  // destroying whatever is still pending on it.
}

}  // namespace tolvarine
