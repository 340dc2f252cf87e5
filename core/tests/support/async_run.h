// Running a coroutine from a test with a generous bound.
//
// A coroutine that never ends cannot be abandoned safely (it may be parked on
// state the test owns), so a run that exceeds its bound fails the test and
// ends the process at once instead of hanging the suite.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "runtime/runtime.h"

namespace tolvarine::test_support {

inline constexpr std::chrono::seconds generous_bound{60};

// Waits for `result` within the bound; ends the process when it is exceeded.
template <class T>
T get_bounded(std::future<T>& result, const char* what = "a task") {
  if (result.wait_for(generous_bound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %lld s\n", what, static_cast<long long>(generous_bound.count()));
    std::fflush(stderr);
    std::abort();
  }
  return result.get();
}

// Starts `task` on a strand of its own over `executor`; the future gets its
// value or exception.
template <class T>
std::future<T> start(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(new_strand(executor), std::move(task), [done](std::exception_ptr error) {
      if (error) {
        done->set_exception(error);
      } else {
        done->set_value();
      }
    });
  } else {
    asio::co_spawn(new_strand(executor), std::move(task), [done](std::exception_ptr error, T value) {
      if (error) {
        done->set_exception(error);
      } else {
        done->set_value(std::move(value));
      }
    });
  }
  return result;
}

// Runs `task` on the runtime and waits for it within the bound.
template <class T>
T run_bounded(Runtime& runtime, asio::awaitable<T> task) {
  auto result = start(runtime.executor(), std::move(task));
  return get_bounded(result);
}

// Whether the build runs under a sanitizer, whose slowdown the hammer tests
// answer with fewer rounds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif

inline constexpr int rounds(int normal, int sanitized) { return sanitized_build ? sanitized : normal; }

}  // namespace tolvarine::test_support
