// Request dispatch: the protocol-version rules, the era of each request, the
// routing by method and the answer adjusted to the request's version.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/agent_fixture.h"
#include "tools/answer_adjustment.h"
#include "tools/protocol_version.h"

namespace tolvarine::testing {
namespace {

// The refusal text when both required _meta fields are absent or malformed: the field names follow
// the colon, version first and comma-separated, as in the two single-field forms below.
constexpr const char* kMissingBoth =
    "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
    "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kMissingVersion =
    "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion";
constexpr const char* kMissingCapabilities =
    "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities";

// A null argument leaves its key out entirely, so meta_with(v) gives a _meta with a version but no
// capabilities, and a null version with null capabilities gives an empty object.
Json meta_with(Json version, Json capabilities = nullptr) {
  Json meta = Json::object();
  if (!version.is_null()) meta[std::string(kProtocolVersionMetaKey)] = std::move(version);
  if (!capabilities.is_null()) meta[std::string(kClientCapabilitiesMetaKey)] = std::move(capabilities);
  return meta;
}

// The table bears out the name: a string whose first ten bytes match the newest version counts
// whatever follows, even a blank or a control byte, a nine-byte prefix does not, and any string
// whose leading bytes are larger counts whatever its length, as the single byte "3" shows.
TEST(ProtocolVersionOrder, ComparesTheFirstTenBytesThenTheLength) {
  struct Case {
    std::optional<std::string_view> version;
    bool at_least;
  };
  const Case cases[] = {
      {"2026-07-28", true},   {"2026-07-28 ", true},  {"2026-07-28x", true},   {"2026-07-2", false},
      {"2026-07-29", true},   {"2027", true},         {"3", true},             {"2026-07-27", false},
      {"2025-11-25", false},  {"2026", false},        {"", false},             {std::nullopt, false},
      {"2026-07-28\x01", true}, {"2026-07-2\xff", true}, {"1999-99-99", false},
  };
  for (const Case& c : cases) {
    // Streams the version, or "(none)" for nullopt, so a failing row can be told apart.
    EXPECT_EQ(at_least_2026_07_28(c.version), c.at_least) << (c.version ? *c.version : "(none)");
  }
}

// Builds sessions directly with a chosen stored version and negotiated flag, without going through
// initialize.
class Dispatch : public AgentTest {
 protected:
  // A nullopt version stands for a session before any initialize; negotiated makes every request
  // need a complete _meta, as the "negotiated session" cases show.
  std::unique_ptr<AgentSession> session(std::optional<std::string> version, bool negotiated = false) {
    return std::make_unique<AgentSession>(runtime(), endpoint_->session_agent(), std::move(version), negotiated);
  }

