// The HTTP router: the routes "/mcp" and "/mcp/agent/{agent}", each served
// by a streamable-HTTP transport with its own session registry, and the
// request layers around them.
//
// A request meets, in this order: the layers of stage before_body (with the
// head only: the bearer-token check), the body read within the body limit,
// the layers of stage after_body (the request log), routing by path and
// method (404 for other paths, 405 for other methods), on the agent route
// the layers of stage agent_route (the agent-name check, which may attach
// the name to the request's extensions), and the route's transport. Each
// layer may answer the request itself, which ends it there, or pass it on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/header_field.h"
#include "http/plain_text_answer.h"
#include "mcp/handler.h"
#include "mcp/http_request_parts.h"
#include "mcp/streamable_http.h"

namespace tolvarine {

struct HttpConnection;
struct RequestHead;

enum class LayerStage { before_body, after_body, agent_route };

// What a layer sees of a request. `body` is empty before the body is read;
// `agent_name` is set on the agent route only.
struct LayerRequest {
  std::string_view method;
  std::string_view target;
  HeaderList headers;
  std::string_view body;
  std::string_view agent_name;
  Extensions& extensions;
};

// None to pass the request on, else the answer that ends it.
using RequestLayer = std::function<std::optional<PlainTextAnswer>(LayerRequest&)>;

class Router {
 public:
  Router(TransportSettings settings, HandlerFactory mcp_handlers, HandlerFactory agent_handlers);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Before serving starts; layers of a stage run in the order added.
  void add_layer(LayerStage stage, RequestLayer layer);

  StreamableHttpTransport& mcp_transport() { return mcp_; }
  StreamableHttpTransport& agent_transport() { return agent_; }

  // Serves one request whose head was read. Yields whether the connection
  // can carry another request.
  asio::awaitable<bool> serve(HttpConnection& connection, RequestHead& head);

 private:
  std::size_t body_limit_;
  StreamableHttpTransport mcp_;
  StreamableHttpTransport agent_;
  std::vector<RequestLayer> before_body_;
  std::vector<RequestLayer> after_body_;
  std::vector<RequestLayer> agent_route_;
};

}  // namespace tolvarine
