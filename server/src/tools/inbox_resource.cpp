/*
 * Serves the inbox resource: it builds the template and the templates/list result, reads the
 * pending batch through read_inbox_resource, and turns subscribe and unsubscribe into entries of
 * the Agent's shared subscription registry. Subscribe and unsubscribe both resolve the address
 * with lookup_inbox before reading the session id from the HTTP header. Subscribe then spawns a
 * detached watcher that carries the new entry's id and token. Queue errors pass through
 * to_mcp_error, and a bad session header is answered by request_session_id itself.
 */
#include "tools/inbox_resource.h"

#include <utility>

#include "api/inbox_address.h"
#include "queue/inbox.h"
#include "tools/bound_subscription.h"
#include "tools/inbox_subscriptions.h"
#include "tools/inbox_watcher.h"
#include "tools/protocol_version.h"

namespace tolvarine {
namespace {

constexpr std::string_view kInboxDescription =
    "The pending batch of the subscription with this handle. Subscribe to it to be told whenever a message is "
    "committed; reading it delivers the batch but acknowledges nothing. After handling every event, acknowledge "
    "with receive: max_events 0 and ack set to ack_after_handling.";

// Accepts only tab and bytes 0x20 to 0x7e. An empty value passes because the loop never runs,
// while "abc\n" fails at the newline.
bool is_header_text(std::string_view value) {
  for (unsigned char byte : value) {
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

}  // namespace

OrderedJson inbox_resource_template() {
  OrderedJson resource_template = OrderedJson::object();
  resource_template["uriTemplate"] = std::string(kInboxUriPrefix) + "{handle}";
  resource_template["name"] = "inbox";
  resource_template["title"] = "Subscription inbox";
  resource_template["description"] = kInboxDescription;
  resource_template["mimeType"] = "application/json";
  return resource_template;
}

ServerResult inbox_resource_templates(bool newest_protocol) {
  ServerResult result = ServerResult::object();
  result[kResultTypeKey] = kResultTypeComplete;
  result["resourceTemplates"] = OrderedJson::array({inbox_resource_template()});
  if (newest_protocol) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
  return result;
}

Expected<std::string, RpcError> request_session_id(const MessageContext& context) {
  // Only the first value of the header is examined. A value that fails is_header_text is treated
  // like a missing header, so both give the same -32600.
  auto value = context.http().first_header("mcp-session-id");
  if (!value || !is_header_text(*value)) {
    return Unexpected(rpc_error(kInvalidRequest, "resources/subscribe needs an MCP session"));
  }
  return std::string(*value);
}

asio::awaitable<HandlerAnswer> read_inbox(const Agent& agent, std::string uri, RequestContext& context) {
  // The shape of the read result follows the negotiated version, and this flag is all that
  // read_inbox_resource is told about it.
  const bool newest = negotiated_at_least_2026_07_28(context);
  auto read = co_await read_inbox_resource(agent.queue(), uri, context.id(), newest);
  // Queue errors are mapped by to_mcp_error; on success the read result is the answer as it
  // stands.
  if (!read) co_return Unexpected(to_mcp_error(std::move(read).error()));
  co_return std::move(*read);
}

asio::awaitable<HandlerAnswer> subscribe_inbox(const Agent& agent, std::string uri, RequestContext& context) {
  // The address is checked before the session, so a wrong address is what
  // the client hears about first.
  auto inbox = co_await lookup_inbox(agent.queue(), uri);
  if (!inbox) co_return Unexpected(to_mcp_error(std::move(inbox).error()));
  auto session_id = request_session_id(context);
  if (!session_id) co_return Unexpected(std::move(session_id).error());

  // The key holds uri as the client sent it, while the watcher's notifications use inbox.address
  // from the lookup (see inbox_watch_task).
  InboxSubscriptionKey key(std::move(*session_id), std::move(uri));
  // insert cancels any watcher already under this key before returning. That watcher's later
  // release cannot erase this entry, because the ids differ.
  InboxSubscriptionEntry entry = agent.inbox_subscriptions()->insert(key);
  // The detached watcher gets copies or shared pointers of everything it uses, so this request can
  // answer while it runs.
  InboxWatcher watcher{.inbox = std::move(*inbox),
                       .key = std::move(key),
                       .entry = std::move(entry),
                       .session_gone = agent.cancellation(),
                       .peer = context.peer(),
                       .queue = agent.shared_queue(),
                       .registry = agent.inbox_subscriptions()};
  auto executor = co_await asio::this_coro::executor;
  // Spawned on the request's own executor and never awaited; the {} below does not depend on it.
  spawn_inbox_watcher(executor, std::move(watcher));
  co_return ServerResult::object();
}

asio::awaitable<HandlerAnswer> unsubscribe_inbox(const Agent& agent, std::string uri, RequestContext& context) {
  auto inbox = co_await lookup_inbox(agent.queue(), uri);
  if (!inbox) co_return Unexpected(to_mcp_error(std::move(inbox).error()));
  auto session_id = request_session_id(context);
  if (!session_id) co_return Unexpected(std::move(session_id).error());
  // The key is rebuilt from the session id and uri as sent. An unsubscribe whose uri is spelled
  // differently from its subscribe finds no entry and still answers {}.
  agent.inbox_subscriptions()->remove(InboxSubscriptionKey(std::move(*session_id), std::move(uri)));
  co_return ServerResult::object();
}

}  // namespace tolvarine
