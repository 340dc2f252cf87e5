// Every JSON-RPC request of a session: the protocol-version rules, the era of
// the request, routing by method, and the answer adjusted to the request's
// version.
//
// The version rules, in order: initialize is negotiated and never refused; a
// `_meta` protocol version the server does not support is -32022; a
// server/discover, any request of a negotiated session, and any request whose
// `_meta` version is at least "2026-07-28" must carry the required `_meta`
// fields (-32602 naming the missing ones). A request with a complete `_meta`,
// or whose protocol version is at least "2026-07-28", is of the 2026 era;
// ping and resources/(un)subscribe belong to the older era only,
// subscriptions/listen to the newer one (-32601 otherwise). The answer is
// then adjusted to the request's version (answer_adjustment.h).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/handler.h"
#include "tools/agent.h"

namespace tolvarine {

asio::awaitable<HandlerAnswer> dispatch_request(const Agent& agent, const ClientRequest& request,
                                                RequestContext& context);

// The answer of a request that needs no waiting (see
// ServerHandler::answer_at_once): ping, and tools/list of an endpoint whose
// list is written once, each after the version rules; none for the rest.
std::optional<WrittenAnswer> answer_at_once(const Agent& agent, const ClientRequest& request, const Json* meta,
                                            const Session& session);

// The names of the required `_meta` fields that are absent or malformed, in
// their fixed order.
std::vector<std::string_view> missing_meta_fields(const Json& meta);

}  // namespace tolvarine
