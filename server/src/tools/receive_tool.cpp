/*
 * Runs the receive tool. handle_receive refuses an already-cancelled request, then asks the queue
 * for a result measured with this request's id and result-type choice. It returns that result at
 * once, or parks on the announced commit wait. run_receive_tool wraps the result as a tool success
 * and reports a committed acknowledgement as a change.
 */
#include "tools/receive_tool.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "queue/receive.h"
#include "tools/protocol_version.h"
#include "tools/receive_wait.h"

namespace tolvarine {

asio::awaitable<Result<Json>> handle_receive(const Agent& agent, const Json& arguments,
                                             const RequestContext& context) {
  if (context.cancellation().is_cancelled()) {
    co_return fail(ErrorCode::request_cancelled, "receive request was cancelled");
  }
  const RequestId request_id = context.id();
  const bool with_result_type = negotiated_at_least_2026_07_28(context);
  auto received = co_await queue_receive(agent.queue(), arguments, request_id, with_result_type);
  if (!received) co_return fail(std::move(received).error());
  // A Done outcome is returned directly. Anything else is taken as Wait, whose request is handed
  // to the waiting half.
  if (auto* done = std::get_if<ReceiveOutcome::Done>(&received->value)) co_return std::move(done->result);
  auto& wait = std::get<ReceiveOutcome::Wait>(received->value);
  co_return co_await wait_for_commit_announced(std::move(wait.request), context);
}

asio::awaitable<ToolOutcome> run_receive_tool(const Agent& agent, const Json& arguments,
                                              const RequestContext& context) {
  // Read before the call and kept as given. BatchAcked is added only when the result shows a
  // committed acknowledgement, and a missing handle adds no change even then.
  std::optional<std::string> handle = string_member(arguments, "handle");
  auto received = co_await handle_receive(agent, arguments, context);
  if (!received) co_return fail(std::move(received).error());
  ToolSuccess success{std::move(*received), {}};
  if (handle && acknowledgement_committed(success.value)) {
    success.changes.emplace_back(BatchAcked{std::move(*handle)});
  }
  co_return std::move(success);
}

}  // namespace tolvarine
