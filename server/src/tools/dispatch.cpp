/*
 * Routes every request of an Agent. Apart from initialize, each request first gets its protocol
 * era from the _meta version, or else from the session's version, and the era rules can refuse it
 * outright. route then picks a handler by method, and adjust_answer fits the answer to the era.
 * answer_at_once applies the same era rules to ping, and to tools/list where pre-written lists
 * exist, so those are answered without a coroutine.
 */
#include "tools/dispatch.h"

#include <optional>
#include <string>
#include <utility>

#include "tools/answer_adjustment.h"
#include "tools/bound_subscription.h"
#include "tools/inbox_resource.h"
#include "tools/listen.h"
#include "tools/protocol_version.h"
#include "tools/server_info.h"
#include "tools/tool_call.h"
#include "tools/tool_list.h"

namespace tolvarine {
namespace {

// The missing keys are appended after this, comma-separated; an absent _meta lists both the
// version key and the capabilities key.
constexpr std::string_view kMissingMetaMessage = "request _meta is missing or has malformed required fields: ";

// What the dispatch knows of one request before it routes it.
struct RequestEra {
  AnswerVersion answer;
  // The 2026 era: a complete `_meta`, or the newest version.
  bool modern = false;
};

// An absent member passes; only a present member that is not an object fails.
bool is_object_member(const Json& capabilities, std::string_view name) {
  auto it = capabilities.find(name);
  return it == capabilities.end() || it->is_object();
}

// A client-capabilities record: an object whose standard members, when
// present, are objects themselves.
bool reads_as_client_capabilities(const Json& value) {
  if (!value.is_object()) return false;
  // Only these standard members are checked, so unknown members pass whatever their type.
  for (std::string_view member : {"experimental", "roots", "sampling", "elicitation", "tasks", "extensions"}) {
    if (!is_object_member(value, member)) return false;
  }
  // The loop has already proved that a present roots is an object, so looking inside it is sound.
  auto roots = value.find("roots");
  if (roots != value.end()) {
    auto list_changed = roots->find("listChanged");
    if (list_changed != roots->end() && !list_changed->is_boolean()) return false;
  }
  return true;
}

RpcError invalid_params(std::string_view method, std::string_view what) {
  return rpc_error(kInvalidParams, "invalid params of " + std::string(method) + ": " + std::string(what));
}

// The "uri" of a resources request.
std::optional<std::string> resource_uri(const Json& params) {
  // A non-object params, or a missing or non-string uri, all give none, which the caller reports
  // as invalid params.
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("uri");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<HandlerAnswer> route(const Agent& agent, const ClientRequest& request, RequestContext& context,
                                     const RequestEra& era) {
  const std::string& method = request.method;
  if (method == "ping") {
    // In the 2026 era ping does not exist; earlier it answers with an empty object.
    if (era.modern) co_return Unexpected(method_not_found(method));
    co_return ServerResult::object();
  }
  if (method == "server/discover") co_return handle_discover(agent);
  if (method == "tools/list") co_return co_await list_tools(agent, context);
  if (method == "tools/call") {
    const Json& params = request.params;
    if (!params.is_object()) co_return Unexpected(invalid_params(method, "params must be an object"));
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      co_return Unexpected(invalid_params(method, "the tool name must be a string"));
    }
    Json arguments = Json::object();
    // An absent or null arguments becomes an empty object; any other non-object is refused.
    if (auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
      if (!given->is_object()) co_return Unexpected(invalid_params(method, "arguments must be an object"));
      arguments = *given;
    }
    co_return co_await call_tool(agent, name->get<std::string>(), std::move(arguments), context);
  }
  if (method == "resources/templates/list") co_return inbox_resource_templates(era.answer.newest_version);
  if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe") {
    // subscribe and unsubscribe exist only before the 2026 era, while read is served in both. The
    // era is checked before the uri, so a modern subscribe without a uri gets method-not-found.
    const bool legacy_only = method != "resources/read";
    if (legacy_only && era.modern) co_return Unexpected(method_not_found(method));
    auto uri = resource_uri(request.params);
    if (!uri) co_return Unexpected(invalid_params(method, "the uri must be a string"));
    if (method == "resources/read") co_return co_await read_inbox(agent, std::move(*uri), context);
    if (method == "resources/subscribe") co_return co_await subscribe_inbox(agent, std::move(*uri), context);
    co_return co_await unsubscribe_inbox(agent, std::move(*uri), context);
  }
  if (method == "subscriptions/listen") {
    // listen is the reverse: only the 2026 era has it.
    if (!era.modern) co_return Unexpected(method_not_found(method));
    co_return co_await listen_subscriptions(agent, request.params, context);
  }
  co_return default_answer(method);
}

}  // namespace