  // base_agent with no description binding, so its tools/list is one that can be answered at once.
  std::shared_ptr<Agent> endpoint_ = base_agent();
};

// Whether the request was handed to its operation: any answer but the
// refusals of the version rules and of the era.
bool reached_operation(const HandlerAnswer& answer) {
  // A successful answer always reached its operation.
  if (answer) return true;
  const std::int64_t code = answer.error().code;
  const std::string& message = answer.error().message;
  // rfind with position 0 tests whether the message starts with "request _meta"; any other error,
  // such as invalid params from subscribe without a uri, came from the operation itself.
  return code != kMethodNotFound && code != kUnsupportedProtocolVersion &&
         message.rfind("request _meta", 0) == std::string::npos;
}

TEST_F(Dispatch, VersionRulesAndEraDecideEachRequest) {
  struct Refused {
    std::int64_t code;
    std::string message;
    unsigned http_status;
  };
  struct Case {
    const char* what;
    std::optional<std::string> session_version;
    bool negotiated;
    Json meta;
    std::string method;
    // Exactly one of: the exact result, a refusal, or "reached its operation".
    std::optional<Json> result;
    std::optional<Refused> refused;
  };
  // An empty object is enough to count as readable capabilities, while {"roots", 5} and an array
  // are refused below.
  const Json capabilities = Json::object();
  const std::optional<std::string> none;
  // Per these rows, a session of the newest version, a newest _meta, or a complete _meta under a
  // negotiated session puts the request in the newer era, where ping and resources/subscribe or
  // unsubscribe are unknown; in this table, status 404 appears only where the request carried a
  // complete _meta, and 400 only where its _meta version was a string.
  const Case cases[] = {
      {"older session, no _meta: ping is answered", "2025-11-25", false, nullptr, "ping", Json::object(), {}},
      {"older session: listen belongs to the newer era", "2025-11-25", false, nullptr, "subscriptions/listen", {},
       Refused{-32601, "subscriptions/listen", 200}},
      {"older session: subscribe reaches its operation", "2025-11-25", false, nullptr, "resources/subscribe", {}, {}},
      {"ping before any initialize", none, false, nullptr, "ping", Json::object(), {}},
      {"newest session without _meta: no check, newer era", "2026-07-28", false, nullptr, "ping", {},
       Refused{-32601, "ping", 200}},
      {"newest session without _meta: no subscribe", "2026-07-28", false, nullptr, "resources/subscribe", {},
       Refused{-32601, "resources/subscribe", 200}},
      {"a ten-byte prefix and more counts as newest", "2026-07-28 ", false, nullptr, "ping", {},
       Refused{-32601, "ping", 200}},
      {"a nine-byte prefix does not", "2026-07-2", false, nullptr, "ping", Json::object(), {}},
      {"unsupported _meta version", "2025-11-25", false, meta_with("2024-11-05"), "tools/list", {},
       Refused{-32022, "Unsupported protocol version", 400}},
      {"eleven bytes are not a supported version", "2025-11-25", false, meta_with("2026-07-28x", capabilities),
       "ping", {}, Refused{-32022, "Unsupported protocol version", 400}},
      {"newest _meta version without capabilities", "2025-11-25", false, meta_with("2026-07-28"), "tools/list", {},
       Refused{-32602, kMissingCapabilities, 400}},
      {"newest _meta version with unreadable capabilities", none, false,
       meta_with("2026-07-28", Json{{"roots", 5}}), "tools/list", {}, Refused{-32602, kMissingCapabilities, 400}},
      {"capabilities that are not an object", none, false, meta_with("2026-07-28", Json::array()), "ping", {},
       Refused{-32602, kMissingCapabilities, 400}},
      {"discover without _meta names both fields", none, false, nullptr, "server/discover", {},
       Refused{-32602, kMissingBoth, 200}},
      {"negotiated session: every request is checked", "2026-07-28", true, nullptr, "tools/list", {},
       Refused{-32602, kMissingBoth, 200}},
      {"negotiated session: a version that is no string is malformed, not unsupported", "2026-07-28", true,
       meta_with(5, capabilities), "ping", {}, Refused{-32602, kMissingVersion, 200}},
      {"complete _meta of an older version is of the newer era", "2025-06-18", true,
       meta_with("2025-06-18", capabilities), "ping", {}, Refused{-32601, "ping", 404}},
      {"complete _meta of an older version: subscribe refused", "2025-06-18", true,
       meta_with("2025-06-18", capabilities), "resources/unsubscribe", {},
       Refused{-32601, "resources/unsubscribe", 404}},
      {"newest _meta in an older session is of the newer era", "2025-11-25", false,
       meta_with("2026-07-28", capabilities), "ping", {}, Refused{-32601, "ping", 404}},
      {"unknown method", "2025-11-25", false, nullptr, "nothing/here", {}, Refused{-32601, "nothing/here", 200}},
      {"unknown method of the newest era", "2025-11-25", false, meta_with("2026-07-28", capabilities), "x", {},
       Refused{-32601, "x", 404}},
      {"logging is not served", "2025-11-25", false, nullptr, "logging/setLevel", {},
       Refused{-32601, "logging/setLevel", 200}},
      {"prompts/get is not served", "2025-11-25", false, nullptr, "prompts/get", {},
       Refused{-32601, "prompts/get", 200}},
      {"no tasks", "2025-11-25", false, nullptr, "tasks/get", {}, Refused{-32601, "tasks/get", 200}},
      {"no tasks", "2025-11-25", false, nullptr, "tasks/update", {}, Refused{-32601, "tasks/update", 200}},
      {"no tasks", "2025-11-25", false, meta_with("2026-07-28", capabilities), "tasks/cancel", {},
       Refused{-32601, "tasks/cancel", 404}},
      {"completion is empty", "2025-11-25", false, nullptr, "completion/complete",
       Json{{"completion", {{"values", Json::array()}}}}, {}},
      {"prompts are an empty list", "2025-11-25", false, nullptr, "prompts/list", Json{{"prompts", Json::array()}},
       {}},
      {"resources are an empty list", "2025-11-25", false, nullptr, "resources/list",
       Json{{"resources", Json::array()}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh session for each case, so no case's version or negotiation can leak into the next.
    auto client = session(c.session_version, c.negotiated);
    // Params are always an empty object; only the session and the _meta vary.
    Reply reply = client->request(c.method, Json::object(), c.meta);
    if (c.refused) {
      const RpcError& error = reply.error();
      EXPECT_EQ(error.code, c.refused->code);
      EXPECT_EQ(error.message, c.refused->message);
      EXPECT_EQ(error.http_status, c.refused->http_status);
      // Only the unsupported-version refusal carries data, the requested and supported versions
      // checked further down; every other refusal here must have none.
      if (c.refused->code != kUnsupportedProtocolVersion) {
        EXPECT_FALSE(error.data.has_value());
      }
    } else if (c.result) {
      EXPECT_EQ(reply.result(), *c.result);
    } else {
      EXPECT_TRUE(reached_operation(reply.answer)) << reply.error().message;
    }
  }
}

// Requests that need no waiting are answered on the connection's task; what
// they get there must be, byte for byte and status for status, what the
// handler answers them with, under every version rule.
TEST_F(Dispatch, AnswersAtOnceAreTheHandlersAnswersWrittenAlike) {
  struct Case {
    const char* what;
    std::optional<std::string> session_version;
    bool negotiated;
    Json meta;
    std::string method;
    bool at_once;
  };
  const Json capabilities = Json::object();
  const std::optional<std::string> none;
  // Per these rows, ping and tools/list of a plain endpoint are answered at once under every
  // version rule, refusals included, while server/discover, tools/call and initialize are left to
  // the handler.
  const Case cases[] = {
      {"ping of an older session", "2025-06-18", false, nullptr, "ping", true},
      {"ping before any initialize", none, false, nullptr, "ping", true},
      {"ping of the newest era is unknown", "2026-07-28", false, nullptr, "ping", true},
      {"ping with a complete older _meta", "2025-06-18", true, meta_with("2025-06-18", capabilities), "ping", true},
      {"ping with an unsupported _meta version", "2025-11-25", false, meta_with("2024-11-05"), "ping", true},
      {"list of an older session", "2025-06-18", false, nullptr, "tools/list", true},
      {"list of a session without a version", none, false, nullptr, "tools/list", true},
      {"list of the newest session", "2026-07-28", false, nullptr, "tools/list", true},
      {"list with the newest _meta", "2025-11-25", false, meta_with("2026-07-28", capabilities), "tools/list", true},
      {"list of a negotiated session without _meta", "2026-07-28", true, nullptr, "tools/list", true},
      {"list with a _meta lacking capabilities", none, false, meta_with("2026-07-28"), "tools/list", true},
      {"discover waits for nothing but is left to the handler", none, false, meta_with("2026-07-28", capabilities),
       "server/discover", false},
      {"tool calls go to the handler", "2025-06-18", false, nullptr, "tools/call", false},
      {"initialize goes to the handler", none, false, nullptr, "initialize", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = session(c.session_version, c.negotiated);
    Reply reply = client->request(c.method, Json::object(), c.meta);
    Json params = Json::object();
    // Rebuilds the params the session sent, _meta included only when the case has one, so
    // answer_at_once reads the same request the handler saw.
    if (!c.meta.is_null()) params["_meta"] = c.meta;
    // Reusing reply.id makes the two written bodies comparable byte for byte, the id included.
    const ClientRequest request{reply.id, c.method, params};
    auto at_once = client->agent()->answer_at_once(request, params_meta(request.params), *client->session());
    ASSERT_EQ(at_once.has_value(), c.at_once);
    if (!at_once) continue;
    // Serializes the handler's answer as the connection would; the at-once answer must equal it in
    // body and in status.
    const WrittenAnswer handled = write_answer(reply.id, reply.answer);
    EXPECT_EQ(at_once->body, handled.body);
    EXPECT_EQ(at_once->http_status, handled.http_status);
  }

  // A list that can carry a pending batch is read for each request.
  const ClientRequest list{RequestId(std::int64_t{1}), "tools/list", Json::object()};
  // A description binding means the list can carry a pending batch, so answer_at_once must decline
  // it.
  auto bound = open_session(base_agent(DescriptionBinding{"agents", "bound", "handle"}));
  EXPECT_FALSE(bound->agent()->answer_at_once(list, nullptr, *bound->session()));
  // An agent-route session is declined too, while the plain endpoint, with neither, is answered at
  // once.
  auto agent_route = open_session(agent_route_template(*endpoint_));
  EXPECT_FALSE(agent_route->agent()->answer_at_once(list, nullptr, *agent_route->session()));
  auto plain = open_session(endpoint_);
  EXPECT_TRUE(plain->agent()->answer_at_once(list, nullptr, *plain->session()));
}

TEST_F(Dispatch, UnsupportedVersionNamesTheRequestedAndTheSupportedOnes) {
  // The session's own version is supported; only the _meta version is not, so the refusal comes
  // from _meta alone.
  auto client = session("2025-11-25");
  Reply reply = client->request("tools/list", Json::object(), meta_with("2024-11-05", Json::object()));
  ASSERT_TRUE(reply.error().data.has_value());
  EXPECT_EQ(compact(*reply.error().data),
            R"({"requested":"2024-11-05","supported":["2026-07-28","2025-11-25","2025-06-18"]})");
}

// A supported requested version is echoed; anything else, whether unsupported, with a trailing
// byte, a number or absent, falls back to one fixed supported version that is not the newest.
TEST_F(Dispatch, InitializeIsNeverRefusedAndNegotiates) {
  struct Case {
    Json requested;
    const char* answered;
  };
  const Case cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"},
      {"2024-11-05", "2025-11-25"}, {"2026-07-28 ", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
      {7, "2025-11-25"},            {nullptr, "2025-11-25"},
  };
  for (const Case& c : cases) {
    auto client = session(std::nullopt);
    Json params = Json{{"capabilities", Json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    // A null requested version leaves protocolVersion out of params entirely.
    if (!c.requested.is_null()) params["protocolVersion"] = c.requested;
    // A `_meta` that would refuse any other request changes nothing here.
    Reply reply = client->request("initialize", params, meta_with("1999-01-01"));
    EXPECT_EQ(reply.result()["protocolVersion"], c.answered) << c.requested.dump();
  }
}

// tools/call needs a string name and an object arguments when present; the resources methods need
// a string uri; each failure must be invalid params.
TEST_F(Dispatch, UnusableParamsOfToolsCallAndResourcesAreInvalidParams) {
  struct Case {
    std::string method;
    Json params;
  };
  const Case cases[] = {
      {"tools/call", Json::object()},
      {"tools/call", Json{{"name", 5}}},
      {"tools/call", Json{{"name", "stream"}, {"arguments", Json::array()}}},
      {"tools/call", Json{{"name", "stream"}, {"arguments", "x"}}},
      {"resources/read", Json::object()},
      {"resources/read", Json{{"uri", Json::object()}}},
      {"resources/subscribe", Json{{"uri", 1}}},
      {"resources/unsubscribe", Json::object()},
  };
  for (const Case& c : cases) {
    auto client = session("2025-11-25");
    Reply reply = client->request(c.method, c.params);
    EXPECT_EQ(reply.error().code, kInvalidParams) << c.method << " " << c.params.dump();
  }
  // Params that are not an object at all.
  auto client = session("2025-11-25");
  // An array as the whole params, not just bad members.
  Reply reply = client->request("tools/call", Json::array());
  EXPECT_EQ(reply.error().code, kInvalidParams);
}

// An older request gets no cache hints and, except for server/discover, no resultType; a newest
// request gets resultType "complete", and only the four list kinds also get ttlMs 0 and cacheScope
// "private".
TEST_F(Dispatch, ResultTypeAndCacheHintsFollowTheRequestVersion) {
  const Json capabilities = Json::object();
  struct Case {
    std::string method;
    // The members, besides the kind's own, that an older and a newest request find.
    bool result_type_for_older;
    bool cache_hints;
  };
  const Case cases[] = {
      {"tools/list", false, true},          {"prompts/list", false, true},
      {"resources/list", false, true},      {"resources/templates/list", false, true},
      {"completion/complete", false, false}, {"server/discover", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Older: a complete `_meta` of an older version (discover needs one).
    auto older = session("2025-11-25");
    // A complete older _meta is needed so that server/discover passes its own _meta check.
    Json old_result = older->request(c.method, Json::object(), meta_with("2025-11-25", capabilities)).result();
    EXPECT_EQ(old_result.contains("resultType"), c.result_type_for_older);
    EXPECT_FALSE(old_result.contains("ttlMs"));
    EXPECT_FALSE(old_result.contains("cacheScope"));

    auto newest = session("2025-11-25");
    // The same older session version, but the newest _meta alone moves the request to the newest
    // version.
    Json new_result = newest->request(c.method, Json::object(), meta_with("2026-07-28", capabilities)).result();
    EXPECT_EQ(new_result.value("resultType", ""), "complete");
    if (c.cache_hints) {
      // value with a default of -1 makes a missing ttlMs fail instead of passing by chance.
      EXPECT_EQ(new_result.value("ttlMs", -1), 0);
      EXPECT_EQ(new_result.value("cacheScope", ""), "private");
    } else {
      EXPECT_FALSE(new_result.contains("ttlMs"));
    }
  }
  // The newest version by the session alone, without `_meta`.
  auto by_session = session("2026-07-28");
  // The session's newest version adds resultType and cache hints with no _meta at all.
  Json listed = by_session->request("tools/list").result();
  EXPECT_EQ(listed.value("resultType", ""), "complete");
  EXPECT_EQ(listed.value("cacheScope", ""), "private");
  // An initialize result keeps whatever it carries; ping stays empty.
  EXPECT_EQ(session("2025-11-25")->request("ping").result(), Json::object());
}

// For resources/read, -32002 becomes -32602 whenever the first AnswerVersion flag is set, whatever
// the second; other codes pass through, and message and data are kept; 404 appears only for -32601
// with both flags set.
TEST(AnswerAdjustment, SubscriptionNotFoundBecomesInvalidParamsForTheNewestVersionOnly) {
  const Json data = Json{{"kept", true}};
  struct Case {
    AnswerVersion version;
    std::int64_t code_in;
    std::int64_t code_out;
    unsigned http_status;
  };
  const Case cases[] = {
      {{false, false}, -32002, -32002, 200}, {{true, false}, -32002, -32602, 200},
      {{true, true}, -32002, -32602, 200},   {{false, true}, -32002, -32002, 200},
      {{true, true}, -32603, -32603, 200},   {{true, true}, -32601, -32601, 404},
      {{true, false}, -32601, -32601, 200},
  };
  for (const Case& c : cases) {
    HandlerAnswer answer = Unexpected(rpc_error(c.code_in, "no subscription has an inbox at that address", data));
    HandlerAnswer adjusted = adjust_answer(std::move(answer), "resources/read", c.version);
    ASSERT_FALSE(adjusted.has_value());
    EXPECT_EQ(adjusted.error().code, c.code_out) << c.code_in;
    EXPECT_EQ(adjusted.error().message, "no subscription has an inbox at that address");
    EXPECT_EQ(adjusted.error().data, data);
    EXPECT_EQ(adjusted.error().http_status, c.http_status) << c.code_in;
  }
}

TEST(AnswerAdjustment, OnlyACompleteResultTypeOfTheKindsThatCarryOneIsDropped) {
  // Adds an unrelated member x next to resultType, so each case also checks that nothing else is
  // removed.
  auto with_type = [](std::string_view type) {
    ServerResult result = ServerResult::object();
    result["resultType"] = type;
    result["x"] = 1;
    return result;
  };
  struct Case {
    std::string method;
    std::string type;
    bool kept;
  };
  // A "complete" resultType is dropped for tools/call, resources/read and tools/list but kept for
  // server/discover, initialize and subscriptions/listen; input_required is kept even for
  // tools/call.
  const Case cases[] = {
      {"tools/call", "complete", false},       {"resources/read", "complete", false},
      {"tools/list", "complete", false},       {"tools/call", "input_required", true},
      {"server/discover", "complete", true},   {"initialize", "complete", true},
      {"subscriptions/listen", "complete", true},
  };
  for (const Case& c : cases) {
    HandlerAnswer adjusted = adjust_answer(with_type(c.type), c.method, AnswerVersion{false, false});
    ASSERT_TRUE(adjusted.has_value());
    EXPECT_EQ(adjusted->contains("resultType"), c.kept) << c.method << " " << c.type;
    EXPECT_EQ(adjusted->at("x"), 1);
  }
  // Hints a handler set stay as they are.
  ServerResult listed = with_type("complete");
  listed["ttlMs"] = 5;
  // A handler's ttlMs of 5 survives adjustment, while the absent cacheScope is still added as
  // "private" for this list kind with both flags set.
  HandlerAnswer adjusted = adjust_answer(listed, "resources/templates/list", AnswerVersion{true, true});
  EXPECT_EQ(adjusted->at("ttlMs"), 5);
  EXPECT_EQ(adjusted->at("cacheScope"), "private");
}

}  // namespace
}  // namespace tolvarine::testing
