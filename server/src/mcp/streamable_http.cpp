#include "mcp/streamable_http.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "mcp/http_io.h"
#include "mcp/request_context.h"
#include "runtime/runtime.h"

// GCC 12 pairs the inlined frame allocation of a large coroutine with the
// frame's sized operator delete and reports a mismatch that is not there
// (both are Asio's awaitable_frame_base operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tolvarine {
namespace {

constexpr std::string_view kSessionHeader = "mcp-session-id";
constexpr std::int64_t kSessionNotFound = -32001;

std::optional<std::string_view> first_field(const http::request<http::string_body>& message,
                                            std::string_view name) {
  auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// "application/json", any letter case, parameters allowed.
bool is_json_media_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view type = value->substr(0, value->find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view wanted = "application/json";
  if (type.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wanted[i]) return false;
  }
  return true;
}

// What a transient session records of its one request: the `_meta` version,
// and the negotiated mark when client capabilities come with it.
ClientRecord transient_client(const Json* meta) {
  ClientRecord record;
  record.initialize_params = nullptr;
  if (!meta) return record;
  auto version = meta->find("io.modelcontextprotocol/protocolVersion");
  if (version == meta->end() || !version->is_string()) return record;
  record.protocol_version = version->get<std::string>();
  auto capabilities = meta->find("io.modelcontextprotocol/clientCapabilities");
  record.negotiated = capabilities != meta->end() && capabilities->is_object();
  return record;
}

ClientRecord initialize_client(const Json& params) {
  ClientRecord record;
  record.initialize_params = params.is_object() ? params : Json::object();
  if (auto it = record.initialize_params.find("protocolVersion");
      it != record.initialize_params.end() && it->is_string()) {
    record.protocol_version = it->get<std::string>();
  }
  return record;
}

// Closes a request's stream when its task ends, answered or not: a handler
// that throws ends its request (the POST's connection closes) instead of
// leaving the client waiting for an answer that never comes.
struct StreamCloser {
  EventQueue& stream;
  ~StreamCloser() { stream.close(); }
};

// The handler's answer to one request, written out. The parsed request, its
// context and the answer's JSON end with this frame, before the text is
// handed on: an answer that waits for a slow client holds only its text.
asio::awaitable<std::pair<WrittenAnswer, bool>> answer_request(std::shared_ptr<ServerHandler> handler,
                                                              std::shared_ptr<Session> session,
                                                              ClientRequest request, RequestContext context,
                                                              bool opens_session) {
  HandlerAnswer answer = co_await handler->handle_request(request, context);
  if (opens_session && answer) {
    if (auto it = answer->find("protocolVersion"); it != answer->end() && it->is_string()) {
      session->set_protocol_version(it->get<std::string>());
    }
  }
  co_return std::pair<WrittenAnswer, bool>(write_answer(request.id, answer), !answer);
}

// One request's handling, on a task of its own on its connection's strand:
// the handler's answer ends the request's stream. The in-flight entry goes
// with the task.
asio::awaitable<void> run_request(std::shared_ptr<ServerHandler> handler, std::shared_ptr<Session> session,
                                  ClientRequest request, RequestContext context,
                                  std::shared_ptr<Session::InFlight> in_flight,
                                  std::shared_ptr<EventQueue> stream, bool opens_session) {
  StreamCloser closer{*stream};
  std::pair<WrittenAnswer, bool> answered = co_await answer_request(std::move(handler), std::move(session),
                                                                    std::move(request), std::move(context),
                                                                    opens_session);
  WrittenAnswer& written = answered.first;
  stream->finish(StreamMessage{std::move(written.body), true, written.http_status, answered.second});
  (void)in_flight;
}

// Waits until `queue` has something to take or is closed, watching the
// connection meanwhile: yields true when the client closed it. Whatever the
// client sends in the meantime (a stray CRLF, its next request) is kept for
// later and the watch goes on.
asio::awaitable<bool> wait_for_messages(EventQueue& queue, HttpConnection& connection) {
  auto readable = queue.readable();
  for (;;) {
    ConnectionWatch watch(connection);
    if (co_await first_ready(readable, watch) == 0) co_return false;
    if (watch.client_closed()) co_return true;
  }
}

// The session an initialize registered, until its success answer reached
// the client. An error answer, a client that left first, or a request that
// failed would otherwise leave it registered for good (sessions never
// expire), so it goes again.
class OpeningSession {
 public:
  // An empty id: the request opens no session.
  OpeningSession(SessionRegistry& sessions, std::string_view id) : sessions_(sessions), id_(id) {}
  ~OpeningSession() {
    if (id_.empty()) return;
    if (auto gone = sessions_.remove(id_)) gone->close();
  }
  OpeningSession(const OpeningSession&) = delete;
  OpeningSession& operator=(const OpeningSession&) = delete;

