// Running a coroutine from a test with a generous bound: a run that exceeds
// it fails the test and ends the process at once rather than hanging the
// suite (a coroutine parked on the test's state cannot be abandoned safely).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "runtime/runtime.h"

namespace tolvarine::testing {

inline constexpr std::chrono::seconds kGenerousBound{60};

template <class T>
T get_within_bound(std::future<T>& result, const char* what = "a task") {
  if (result.wait_for(kGenerousBound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %lld s\n", what, static_cast<long long>(kGenerousBound.count()));
    std::fflush(stderr);
    std::abort();
  }
  return result.get();
}

// Starts `task` on a strand of its own; the future gets its value.
template <class T>
std::future<T> start_task(Runtime& runtime, asio::awaitable<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  asio::co_spawn(new_strand(runtime.executor()), std::move(task), [done](std::exception_ptr error, T value) {
    if (error) {
      done->set_exception(error);
    } else {
      done->set_value(std::move(value));
    }
  });
  return result;
}

template <class T>
T run_within_bound(Runtime& runtime, asio::awaitable<T> task) {
  auto result = start_task(runtime, std::move(task));
  return get_within_bound(result);
}

}  // namespace tolvarine::testing
