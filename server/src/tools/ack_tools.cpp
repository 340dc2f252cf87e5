/*
 * Both tools route their store result through one helper: a failure passes through unchanged, and
 * a success owes BatchAcked with the binding's handle only when its value shows the
 * acknowledgement committed. The message tool reuses the receive handler, asking for no events and
 * acknowledging the batch id taken from the tool's name.
 */
#include "tools/ack_tools.h"

#include <utility>

#include "queue/operations.h"
#include "tools/receive_tool.h"

namespace tolvarine {
namespace {

ToolOutcome owing_batch_acked_if_committed(Result<Json> outcome, const BoundSubscription& binding) {
  if (!outcome) return fail(std::move(outcome).error());
  ToolSuccess success{std::move(*outcome), {}};
  // A success whose value shows no committed acknowledgement carries no changes.
  if (acknowledgement_committed(success.value)) success.changes.emplace_back(BatchAcked{binding.handle});
  return success;
}

}  // namespace

asio::awaitable<ToolOutcome> run_ack_tool(const Agent& agent, const BoundSubscription& binding) {
  auto acked = co_await queue_ack(agent.queue(), binding.handle);
  co_return owing_batch_acked_if_committed(std::move(acked), binding);
}

std::string batch_id_of_message_tool(std::string_view name) {
  // "message_b7" gives "b7"; a name without the prefix, or the bare prefix, gives an empty id.
  if (!name.starts_with(kMessageToolPrefix)) return std::string();
  return std::string(name.substr(kMessageToolPrefix.size()));
}

asio::awaitable<ToolOutcome> run_message_tool(const Agent& agent, std::string_view name,
                                              const BoundSubscription& binding, const RequestContext& context) {
  Json arguments = Json::object();
  arguments["handle"] = binding.handle;
  // Asking for zero events makes the receive call only acknowledge.
  arguments["max_events"] = std::uint64_t{0};
  arguments["ack"] = batch_id_of_message_tool(name);
  auto acked = co_await handle_receive(agent, arguments, context);
  co_return owing_batch_acked_if_committed(std::move(acked), binding);
}

}  // namespace tolvarine