  void keep() { id_ = {}; }

 private:
  SessionRegistry& sessions_;
  std::string_view id_;
};

}  // namespace

StreamableHttpTransport::StreamableHttpTransport(TransportSettings settings, HandlerFactory factory)
    : settings_(std::move(settings)), factory_(std::move(factory)) {}

asio::awaitable<bool> StreamableHttpTransport::serve(HttpConnection& connection, HttpRequest& request) {
  const auto& message = request.message;
  const bool keep_alive = message.keep_alive();
  // Only a POST reads its body; a long event stream need not hold one.
  if (message.method() != http::verb::post) request.release_body();

  // Two are as many as the check tells apart: more than one is refused.
  std::array<std::string_view, 2> hosts;
  std::size_t host_count = 0;
  for (const auto& field : message) {
    if (field.name() != http::field::host) continue;
    hosts[host_count] = std::string_view(field.value().data(), field.value().size());
    if (++host_count == hosts.size()) break;
  }
  std::string_view target(message.target().data(), message.target().size());
  switch (check_host(std::span<const std::string_view>(hosts.data(), host_count), target, settings_.allowed_hosts)) {
    case HostVerdict::allowed:
      break;
    case HostVerdict::forbidden:
      co_return co_await write_body_answer(connection, 403, "text/plain; charset=utf-8",
                                           kForbiddenHostText, keep_alive) &&
          keep_alive;
    case HostVerdict::invalid:
      co_return co_await write_body_answer(connection, 400, "text/plain; charset=utf-8",
                                           kInvalidHostText, keep_alive) &&
          keep_alive;
  }

  switch (message.method()) {
    case http::verb::post:
      co_return co_await serve_post(connection, request);
    case http::verb::get:
      co_return co_await serve_get(connection, request);
    case http::verb::delete_:
      co_return co_await serve_delete(connection, request);
    default:
      co_return co_await write_empty_answer(connection, 405, keep_alive) && keep_alive;
  }
}

StreamableHttpTransport::ImmediateAnswer StreamableHttpTransport::transport_error(
    unsigned status, std::int64_t code, std::string_view message, const std::optional<RequestId>& id) {
  auto written = write_error_response(id, code, message, std::nullopt);
  return ImmediateAnswer{status, written ? std::move(*written) : std::string()};
}

