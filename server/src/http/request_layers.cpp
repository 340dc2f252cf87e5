/*
 * Builds the request layers as closures and installs them in a router at their stages. Each
 * closure holds its shared, read-only state (the token set or the log state) through a shared_ptr,
 * so every request sees the same objects for as long as the router keeps the layer.
 * build_layered_router pairs the request log with the transport's body limit and then calls
 * add_request_layers. When each layer runs is decided by its stage, not by the order of the
 * add_layer calls.
 */
#include "http/request_layers.h"

#include <string>
#include <utility>

#include "http/agent_name.h"

namespace tolvarine {
namespace {

RequestLayer bearer_token_layer(std::shared_ptr<const BearerTokens> tokens) {
  return [tokens = std::move(tokens)](LayerRequest& request) {
    // The check reads only the headers, so it works at the before_body stage, where the body is
    // still empty.
    return require_bearer_token(*tokens, request.headers);
  };
}

RequestLayer request_log_layer(std::shared_ptr<const RequestLogState> state) {
  return [state = std::move(state)](LayerRequest& request) -> std::optional<PlainTextAnswer> {
    // Other methods pass on unlogged, and they also skip the size check below.
    if (request.method != "POST") return std::nullopt;
    // The router reads the body within the transport's limit; a log built
    // with a smaller one still holds to its own.
    if (request.body.size() > state->body_limit) return kPayloadTooLargeAnswer;
    // log_request checks for POST again and never ends the request; a failed write is only
    // reported on standard error.
    log_request(*state->log, request.method, request.headers, request.body);
    return std::nullopt;
  };
}

RequestLayer agent_name_layer() {
  return [](LayerRequest& request) -> std::optional<PlainTextAnswer> {
    // A refusal ends the request before any name is attached.
    if (auto refusal = require_agent_name(request.agent_name)) return refusal;
    // An owned copy is stored, because agent_name is only a view into the router's route match.
    request.extensions.insert(AgentName{std::string(request.agent_name)});
    return std::nullopt;
  };
}

}  // namespace

void add_request_layers(Router& router, std::shared_ptr<const RequestLogState> request_log,
                        std::shared_ptr<const BearerTokens> bearer_tokens) {
  // Added unconditionally, but the router runs this stage only on the agent route.
  router.add_layer(LayerStage::agent_route, agent_name_layer());
  if (request_log) router.add_layer(LayerStage::after_body, request_log_layer(std::move(request_log)));
  if (bearer_tokens) router.add_layer(LayerStage::before_body, bearer_token_layer(std::move(bearer_tokens)));
}

std::shared_ptr<Router> build_layered_router(const TransportSettings& settings, HandlerFactory mcp_handlers,
                                             HandlerFactory agent_handlers,
                                             std::shared_ptr<RequestLog> request_log,
                                             std::shared_ptr<const BearerTokens> bearer_tokens) {
  auto router = std::make_shared<Router>(settings, std::move(mcp_handlers), std::move(agent_handlers));
  std::shared_ptr<const RequestLogState> log_state;
  if (request_log) {
    // With the transport's own limit, the layer's 413 check cannot fire for a body the router has
    // already read within that same limit.
    log_state = std::make_shared<const RequestLogState>(RequestLogState{std::move(request_log), settings.body_limit});
  }
  add_request_layers(*router, std::move(log_state), std::move(bearer_tokens));
  return router;
}

}  // namespace tolvarine