std::vector<std::string_view> missing_meta_fields(const Json& meta) {
  std::vector<std::string_view> missing;
  // The version key is checked first, so when both are missing the message names it first.
  if (!meta_protocol_version(meta)) missing.push_back(kProtocolVersionMetaKey);
  bool capabilities_readable = false;
  if (meta.is_object()) {
    auto it = meta.find(kClientCapabilitiesMetaKey);
    // Capabilities count only when _meta is an object whose capabilities key holds a record of the
    // client-capabilities shape.
    capabilities_readable = it != meta.end() && reads_as_client_capabilities(*it);
  }
  if (!capabilities_readable) missing.push_back(kClientCapabilitiesMetaKey);
  return missing;
}

namespace {

// The era of a request other than initialize, or the refusal of the version
// rules. `session_version` is what the session recorded.
Expected<RequestEra, RpcError> request_era(const ClientRequest& request, const Json& meta,
                                           const std::optional<std::string>& session_version,
                                           bool negotiated_session) {
  RequestEra era;
  const std::optional<std::string> meta_version = meta_protocol_version(meta);
  // A _meta version overrides the session's for this request alone. For example, a session
  // recorded at an older version that sends _meta at 2026-07-28 gets the newest treatment.
  const std::optional<std::string>& version = meta_version ? meta_version : session_version;
  era.answer.newest_version = at_least_2026_07_28(version ? std::optional<std::string_view>(*version) : std::nullopt);

  // Only a version given in _meta is checked against the supported list; the session's recorded
  // version is not checked again here.
  if (meta_version && !is_supported_protocol_version(*meta_version)) {
    Json supported = Json::array();
    for (std::string_view known : kSupportedProtocolVersions) supported.push_back(known);
    Json data = Json::object();
    data["requested"] = *meta_version;
    data["supported"] = std::move(supported);
    RpcError error = rpc_error(kUnsupportedProtocolVersion, "Unsupported protocol version", std::move(data));
    error.http_status = modern_error_http_status(error.code, false);
    return Unexpected(std::move(error));
  }

  bool complete_meta = false;
  // A full _meta is demanded for server/discover, for a negotiated session, and for any request
  // whose _meta names 2026-07-28 or later; other requests may omit it.
  if (request.method == "server/discover" || negotiated_session || at_least_2026_07_28(meta_version)) {
    auto missing = missing_meta_fields(meta);
    if (!missing.empty()) {
      std::string message(kMissingMetaMessage);
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) message += ", ";
        message += missing[i];
      }
      RpcError error = rpc_error(kInvalidParams, message);
      // This refusal takes the 2026 HTTP status only when the request's own _meta names the newest
      // version.
      if (at_least_2026_07_28(meta_version)) error.http_status = modern_error_http_status(error.code, true);
      return Unexpected(std::move(error));
    }
    complete_meta = true;
  }
  // The two flags can differ. A newest version taken only from the session makes the request
  // modern but keeps the legacy HTTP statuses. A complete _meta at an older version sets both
  // flags.
  era.modern = complete_meta || era.answer.newest_version;
  era.answer.modern_http = complete_meta || at_least_2026_07_28(meta_version);
  return era;
}

}  // namespace

asio::awaitable<HandlerAnswer> dispatch_request(const Agent& agent, const ClientRequest& request,
                                                RequestContext& context) {
  // initialize is handled before any era check, so it is never refused for a missing _meta or an
  // unsupported _meta version.
  if (request.method == "initialize") co_return handle_initialize(agent, request.params);
  auto era = request_era(request, context.meta(), context.session_protocol_version(), context.negotiated_session());
  // Era refusals skip adjust_answer and keep the HTTP status set when they were built.
  if (!era) co_return Unexpected(std::move(era.error()));
  HandlerAnswer answer = co_await route(agent, request, context, *era);
  co_return adjust_answer(std::move(answer), request.method, era->answer);
}

std::optional<WrittenAnswer> answer_at_once(const Agent& agent, const ClientRequest& request, const Json* meta,
                                            const Session& session) {
  const std::shared_ptr<const WrittenToolLists>& lists = agent.written_tool_lists();
  // written_tool_lists() is null whenever the endpoint can hold a pending batch, so tools/list is
  // answered here only without a binding or an agent route. Every method other than these and ping
  // returns none and goes through the full dispatch.
  const bool list = request.method == "tools/list" && lists;
  if (!list && request.method != "ping") return std::nullopt;
  // A request without _meta is judged against a null JSON value, which yields no version and no
  // readable capabilities.
  const Json no_meta;
  auto era = request_era(request, meta ? *meta : no_meta, session.protocol_version(), session.negotiated());
  if (!era) return write_answer(request.id, HandlerAnswer(Unexpected(std::move(era.error()))));
  // The pre-written text is picked by era and sent as it is, without going through adjust_answer.
  if (list) return write_answer_text(request.id, era->answer.newest_version ? lists->newest : lists->older);
  // Mirrors route's ping branch, then adjusts the answer as dispatch_request does.
  HandlerAnswer answer = era->modern ? HandlerAnswer(Unexpected(method_not_found(request.method)))
                                     : HandlerAnswer(ServerResult::object());
  return write_answer(request.id, adjust_answer(std::move(answer), request.method, era->answer));
}

}  // namespace tolvarine