StreamableHttpTransport::PostStart StreamableHttpTransport::start_post(HttpRequest& request,
                                                                       const asio::any_io_executor& executor) {
  const auto& message = request.message;
  if (!is_json_media_type(first_field(message, "content-type"))) {
    return transport_error(415, kInvalidRequest, "Unsupported Media Type: Content-Type must be application/json");
  }
  auto parsed = parse_json(message.body());
  if (!parsed) return transport_error(400, kParseError, "Parse error");
  if (parsed->is_array()) {
    return transport_error(400, kInvalidRequest, "Invalid Request: one JSON-RPC message per request");
  }
  auto classified = classify_message(std::move(*parsed));
  if (!classified) {
    const InvalidMessage& invalid = classified.error();
    auto written = write_error_response(invalid.id, invalid.error.code, invalid.error.message, std::nullopt);
    return ImmediateAnswer{400, written ? std::move(*written) : std::string()};
  }

  // The id of a request, echoed by the transport's own error answers.
  std::optional<RequestId> request_id;
  if (auto* client_request = std::get_if<ClientRequest>(&*classified)) request_id = client_request->id;

  auto session_id = first_field(message, kSessionHeader);
  std::shared_ptr<Session> session;
  if (session_id) {
    session = sessions_.find(*session_id);
    if (!session) return transport_error(404, kSessionNotFound, "Session not found", request_id);
  }

  if (auto* notification = std::get_if<ClientNotification>(&*classified)) {
    if (session) {
      auto handler = session->handler();
      if (notification->method == "notifications/cancelled") {
        if (notification->params.is_object()) {
          if (auto it = notification->params.find("requestId"); it != notification->params.end()) {
            if (auto id = request_id_from_json(*it)) session->cancel_request(*id);
          }
        }
      } else if (handler) {
        MessageContext context(session, request.parts(), executor);
        if (notification->method == "notifications/initialized") {
          handler->on_initialized(context);
        } else {
          handler->on_notification(*notification, context);
        }
      }
    }
    return ImmediateAnswer{202, std::nullopt};
  }
  if (std::holds_alternative<ClientResponse>(*classified)) return ImmediateAnswer{202, std::nullopt};

  ClientRequest& client_request = std::get<ClientRequest>(*classified);
  const bool opens_session = client_request.method == "initialize";
  if (opens_session && session) {
    return transport_error(400, kInvalidRequest,
                           "Bad Request: initialize opens a new session and carries no mcp-session-id", request_id);
  }

  const Json* meta = params_meta(client_request.params);
  std::shared_ptr<ServerHandler> handler;
  std::string new_id;
  if (opens_session) {
    auto id = new_session_id();
    if (!id) return transport_error(500, kInternalError, id.error().message, request_id);
    new_id = std::move(*id);
    handler = factory_();
    session = std::make_shared<Session>(new_id, handler, settings_.queue_capacity);
    session->set_client(initialize_client(client_request.params));
    sessions_.insert(session);
  } else if (!session) {
    handler = factory_();
    session = Session::transient(handler);
    session->set_client(transient_client(meta));
  } else {
    handler = session->handler();
    if (!handler) return transport_error(404, kSessionNotFound, "Session not found", request_id);
  }

  // What needs no waiting is answered here, before a task, a stream and an
  // in-flight entry are made for it.
  if (!opens_session) {
    if (auto written = handler->answer_at_once(client_request, meta, *session)) {
      return ImmediateAnswer{written->http_status, std::move(written->body)};
    }
  }

  auto stream = std::make_shared<EventQueue>(settings_.queue_capacity);
  // Shared, not moved: GCC 12 mishandles move-only coroutine parameters.
  auto in_flight = std::make_shared<Session::InFlight>(session->begin_request(client_request.id));
  CancellationToken token = in_flight->token();
  RequestContext context(session, request.parts(), client_request.id, meta ? *meta : Json(nullptr), stream, token);
  // On the connection's own strand, and at once: the request's work starts
  // without a hop through the scheduler, an answer made without waiting is
  // in the stream when this returns, and the wake that hands a finished
  // answer to the connection stays on the worker that finished it. The
  // connection only waits while the request runs, so sharing the strand
  // costs the request nothing.
  spawn_on_this_strand(executor, run_request(handler, session, std::move(client_request), std::move(context),
                                             in_flight, stream, opens_session));
  return StartedRequest{std::move(stream), std::move(token), opens_session, std::move(new_id)};
}

