// The waiting half of a receive: a receive that found nothing deliverable
// tells the client, when its request carries a progress token, that its
// window is open ("notifications/progress", progress 0, message "window
// open", on the request's own stream), then sleeps on the stream's commit
// signal and the subscription's takeover signal until a commit brings it a
// batch, a newer receive supersedes it, or its request is cancelled
// (request_cancelled "receive request was cancelled"). A request cancelled
// before the wait begins ends so at once, with no "window open". No timer is
// involved.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "api/json.h"
#include "mcp/request_context.h"
#include "queue/receive.h"

namespace tolvarine {

// The `_meta` "progressToken" as the client sent it, when it is a string or
// an integer in the signed 64-bit range; anything else counts as absent.
std::optional<Json> progress_token(const Json& meta);

// The "notifications/progress" of a receive that starts waiting.
ServerNotification window_open_notification(const Json& token);

asio::awaitable<Result<Json>> wait_for_commit_announced(std::shared_ptr<ReceiveRequest> request,
                                                        const RequestContext& context);

}  // namespace tolvarine
