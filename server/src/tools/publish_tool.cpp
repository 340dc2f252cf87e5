#include "tools/publish_tool.h"

#include <utility>

#include "queue/publish.h"

namespace tolvarine {

asio::awaitable<ToolOutcome> run_publish_tool(const Agent& agent, const Json& arguments) {
  auto published = co_await queue_publish(agent.queue(), arguments);
  if (!published) co_return fail(std::move(published).error());
  PublishOutput& output = *published;

  ToolSuccess success{std::move(output.result), {}};
  // The acknowledgement first: it committed with the message, and a listener
  // that recomputes on the second change then already sees both.
  if (output.acked_handle) success.changes.emplace_back(BatchAcked{std::move(*output.acked_handle)});
  if (output.commit) {
    // A stored message passed the argument checks, so its stream is a string.
    if (auto stream = string_member(arguments, "stream")) {
      success.changes.emplace_back(
          Published{std::move(*stream), std::move(output.sender), std::move(output.recipient)});
    }
  }
  co_return std::move(success);
}

}  // namespace tolvarine
