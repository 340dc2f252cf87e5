#include "tools/receive_wait.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace tolvarine {

std::optional<Json> progress_token(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find("progressToken");
  if (it == meta.end()) return std::nullopt;
  if (it->is_string()) return *it;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return *it;
  }
  if (it->is_number_integer()) return *it;
  return std::nullopt;
}

ServerNotification window_open_notification(const Json& token) {
  OrderedJson params = OrderedJson::object();
  params["progressToken"] = OrderedJson(token);
  // A floating-point number, as the protocol models progress.
  params["progress"] = 0.0;
  params["message"] = "window open";
  return ServerNotification{"notifications/progress", std::move(params)};
}

asio::awaitable<Result<Json>> wait_for_commit_announced(std::shared_ptr<ReceiveRequest> request,
                                                        const RequestContext& context) {
  // A cancellation that came while the claim and the first attempt ran ends
  // the receive here: telling the client its window opened would be false.
  if (context.cancellation().is_cancelled()) {
    co_return fail(ErrorCode::request_cancelled, "receive request was cancelled");
  }
  if (auto token = progress_token(context.meta())) {
    // Whether the client gets it or not, the receive waits all the same.
    ServerNotification notification = window_open_notification(*token);
    co_await context.notify(std::move(notification));
  }
  co_return co_await wait_for_commit(std::move(request), context.cancellation());
}

}  // namespace tolvarine
