/*
 * Implements the journal and the test handler. Journal::record appends under a mutex and wakes
 * every waiter, and each wait blocks on the condition variable until its predicate holds or the
 * bound passes. TestHandler::handle_request dispatches on the method name and decides per request
 * whether the caller speaks the newest protocol, from the request's meta or else the session's
 * recorded version; tools/call goes on to call_tool. Journal events that name a request use
 * id_text, so tests can build the same strings.
 */
#include "support/test_handler.h"

#include <algorithm>
#include <stdexcept>

#include "http/agent_name.h"

namespace tolvarine::testing {
namespace {

// The newest protocol version; it selects the modern shapes of tools/list and the HTTP status of
// error answers.
constexpr const char* kModern = "2026-07-28";
constexpr const char* kProtocolKey = "io.modelcontextprotocol/protocolVersion";

// A version in the request's own meta decides first, even when it names an older version; only
// when that key is absent or not a string does the session's recorded version count.
bool is_modern(const RequestContext& context) {
  if (context.meta().is_object()) {
    auto it = context.meta().find(kProtocolKey);
    if (it != context.meta().end() && it->is_string()) return it->get<std::string>() == kModern;
  }
  return context.session_protocol_version() == std::optional<std::string>(kModern);
}

OrderedJson capabilities() {
  return OrderedJson::parse(R"({"tools":{"listChanged":true},"resources":{"subscribe":true}})");
}

OrderedJson server_info() { return OrderedJson::parse(R"({"name":"transport-test","version":"0.0.1"})"); }

OrderedJson tool(const char* name) {
  OrderedJson entry = OrderedJson::object();
  entry["name"] = name;
  entry["description"] = std::string("test tool ") + name;
  entry["inputSchema"] = OrderedJson::parse(R"({"type":"object"})");
  return entry;
}

// The text goes to tool_result as {"text": ...}; is_error marks a tool error, not a JSON-RPC
// error.
HandlerAnswer text_result(const std::string& text, bool is_error = false) {
  return tool_result(Json{{"text", text}}, is_error);
}

}  // namespace

// Waiters are woken after the lock is released, so they do not wake only to block on the mutex.
void Journal::record(std::string event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

// The predicate is checked at once and after every wakeup, so an event recorded before the call
// satisfies it immediately.
bool Journal::wait_for(const std::string& event, std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound,
                           [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

// Counts exact matches: with "waiting 7" recorded twice, a count of 2 returns true while 3 waits
// out the bound and returns false.
bool Journal::wait_for_count(const std::string& event, std::size_t count, std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
  });
}

bool Journal::contains(const std::string& event) const {
  std::lock_guard lock(mutex_);
  return std::find(events_.begin(), events_.end(), event) != events_.end();
}

std::vector<std::string> Journal::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::string id_text(const RequestId& id) { return request_id_json(id).dump(); }

// Recorded so a test can see when a handler made by the factory is released.
TestHandler::~TestHandler() { journal_->record("handler destroyed"); }

void TestHandler::on_initialized(const MessageContext& context) {
  journal_->record("initialized " + context.session_id());
}

asio::awaitable<HandlerAnswer> TestHandler::handle_request(const ClientRequest& request, RequestContext& context) {
  const bool modern = is_modern(context);
  if (request.method == "initialize") {
    // An asked version that is one of the three known ones is echoed; anything else, including
    // "refuse" and "wait", gets the default.
    std::string version = "2025-11-25";
    std::string asked;
    if (request.params.is_object()) {
      auto it = request.params.find("protocolVersion");
      if (it != request.params.end() && it->is_string()) asked = it->get<std::string>();
      if (asked == "2025-11-25" || asked == "2025-06-18" || asked == kModern) version = asked;
    }
    // What the session tests need of an initialize: a progress notification
    // before the answer, an error answer, an answer that never comes.
    if (context.meta().is_object() && context.meta().contains("progressToken")) {
      // The token is copied from the request's meta, and the notification is awaited before any
      // answer is chosen, so refused and waiting initializes send it too.
      OrderedJson params = OrderedJson::object();
      params["progressToken"] = OrderedJson(context.meta()["progressToken"]);
      params["progress"] = 0.0;
      ServerNotification progress{"notifications/progress", params};
      co_await context.notify(std::move(progress));
    }
    // A refusal is a JSON-RPC invalid-params error, not a result.
    if (asked == "refuse") co_return Unexpected(rpc_error(kInvalidParams, "refused"));
    if (asked == "wait") {
      journal_->record("initialize waiting");
      // The two journal events bracket the suspension, so a test sees both when the request parked
      // and when cancellation woke it.
      co_await context.cancellation().cancelled();
      journal_->record("initialize cancelled");
      co_return Unexpected(rpc_error(kInvalidParams, "cancelled"));
    }
    ServerResult result = ServerResult::object();
    result["protocolVersion"] = version;
    result["capabilities"] = capabilities();
    result["serverInfo"] = server_info();
    co_return result;
  }
  if (request.method == "server/discover") {
    ServerResult result = ServerResult::object();
    result[kResultTypeKey] = kResultTypeComplete;
    // The newest version comes first, then the two older ones.
    result["supportedVersions"] = OrderedJson::array({kModern, "2025-11-25", "2025-06-18"});
    result["capabilities"] = capabilities();
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
    result["_meta"] = OrderedJson::object({{"io.modelcontextprotocol/serverInfo", server_info()}});
    co_return result;
  }
  if (request.method == "tools/list") {
    ServerResult result = ServerResult::object();
    result[kResultTypeKey] = kResultTypeComplete;
    result["tools"] = OrderedJson::array({tool("echo"), tool("progress"), tool("wait"), tool("push")});
    // Modern callers get the complete result type plus caching fields; for older callers the
    // result goes through drop_complete_result_type.
    if (modern) {
      result["ttlMs"] = 0;
      result["cacheScope"] = "private";
    } else {
      drop_complete_result_type(result);
    }
    co_return result;
  }
  if (request.method == "tools/call") co_return co_await call_tool(request, context);
  if (request.method == "subscriptions/listen") {
    OrderedJson subscription_meta = OrderedJson::object();
    // The listen request's id becomes the subscription id, carried in both notifications' meta and
    // in the final result.
    subscription_meta["io.modelcontextprotocol/subscriptionId"] = OrderedJson(request_id_json(request.id));
    OrderedJson filter = OrderedJson::object();
    if (request.params.is_object() && request.params.contains("notifications")) {
      filter = OrderedJson(request.params["notifications"]);
    }
    OrderedJson acknowledged = OrderedJson::object();
    acknowledged["notifications"] = filter;
    acknowledged["_meta"] = subscription_meta;
    // Notifications are named before they are awaited: GCC 12 mishandles
    // temporaries inside co_await expressions.
    ServerNotification acknowledgement{"notifications/subscriptions/acknowledged", acknowledged};
    // Both notifications are awaited before "listening" is recorded, so a test that sees that
    // event has had both sent.
    co_await context.notify(std::move(acknowledgement));
    OrderedJson changed_params = OrderedJson::object();
    changed_params["_meta"] = subscription_meta;
    ServerNotification changed{"notifications/tools/list_changed", changed_params};
    co_await context.notify(std::move(changed));
    journal_->record("listening " + id_text(request.id));
    // The listen lasts until cancellation; only then does a result come back.
    co_await context.cancellation().cancelled();
    journal_->record("listen ended " + id_text(request.id));
    ServerResult result = ServerResult::object();
    result[kResultTypeKey] = kResultTypeComplete;
    OrderedJson meta = subscription_meta;
    meta["io.modelcontextprotocol/serverInfo"] = server_info();
    result["_meta"] = meta;
    co_return result;
  }
  // Other methods get default_answer; for a modern caller an error answer also gets an HTTP status
  // from modern_error_http_status.
  auto answer = default_answer(request.method);
  if (!answer && modern) answer.error().http_status = modern_error_http_status(answer.error().code, false);
  co_return answer;
}

// A missing or non-string name stays empty and ends in the "no tool named" error; missing
// arguments stay an empty object.
asio::awaitable<HandlerAnswer> TestHandler::call_tool(const ClientRequest& request, RequestContext& context) {
  std::string name;
  Json arguments = Json::object();
  if (request.params.is_object()) {
    if (auto it = request.params.find("name"); it != request.params.end() && it->is_string()) name = *it;
    if (auto it = request.params.find("arguments"); it != request.params.end()) arguments = *it;
  }
  // echo returns its arguments unchanged as the result.
  if (name == "echo") co_return tool_result(arguments, false);
  if (name == "progress") {
    if (context.meta().is_object() && context.meta().contains("progressToken")) {
      OrderedJson params = OrderedJson::object();
      params["progressToken"] = OrderedJson(context.meta()["progressToken"]);
      params["progress"] = 0.0;
      params["message"] = "window open";
      ServerNotification progress{"notifications/progress", params};
      // The outcome of notify is journaled, so a test can tell a delivered progress from one that
      // was not.
      bool sent = co_await context.notify(std::move(progress));
      journal_->record(sent ? "progress sent" : "progress failed");
    }
    co_return text_result("progressed");
  }
  if (name == "wait") {
    journal_->record("waiting " + id_text(request.id));
    co_await context.cancellation().cancelled();
    journal_->record("cancelled " + id_text(request.id));
    co_return text_result("cancelled", true);
  }
  // The exception propagates out of call_tool and handle_request uncaught.
  if (name == "throw") throw std::runtime_error("the tool failed");
  if (name == "whoami") {
    // Reads the agent name the request may carry as an HTTP extension; without one the tool
    // answers "(none)".
    const AgentName* agent = context.http().extensions.get<AgentName>();
    co_return text_result(agent ? agent->value : "(none)");
  }
  if (name == "push") {
    OrderedJson params = OrderedJson::object();
    params["uri"] = arguments.is_object() && arguments.contains("uri") ? OrderedJson(arguments["uri"])
                                                                        : OrderedJson("test://pushed");
    ServerNotification updated{"notifications/resources/updated", params};
    // Sent through the peer rather than the request context; whether it went out becomes the
    // tool's text.
    Peer peer = context.peer();
    bool sent = co_await peer.notify(std::move(updated));
    co_return text_result(sent ? "pushed" : "not pushed");
  }
  // Any other name, including an empty one, is an invalid-params error.
  co_return Unexpected(rpc_error(kInvalidParams, "no tool named " + name));
}

// Every call of the factory makes a new handler, and all of them share the one journal captured
// here.
HandlerFactory test_handler_factory(std::shared_ptr<Journal> journal) {
  return [journal] { return std::make_shared<TestHandler>(journal); };
}

}  // namespace tolvarine::testing
