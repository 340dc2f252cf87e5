/*
 * Test helpers drive an Agent directly, without HTTP, against a queue in a scratch directory.
 * AgentTest opens the queue, creates the "agents" stream and hands out agents and AgentSessions.
 * An AgentSession builds a Session with a recorded client and runs each request as a task on the
 * runtime, with a RequestContext that holds a per-request EventQueue and a cancellation token.
 * PendingRequest then waits for that task's answer and splits the queued messages into
 * notifications. wait_until polls every waiting helper against kGenerousBound and aborts the
 * process if the deadline passes.
 */
#include "support/agent_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "mcp/request_context.h"
#include "queue/operations.h"
#include "tools/protocol_version.h"

namespace tolvarine::testing {
namespace {

asio::awaitable<std::optional<HandlerAnswer>> run_request(std::shared_ptr<Agent> agent, ClientRequest request,
                                                          std::shared_ptr<RequestContext> context) {
  // The context is held by shared_ptr, so it stays alive across the await even though only a
  // reference is passed.
  HandlerAnswer answer = co_await agent->handle_request(request, *context);
  co_return std::optional<HandlerAnswer>(std::move(answer));
}

std::vector<Json> parse_all(std::vector<StreamMessage> messages) {
  std::vector<Json> parsed;
  for (auto& message : messages) {
    // A message that does not parse fails the test and is dropped from the result.
    auto value = parse_json(message.text);
    EXPECT_TRUE(value.has_value()) << message.text;
    if (value) parsed.push_back(std::move(*value));
  }
  return parsed;
}

}  // namespace

// Polls every millisecond. Past the deadline it prints what was awaited and aborts, so a hang ends
// the process instead of stalling the run.
void wait_until(const std::function<bool()>& ready, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%s did not happen within %lld s\n", what, static_cast<long long>(kGenerousBound.count()));
      std::fflush(stderr);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvarine-agent-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so the buffer then holds the created directory's path.
  if (!mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

Json Reply::result() const {
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message);
  if (!answer) return nullptr;
  // Dumping and reparsing turns the answer into a plain Json; on an error the expectation fails
  // and null is returned.
  return Json::parse(answer->dump());
}

const RpcError& Reply::error() const {
  // Returned when there is an answer, so the caller still gets a valid reference after the failed
  // expectation.
  static const RpcError none;
  EXPECT_FALSE(answer.has_value()) << (answer ? answer->dump() : "");
  if (answer) return none;
  return answer.error();
}

Reply PendingRequest::get() {
  std::optional<HandlerAnswer> answer = get_within_bound(answer_, "a request");
  // Notifications are collected after the answer has arrived, so those queued before it are
  // included.
  Reply reply{std::move(*answer), take_notifications(), id_};
  return reply;
}

std::vector<Json> PendingRequest::take_notifications() {
  // kept_ is cleared after the move because a moved-from vector's contents are not guaranteed.
  std::vector<Json> taken = std::move(kept_);
  kept_.clear();
  for (auto& message : parse_all(stream_->take_all())) {
    // The answer is not a notification; the fixture reads it from the future.
    if (message.contains("method")) taken.push_back(std::move(message));
  }
  // taken_ counts every notification taken from this request so far, including those taken by
  // get() and earlier calls.
  taken_ += taken.size();
  return taken;
}

std::vector<Json> PendingRequest::wait_for_notifications(std::size_t count) {
  std::vector<Json> gathered;
  wait_until(
      [&] {
        for (auto& message : take_notifications()) gathered.push_back(std::move(message));
        // The count is cumulative through taken_. For example, with two already taken, waiting for
        // 3 returns after one more arrives, and only that one is in gathered.
        return taken_ >= count;
      },
      "the request's notifications");
  return gathered;
}

AgentSession::AgentSession(Runtime& runtime, std::shared_ptr<Agent> agent, std::optional<std::string> protocol_version,
                           bool negotiated)
    : runtime_(runtime), agent_(std::move(agent)) {
  // A process-wide counter gives every session a distinct id, even across tests.
  static std::atomic<int> next_session{0};
  session_ = std::make_shared<Session>("test-session-" + std::to_string(next_session++), agent_, 16);
  ClientRecord record;
  // A version without negotiation is recorded as initialize params a client would have sent;
  // otherwise the params are null.
  if (protocol_version && !negotiated) {
    record.initialize_params = Json{{"protocolVersion", *protocol_version},
                                    {"capabilities", Json::object()},
                                    {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}};
  } else {
    record.initialize_params = nullptr;
  }
  record.protocol_version = std::move(protocol_version);
  record.negotiated = negotiated;
  session_->set_client(std::move(record));
  if (!session_->id().empty()) session_header_ = session_->id();
}

// A fresh request description each time, carrying the session header and the agent name only when
// they are set.
std::shared_ptr<HttpRequestParts> AgentSession::parts() const {
  auto parts = std::make_shared<HttpRequestParts>();
  parts->method = "POST";
  parts->target = "/mcp";
  if (session_header_) parts->headers.emplace_back("mcp-session-id", *session_header_);
  if (agent_name_) parts->extensions.insert(AgentName{*agent_name_});
  return parts;
}

PendingRequest AgentSession::start(std::string method, Json params, Json meta) {
  return start_request(next_id_++, std::move(method), std::move(params), std::move(meta), false);
}

PendingRequest AgentSession::start_cancelled(std::string method, Json params, Json meta) {
  return start_request(next_id_++, std::move(method), std::move(params), std::move(meta), true);
}

// Bypasses next_id_, so a test can reuse or choose an id.
PendingRequest AgentSession::start_with_id(RequestId id, std::string method, Json params, Json meta) {
  return start_request(id, std::move(method), std::move(params), std::move(meta), false);
}

PendingRequest AgentSession::start_request(RequestId id, std::string method, Json params, Json meta,
                                           bool cancelled) {
  // Meta goes into params only when params is an object, but it is always handed to the context.
  if (!meta.is_null() && params.is_object()) params["_meta"] = meta;
  auto stream = std::make_shared<EventQueue>(16);
  auto in_flight = std::make_shared<Session::InFlight>(session_->begin_request(id));
  CancellationToken token = in_flight->token();
  // A cancelled start cancels the token before the task is started.
  if (cancelled) token.cancel();
  auto context = std::make_shared<RequestContext>(session_, parts(), id, meta, stream, token);
  ClientRequest request{id, std::move(method), std::move(params)};
  auto task = [](std::shared_ptr<Agent> agent, ClientRequest request, std::shared_ptr<RequestContext> context,
                 std::shared_ptr<Session::InFlight> in_flight) -> asio::awaitable<std::optional<HandlerAnswer>> {
    auto answer = co_await run_request(std::move(agent), std::move(request), std::move(context));
    // The in-flight registration is released as soon as the handler returns, before the answer
    // reaches the future.
    in_flight.reset();
    co_return answer;
  };
  auto answer = start_task(runtime_, task(agent_, std::move(request), std::move(context), std::move(in_flight)));
  return PendingRequest(std::move(answer), std::move(stream), std::move(token), std::move(id));
}

Reply AgentSession::request(std::string method, Json params, Json meta) {
  return start(std::move(method), std::move(params), std::move(meta)).get();
}

Reply AgentSession::call(std::string name, Json arguments, Json meta) {
  return request("tools/call", Json{{"name", std::move(name)}, {"arguments", std::move(arguments)}}, std::move(meta));
}

AgentSession::ToolOutcome AgentSession::tool(std::string name, Json arguments, Json meta) {
  Reply reply = call(std::move(name), std::move(arguments), std::move(meta));
  Json result = reply.result();
  ToolOutcome outcome;
  // A missing or non-object result leaves the outcome at its defaults.
  if (!result.is_object()) return outcome;
  outcome.value = result.value("structuredContent", Json());
  outcome.is_error = result.value("isError", false);
  return outcome;
}

void AgentSession::initialized() {
  // Calls on_initialized directly, with a context built on the runtime's executor.
  MessageContext context(session_, parts(), runtime_.executor());
  agent_->on_initialized(context);
}

std::vector<Json> AgentSession::take_standalone() { return parse_all(session_->standalone_queue().take_all()); }

std::vector<Json> AgentSession::wait_for_standalone(std::size_t count) {
  std::vector<Json> gathered;
  wait_until(
      [&] {
        for (auto& message : take_standalone()) gathered.push_back(std::move(message));
        // Unlike wait_for_notifications, this counts only messages gathered during this call.
        return gathered.size() >= count;
      },
      "the standalone notifications");
  return gathered;
}

void AgentSession::close() {
  session_->close();
  agent_.reset();
}

// A constructor cannot use ASSERT, so failures are recorded and the process aborts.
AgentTest::AgentTest() : path_(dir_.file("tolvarine.db")), runtime_(std::make_unique<Runtime>(2)) {
  auto opened = open_queue(path_, runtime_->store_lanes());
  if (!opened) {
    ADD_FAILURE() << opened.error();
    std::abort();
  }
  queue_ = std::move(*opened);
  Json arguments{{"action", "create"}, {"name", "agents"}};
  auto created = run(queue_stream(*queue_, arguments));
  if (!created) {
    ADD_FAILURE() << created.error().message;
    std::abort();
  }
}

AgentTest::~AgentTest() {
  // Tasks parked on the queue go with the runtime; the queue after them.
  runtime_.reset();
  queue_.reset();
}

std::shared_ptr<Agent> AgentTest::base_agent(std::optional<DescriptionBinding> binding, DeliverySettings delivery) {
  return Agent::new_agent(queue_, std::move(binding), delivery);
}

std::shared_ptr<Agent> AgentTest::agent_route_template(const Agent& base) {
  auto agent_route = base.session_agent();
  // A session agent taken from the base with the agent-route flag set.
  agent_route->set_agent_route(true);
  return agent_route;
}

std::unique_ptr<AgentSession> AgentTest::open_session(const std::shared_ptr<Agent>& endpoint,
                                                      std::optional<std::string> protocol_version) {
  // Each session gets the agent returned by the endpoint's session_agent().
  return std::make_unique<AgentSession>(*runtime_, endpoint->session_agent(), std::move(protocol_version));
}

Json AgentTest::modern_meta(std::string_view version) {
  // The request _meta that carries the protocol version and empty client capabilities under their
  // meta keys.
  return Json{{std::string(kProtocolVersionMetaKey), version},
              {std::string(kClientCapabilitiesMetaKey), Json::object()}};
}

}  // namespace tolvarine::testing
