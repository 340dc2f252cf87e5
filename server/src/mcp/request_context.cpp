/*
 * Builds the contexts that handlers receive and passes their questions about the session on to the
 * shared Session. A RequestContext writes its notifications and pushes them onto the request's own
 * event queue, not the session's.
 */
#include "mcp/request_context.h"

#include <utility>

namespace tolvarine {

MessageContext::MessageContext(std::shared_ptr<Session> session, std::shared_ptr<const HttpRequestParts> http,
                               asio::any_io_executor executor)
    : session_(std::move(session)), http_(std::move(http)), executor_(std::move(executor)) {}

std::optional<std::string> MessageContext::session_protocol_version() const {
  return session_->protocol_version();
}

bool MessageContext::negotiated_session() const { return session_->negotiated(); }

Json MessageContext::client_initialize_params() const { return session_->client().initialize_params; }

// The base is given no executor here, so executor() on a RequestContext is always empty.
RequestContext::RequestContext(std::shared_ptr<Session> session, std::shared_ptr<const HttpRequestParts> http,
                               RequestId id, Json meta, std::shared_ptr<EventQueue> stream,
                               CancellationToken cancellation)
    : MessageContext(std::move(session), std::move(http)),
      id_(std::move(id)),
      meta_(std::move(meta)),
      stream_(std::move(stream)),
      cancellation_(std::move(cancellation)) {}

asio::awaitable<bool> RequestContext::notify(ServerNotification notification) const {
  auto written = write_notification(notification);
  // A notification that cannot be written is never pushed, and the stream is left as it was.
  if (!written) co_return false;
  co_return co_await stream_->push(std::move(*written));
}

}  // namespace tolvarine
