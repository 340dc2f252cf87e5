// Shared fixture of the Agent tests: a queue over a real database file in a
// temporary folder (with the stream "agents", as the server starts), a
// runtime, and MCP sessions driven in memory: each request runs the session
// Agent's handle_request with a request context of its own, and what it
// sends on its own stream or the session's standalone stream can be read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "mcp/handler.h"
#include "mcp/session.h"
#include "queue/queue.h"
#include "runtime/runtime.h"
#include "tools/agent.h"

namespace tolvarine::testing {

// Waits until `ready` holds, within the generous bound (past it the test
// aborts, naming `what`); the state it waits for is changed by tasks on the
// runtime's threads.
void wait_until(const std::function<bool()>& ready, const char* what);

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// What a request gave: its answer, and the notifications it sent on its own
// stream before the answer (compact JSON texts, parsed).
struct Reply {
  HandlerAnswer answer;
  std::vector<Json> notifications;
  // The request's JSON-RPC id.
  RequestId id = std::int64_t{0};

  // The result as plain JSON; fails the test on an error answer.
  Json result() const;
  // The error; fails the test on a result.
  const RpcError& error() const;
};

// A request in flight: its cancellation token and its stream.
class PendingRequest {
 public:
  // Waits, within the generous bound, for the answer.
  Reply get();
  void cancel() const { token_.cancel(); }
  // Notifications sent so far on the request's stream.
  std::vector<Json> take_notifications();
  // Waits, within the bound, until at least `count` notifications were sent
  // in all (counting those already taken); returns the ones not yet taken.
  std::vector<Json> wait_for_notifications(std::size_t count);

 private:
  friend class AgentSession;
  PendingRequest(std::future<std::optional<HandlerAnswer>> answer, std::shared_ptr<EventQueue> stream, CancellationToken token,
                 RequestId id)
      : answer_(std::move(answer)), stream_(std::move(stream)), token_(std::move(token)), id_(std::move(id)) {}
  // Boxed: a task's value must be default-constructible.
  std::future<std::optional<HandlerAnswer>> answer_;
  std::shared_ptr<EventQueue> stream_;
  CancellationToken token_;
  RequestId id_;
  std::size_t taken_ = 0;
  std::vector<Json> kept_;
};

// One MCP session of an endpoint, served by its own session Agent.
class AgentSession {
 public:
  // `protocol_version`: the version the session recorded (as after an
  // initialize); none for a session that began without one.
  AgentSession(Runtime& runtime, std::shared_ptr<Agent> agent, std::optional<std::string> protocol_version,
               bool negotiated = false);

  // The agent name the agent route attaches to this session's requests;
  // none to send requests without one.
  void set_agent_name(std::optional<std::string> name) { agent_name_ = std::move(name); }
  // The session id header that requests carry ("" leaves it out).
  const std::string& id() const { return session_->id(); }
  // Replaces the "mcp-session-id" header of later requests; none leaves it out.
  void set_session_header(std::optional<std::string> value) { session_header_ = std::move(value); }

  Reply request(std::string method, Json params = Json::object(), Json meta = nullptr);
  PendingRequest start(std::string method, Json params = Json::object(), Json meta = nullptr);
  // A request whose cancellation came before the handler saw it.
  PendingRequest start_cancelled(std::string method, Json params = Json::object(), Json meta = nullptr);
  // As start(), under a JSON-RPC id of the test's choosing.
  PendingRequest start_with_id(RequestId id, std::string method, Json params = Json::object(),
                               Json meta = nullptr);

  // tools/call; the answer as it is.
  Reply call(std::string name, Json arguments = Json::object(), Json meta = nullptr);
  // tools/call that must succeed as a JSON-RPC call: the tool result's
  // structured content, and whether the result is marked as an error.
  struct ToolOutcome {
    Json value;
    bool is_error = false;
  };
  ToolOutcome tool(std::string name, Json arguments = Json::object(), Json meta = nullptr);

  // The client's notifications/initialized.
  void initialized();
  // Notifications sent on the session's standalone stream so far.
  std::vector<Json> take_standalone();
  // Waits, within the bound, until the standalone stream holds at least
  // `count` notifications not yet taken, and takes them.
  std::vector<Json> wait_for_standalone(std::size_t count);
  // Ends the session as DELETE does: its requests are cancelled, its
  // standalone stream closed, its Agent dropped.
  void close();

  const std::shared_ptr<Agent>& agent() const { return agent_; }
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::shared_ptr<HttpRequestParts> parts() const;
  PendingRequest start_request(RequestId id, std::string method, Json params, Json meta, bool cancelled);

  Runtime& runtime_;
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<Session> session_;
  std::optional<std::string> agent_name_;
  std::optional<std::string> session_header_;
  std::int64_t next_id_ = 1;
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest();
  ~AgentTest() override;

  Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<Queue>& queue() { return queue_; }
  const std::string& database_path() const { return path_; }

  // The base Agent of "/mcp", and the agent-route template made from it.
  std::shared_ptr<Agent> base_agent(std::optional<DescriptionBinding> binding = std::nullopt,
                                    DeliverySettings delivery = DeliverySettings());
  static std::shared_ptr<Agent> agent_route_template(const Agent& base);

  // A session of the endpoint whose template is `endpoint`.
  std::unique_ptr<AgentSession> open_session(const std::shared_ptr<Agent>& endpoint,
                                             std::optional<std::string> protocol_version = "2025-11-25");

  // Runs a coroutine on the runtime within the generous bound.
  template <class T>
  T run(asio::awaitable<T> task);

  // The `_meta` of a complete 2026 request.
  static Json modern_meta(std::string_view version = "2026-07-28");

 private:
  ScratchDir dir_;
  std::string path_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace tolvarine::testing

#include "support/agent_fixture_inl.h"
