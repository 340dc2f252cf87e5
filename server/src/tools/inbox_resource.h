// The inbox resource "tolvarine://inbox/{handle}" of every subscription: its
// template, reads (which deliver the pending batch and acknowledge nothing),
// and per-session subscriptions whose watchers announce resources/updated.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/handler.h"
#include "tools/agent.h"

namespace tolvarine {

// resources/templates/list: exactly the inbox template, result type
// "complete"; for the newest protocol also "ttlMs" 0 and "cacheScope".
ServerResult inbox_resource_templates(bool newest_protocol);

// resources/read of `uri`.
asio::awaitable<HandlerAnswer> read_inbox(const Agent& agent, std::string uri, RequestContext& context);

// resources/subscribe and resources/unsubscribe of `uri` (older protocols).
asio::awaitable<HandlerAnswer> subscribe_inbox(const Agent& agent, std::string uri, RequestContext& context);
asio::awaitable<HandlerAnswer> unsubscribe_inbox(const Agent& agent, std::string uri, RequestContext& context);

}  // namespace tolvarine
