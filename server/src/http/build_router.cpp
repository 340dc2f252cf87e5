/*
 * Builds the router from two session factories. One serves sessions of a base Agent made from the
 * queue, the description binding and the delivery settings; the other serves sessions of a
 * template taken from that base with the agent-route flag on. Each factory gives every new session
 * a fresh session_agent of its template.
 */
#include "http/build_router.h"

#include <utility>

#include "http/request_layers.h"

namespace tolvarine {
namespace {

// The templates live as long as the router; no session uses them directly.
HandlerFactory sessions_of(std::shared_ptr<const Agent> endpoint) {
  return [endpoint = std::move(endpoint)]() -> std::shared_ptr<ServerHandler> { return endpoint->session_agent(); };
}

}  // namespace

std::shared_ptr<Router> build_router(std::shared_ptr<Queue> queue, std::shared_ptr<RequestLog> request_log,
                                     std::optional<DescriptionBinding> description_binding,
                                     DeliverySettings delivery,
                                     std::shared_ptr<const BearerTokens> bearer_tokens,
                                     const TransportSettings& settings) {
  std::shared_ptr<Agent> base = Agent::new_agent(std::move(queue), std::move(description_binding), delivery);
  // Taken from base before base is moved into its factory below.
  std::shared_ptr<Agent> agent_route = base->session_agent();
  agent_route->set_agent_route(true);
  return build_layered_router(settings, sessions_of(std::move(base)), sessions_of(std::move(agent_route)),
                              std::move(request_log), std::move(bearer_tokens));
}

}  // namespace tolvarine
