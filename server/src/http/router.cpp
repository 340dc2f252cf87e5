/*
 * Router::serve takes one request through its stages. The before_body layers see the head; then
 * come the limit and Expect checks, the body read, the after_body layers, the route and method
 * checks, the agent_route layers and finally the transport. Each stage gives its layers a
 * LayerRequest view of the message, and every view refers to the same Extensions object. That
 * object moves into the HttpRequest, so whatever the layers attach reaches the transport. serve
 * yields whether the connection may read another request. It yields false after any answer that
 * leaves body bytes unread, after a failed write, and when the client did not ask to keep the
 * connection alive.
 */
#include "http/router.h"

#include <iterator>
#include <string>
#include <utility>
#include <variant>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/route_path.h"
#include "mcp/http_io.h"

namespace tolvarine {
namespace {

// Written raw, ahead of the final answer, and only when the client asked for it and the body is
// still unread.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr PlainTextAnswer kUndecodableAgent{400, "Invalid URL: the agent name is not percent-encoded UTF-8", ""};

template <class Fields>
std::vector<HeaderField> header_fields(const Fields& fields) {
  std::vector<HeaderField> list;
  list.reserve(static_cast<std::size_t>(std::distance(fields.begin(), fields.end())));
  for (const auto& field : fields) {
    // The fields are views into the parser's header, valid only while that message lives.
    list.push_back(HeaderField{std::string_view(field.name_string().data(), field.name_string().size()),
                               std::string_view(field.value().data(), field.value().size())});
  }
  return list;
}

std::optional<PlainTextAnswer> run_layers(const std::vector<RequestLayer>& layers, LayerRequest& request) {
  for (const auto& layer : layers) {
    // The first layer that answers ends the stage; the layers after it do not run.
    if (auto answer = layer(request)) return answer;
  }
  return std::nullopt;
}

asio::awaitable<bool> write_plain(HttpConnection& connection, const PlainTextAnswer& answer, bool keep_alive) {
  ExtraHeaders extra;
  // The header is sent only when the answer carries a challenge.
  if (!answer.www_authenticate.empty()) extra.emplace_back("www-authenticate", std::string(answer.www_authenticate));
  bool written = co_await write_body_answer(connection, answer.status, kPlainTextContentType,
                                            answer.body, keep_alive, extra);
  // A failed write and a non-persistent answer both end the connection.
  co_return written && keep_alive;
}

}  // namespace

Router::Router(TransportSettings settings, HandlerFactory mcp_handlers, HandlerFactory agent_handlers)
    : body_limit_(settings.body_limit),
      mcp_(settings, std::move(mcp_handlers)),
      agent_(settings, std::move(agent_handlers)) {}

void Router::add_layer(LayerStage stage, RequestLayer layer) {
  switch (stage) {
    case LayerStage::before_body:
      before_body_.push_back(std::move(layer));
      break;
    case LayerStage::after_body:
      after_body_.push_back(std::move(layer));
      break;
    case LayerStage::agent_route:
      agent_route_.push_back(std::move(layer));
      break;
  }
}

asio::awaitable<bool> Router::serve(HttpConnection& connection, RequestHead& head) {
  Extensions extensions;
  auto& header = head.parser.get();
  // False when the head alone completes the message, for example when there is no body at all.
  const bool body_pending = !head.parser.is_done();
  // A refusal before the body leaves its bytes unread, so the connection
  // cannot carry another request.
  const bool keep_alive_before_body = header.keep_alive() && !body_pending;

  if (!before_body_.empty()) {
    auto fields = header_fields(header);
    LayerRequest view{std::string_view(header.method_string().data(), header.method_string().size()),
                      std::string_view(header.target().data(), header.target().size()),
                      fields, {}, {}, extensions};
    if (auto answer = run_layers(before_body_, view)) {
      co_return co_await write_plain(connection, *answer, keep_alive_before_body);
    }
  }

  // Refused from the head alone, before any 100 Continue is sent, so the client need not send the
  // body; the connection closes because those bytes stay unread.
  if (announces_body_over(head.parser, body_limit_)) {
    co_return co_await write_plain(connection, kPayloadTooLargeAnswer, false);
  }
  // With no body pending there is nothing to invite, so the Expect header is ignored.
  if (auto expect = header.find(http::field::expect); expect != header.end() && body_pending) {
    if (beast::iequals(expect->value(), "100-continue")) {
      // A failed interim write means the client is gone, so the connection ends.
      if (!co_await write_raw(connection, kContinue)) co_return false;
    }
  }

  // The header parser is moved into a string-body parser held by head, and head.parser must not be
  // used after this.
  http::request_parser<http::string_body>& parser = head.body.emplace(std::move(head.parser));
  if (!parser.is_done()) {
    auto error = co_await read_request_body(connection, parser, body_limit_);
    // The body grew past the limit while it was being read, for instance a chunked body without a
    // declared length.
    if (error == http::error::body_limit) co_return co_await write_plain(connection, kPayloadTooLargeAnswer, false);
    if (error == http::error::end_of_stream || error == asio::error::eof ||
        error == asio::error::connection_reset || error == http::error::partial_message) {
      // The peer went away, so there is no one to answer.
      co_return false;
    }
    // Any other read error gets a 400 and closes the connection.
    if (error) co_return co_await write_plain(connection, kUnreadableBodyAnswer, false);
  }

  // Attachments made by before_body layers travel on in the same Extensions object.
  HttpRequest request{parser.release(), std::move(extensions)};
  const auto& message = request.message;
  const bool keep_alive = message.keep_alive();
  const std::string_view method(message.method_string().data(), message.method_string().size());
  const std::string_view target(message.target().data(), message.target().size());
  // Only layers look at the header as a list; made for the first of them.
  std::vector<HeaderField> fields;
  // Built once, on first use; for a message with no header fields it is simply rebuilt each time,
  // which gives the same empty list.
  auto listed_fields = [&]() -> HeaderList {
    if (fields.empty()) fields = header_fields(message);
    return fields;
  };

  if (!after_body_.empty()) {
    // The headers view refers to fields, which lives until serve returns.
    LayerRequest view{method, target, listed_fields(), message.body(), {}, request.extensions};
    if (auto answer = run_layers(after_body_, view)) co_return co_await write_plain(connection, *answer, keep_alive);
  }

  // Routing comes after the after_body layers, so the log also records POSTs to unknown paths.
  RouteMatch route = match_route(target);
  if (std::holds_alternative<NoRoute>(route)) {
    // The path is checked before the method: an unknown path with any method gets 404.
    co_return co_await write_empty_answer(connection, 404, keep_alive) && keep_alive;
  }
  const auto verb = message.method();
  if (verb != http::verb::post && verb != http::verb::get && verb != http::verb::delete_) {
    ExtraHeaders allow;
    allow.emplace_back("allow", "GET,POST,DELETE");
    // A known route with another method gets 405, even when its agent segment does not decode.
    co_return co_await write_empty_answer(connection, 405, keep_alive, allow) && keep_alive;
  }
  if (std::holds_alternative<UndecodableSegment>(route)) {
    // Example: POST "/mcp/agent/%FF" reaches this point and gets 400, while PUT to the same target
    // got 405 above.
    co_return co_await write_plain(connection, kUndecodableAgent, keep_alive);
  }

  // NoRoute and UndecodableSegment have already returned, so anything that is not AgentRoute here
  // is McpRoute.
  StreamableHttpTransport* transport = std::holds_alternative<AgentRoute>(route) ? &agent_ : &mcp_;
  if (auto* agent = std::get_if<AgentRoute>(&route); agent && !agent_route_.empty()) {
    // agent->agent is the decoded name, owned by route, which outlives the layers' calls.
    LayerRequest view{method, target, listed_fields(), message.body(), agent->agent, request.extensions};
    if (auto answer = run_layers(agent_route_, view)) co_return co_await write_plain(connection, *answer, keep_alive);
  }

  co_return co_await transport->serve(connection, request);
}

}  // namespace tolvarine
