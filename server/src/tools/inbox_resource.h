// The inbox resource "tolvarine://inbox/{handle}" of every subscription: its
// template, reads (which deliver the pending batch and acknowledge nothing),
// and per-session subscriptions whose watchers announce resources/updated.
//
// A bad address and a deleted subscription both fail with -32002 "no
// subscription has an inbox at that address" (the dispatch makes it -32602
// for the newest protocol); other queue errors are -32603 with the error
// record as data.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/handler.h"
#include "tools/agent.h"

namespace tolvarine {

// The one resource template: uriTemplate "tolvarine://inbox/{handle}", name,
// title, description and mimeType; a fresh value on every call.
OrderedJson inbox_resource_template();

// resources/templates/list: exactly the inbox template, result type
// "complete"; for the newest protocol also "ttlMs" 0 and "cacheScope".
ServerResult inbox_resource_templates(bool newest_protocol);

// resources/read of `uri`: the pending batch (sealing one when none is
// pending) with its delivery attempt counted; never acknowledges.
asio::awaitable<HandlerAnswer> read_inbox(const Agent& agent, std::string uri, RequestContext& context);

// resources/subscribe (older protocols): looks the inbox up, then registers
// one watcher for (session, uri), replacing the session's earlier one, and
// answers {} without waiting for the watcher's first check.
asio::awaitable<HandlerAnswer> subscribe_inbox(const Agent& agent, std::string uri, RequestContext& context);

// resources/unsubscribe: looks the inbox up, then ends the session's watcher
// of `uri` if it has one; {} either way.
asio::awaitable<HandlerAnswer> unsubscribe_inbox(const Agent& agent, std::string uri, RequestContext& context);

// The request's "mcp-session-id" header: its first value, when every byte is
// a tab or printable ASCII (an empty value is an empty id). Otherwise -32600
// "resources/subscribe needs an MCP session".
Expected<std::string, RpcError> request_session_id(const MessageContext& context);

}  // namespace tolvarine