asio::awaitable<bool> StreamableHttpTransport::serve_post(HttpConnection& connection, HttpRequest& request) {
  const bool keep_alive = request.message.keep_alive();
  auto executor = co_await asio::this_coro::executor;
  PostStart start = start_post(request, executor);
  request.release_body();
  if (auto* immediate = std::get_if<ImmediateAnswer>(&start)) {
    bool written = false;
    if (immediate->json_body) {
      written = co_await write_body_answer(connection, immediate->status, "application/json", *immediate->json_body,
                                           keep_alive);
    } else {
      written = co_await write_empty_answer(connection, immediate->status, keep_alive);
    }
    co_return written && keep_alive;
  }
  StartedRequest& started = std::get<StartedRequest>(start);
  EventQueue& stream = *started.stream;
  const EventFraming framing = event_framing(request.message.version());
  OpeningSession opening(sessions_, started.opens_session ? std::string_view(started.new_id) : std::string_view());

  // From here on the client may go away: that cancels the request.
  auto abandon = [&] {
    started.token.cancel();
    stream.close();
  };
  bool streaming = false;
  for (;;) {
    auto messages = stream.take_all();
    if (messages.empty()) {
      // Closed with nothing held: the request was abandoned. (An answer
      // that arrived since take_all is still held, so this is not it.)
      if (stream.is_drained()) co_return false;
      if (co_await wait_for_messages(stream, connection)) {
        abandon();
        co_return false;
      }
      continue;
    }

    const bool ends = messages.back().is_answer;
    const bool succeeded = ends && !messages.back().is_error;
    if (!streaming && ends && messages.size() == 1) {
      StreamMessage& answer = messages.front();
      ExtraHeaders extra;
      if (started.opens_session && succeeded) extra.emplace_back(kSessionHeader, started.new_id);
      bool written = co_await write_body_answer(connection, answer.http_status, "application/json",
                                                answer.text, keep_alive, extra);
      if (written && succeeded) opening.keep();
      co_return written && keep_alive;
    }
    if (!streaming) {
      ExtraHeaders extra;
      if (started.opens_session) extra.emplace_back(kSessionHeader, started.new_id);
      if (!co_await write_event_stream_head(connection, framing, keep_alive, extra)) {
        abandon();
        co_return false;
      }
      streaming = true;
    }
    std::vector<std::string_view> texts;
    texts.reserve(messages.size());
    for (const auto& m : messages) texts.push_back(m.text);
    if (!co_await write_events(connection, framing, texts)) {
      abandon();
      co_return false;
    }
    if (ends) {
      if (succeeded) opening.keep();
      co_return co_await write_event_stream_end(connection, framing, keep_alive);
    }
  }
}

asio::awaitable<bool> StreamableHttpTransport::serve_get(HttpConnection& connection, HttpRequest& request) {
  const auto& message = request.message;
  const bool keep_alive = message.keep_alive();
  auto session_id = first_field(message, kSessionHeader);
  if (!session_id) {
    co_return co_await write_transport_error(connection, 400, kInvalidRequest,
                                             "Bad Request: mcp-session-id header is required", keep_alive) &&
        keep_alive;
  }
  auto session = sessions_.find(*session_id);
  if (!session || session->is_closed()) {
    co_return co_await write_transport_error(connection, 404, kSessionNotFound, "Session not found", keep_alive) &&
        keep_alive;
  }
  if (!session->open_standalone_stream()) {
    co_return co_await write_transport_error(connection, 409, kInvalidRequest,
                                             "Conflict: only one event stream is allowed per session",
                                             keep_alive) &&
        keep_alive;
  }
  struct Release {
    Session& session;
    ~Release() { session.close_standalone_stream(); }
  } release{*session};

  const EventFraming framing = event_framing(message.version());
  if (!co_await write_event_stream_head(connection, framing, keep_alive)) co_return false;
  EventQueue& queue = session->standalone_queue();
  for (;;) {
    auto messages = queue.take_all();
    if (!messages.empty()) {
      std::vector<std::string_view> texts;
      texts.reserve(messages.size());
      for (const auto& m : messages) texts.push_back(m.text);
      if (!co_await write_events(connection, framing, texts)) co_return false;
      continue;
    }
    if (queue.is_drained()) co_return co_await write_event_stream_end(connection, framing, keep_alive);
    if (co_await wait_for_messages(queue, connection)) co_return false;
  }
}

asio::awaitable<bool> StreamableHttpTransport::serve_delete(HttpConnection& connection, HttpRequest& request) {
  const auto& message = request.message;
  const bool keep_alive = message.keep_alive();
  auto session_id = first_field(message, kSessionHeader);
  if (!session_id) {
    co_return co_await write_transport_error(connection, 400, kInvalidRequest,
                                             "Bad Request: mcp-session-id header is required", keep_alive) &&
        keep_alive;
  }
  auto session = sessions_.remove(*session_id);
  if (!session) {
    co_return co_await write_transport_error(connection, 404, kSessionNotFound, "Session not found", keep_alive) &&
        keep_alive;
  }
  session->close();
  co_return co_await write_empty_answer(connection, 200, keep_alive) && keep_alive;
}

}  // namespace tolvarine
