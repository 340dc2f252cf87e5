/*
 * Matches a tool-list change against the subscription a session is bound to. It also re-reads the
 * subscription an agent follows, turning a failed read into a logged absence. Published changes
 * match by stream, sender and recipient, and BatchAcked changes match by handle. Any other kind
 * never matches here.
 */
#include "tools/tool_list_change_match.h"

#include <string>
#include <utility>
#include <variant>

#include "queue/operations.h"
#include "tools/stderr_line.h"

namespace tolvarine {
namespace {

bool concerns(const Published& change, const BoundSubscription& bound) {
  if (change.stream != bound.stream) return false;
  // The bound subscription never sees its own messages, nor those addressed
  // to another label, so neither can change its pending batch.
  if (change.from && *change.from == bound.label) return false;
  // A message with no recipient reaches every subscription on the stream. One addressed to
  // "agent-2" matters only when the bound label is agent-2.
  return !change.to || *change.to == bound.label;
}

}  // namespace

bool concerns_subscription(const ToolListChange& change, const std::optional<BoundSubscription>& bound) {
  if (!bound) return false;
  if (const auto* published = std::get_if<Published>(&change)) return concerns(*published, *bound);
  if (const auto* acked = std::get_if<BatchAcked>(&change)) return acked->handle == bound->handle;
  return false;
}

asio::awaitable<std::optional<BoundSubscription>> followed_subscription_or_log(const Queue& queue,
                                                                               std::string_view agent) {
  auto followed = co_await followed_subscription(queue, agent);
  if (!followed) {
    report_stderr_line("cannot read what agent " + std::string(agent) + " follows: " + followed.error().message);
    co_return std::nullopt;
  }
  // A successful read that finds no binding also gives none, but logs nothing.
  if (!*followed) co_return std::nullopt;
  AgentBinding& binding = **followed;
  co_return BoundSubscription{std::move(binding.stream), std::move(binding.label), std::move(binding.handle)};
}

}  // namespace tolvarine
