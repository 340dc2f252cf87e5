/*
 * Helpers for the tool tests: tool calls checked with gtest expectations, argument builders, a
 * drain of the tool-list-change channel and a polling wait on the queue's waiting subscriptions.
 * PrintTo lets gtest print a ToolListChange variant in failure messages.
 */
#include "support/tool_steps.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <variant>

#include "support/bounded_run.h"

namespace tolvarine {

void PrintTo(const ToolListChange& change, std::ostream* out) {
  // An absent label prints as none and a present one in quotes, so a sender of "b" and no
  // recipient reads Published{s, "b", none}.
  auto label = [](const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : std::string("none"); };
  if (const auto* published = std::get_if<Published>(&change)) {
    *out << "Published{" << published->stream << ", " << label(published->from) << ", " << label(published->to) << "}";
  } else if (const auto* acked = std::get_if<BatchAcked>(&change)) {
    *out << "BatchAcked{" << acked->handle << "}";
  } else {
    *out << "Rebound{" << std::get<Rebound>(change).name << "}";
  }
}

}  // namespace tolvarine

namespace tolvarine::testing {

Json succeed(AgentSession& session, std::string name, Json arguments, Json meta) {
  auto outcome = session.tool(name, std::move(arguments), std::move(meta));
  // The expectation records a failure but still returns the value, so the test goes on.
  EXPECT_FALSE(outcome.is_error) << name << ": " << outcome.value.dump();
  return outcome.value;
}

Json tool_error(AgentSession& session, std::string name, Json arguments, Json meta) {
  auto outcome = session.tool(name, std::move(arguments), std::move(meta));
  EXPECT_TRUE(outcome.is_error) << name << ": " << outcome.value.dump();
  return outcome.value;
}

std::string create_subscription(AgentSession& session, std::string_view label, std::string_view stream,
                                std::string_view start_at) {
  Json created = succeed(session, "subscription",
                         Json{{"action", "create"}, {"stream", stream}, {"label", label}, {"start_at", start_at}});
  // An empty handle comes back when the result has none.
  return created.value("handle", std::string());
}

Json publish_arguments(std::string_view stream, std::string_view key, Json payload, Json extra) {
  Json arguments{{"stream", stream}, {"idempotency_key", key}, {"payload", std::move(payload)}};
  // update overwrites, so an extra member with a key already set replaces that value.
  arguments.update(extra);
  return arguments;
}

Json receive_arguments(std::string_view handle, bool wait, Json extra) {
  Json arguments{{"handle", handle}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", wait}};
  arguments.update(extra);
  return arguments;
}

std::vector<ToolListChange> ChangeRecorder::take() {
  std::vector<ToolListChange> taken;
  // try_recv never blocks; any item that is not a change means the recorder lagged or the channel
  // closed.
  while (auto received = receiver_.try_recv()) {
    if (auto* change = std::get_if<ToolListChange>(&*received)) {
      taken.push_back(std::move(*change));
    } else {
      ADD_FAILURE() << "the change recorder lagged or its channel closed";
      break;
    }
  }
  return taken;
}

void wait_for_waiting_subscriptions(const Queue& queue, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
  // Waits for exactly count, not at least count; past kGenerousBound it writes a line to standard
  // error and aborts the process.
  while (queue.signals()->waiting_subscription_ids().size() != count) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%zu waiting subscriptions did not appear\n", count);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tolvarine::testing
