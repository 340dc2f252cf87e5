// The templates of agent_fixture.h.
#pragma once

#include <optional>

#include "support/bounded_run.h"

namespace tolvarine::testing {

template <class T>
T AgentTest::run(asio::awaitable<T> task) {
  // Boxed in an optional because a task's value must be default-constructible; the optional is
  // dereferenced once the bounded run returns.
  auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *run_within_bound(*runtime_, boxed(std::move(task)));
}

}  // namespace tolvarine::testing
