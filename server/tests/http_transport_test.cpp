// The transport and the router over a real loopback socket, driven with
// hand-made HTTP requests.
#include <gtest/gtest.h>

#include <string>

#include "api/json.h"
#include "http/agent_name.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace tolvarine::testing {
namespace {

// A complete initialize request with id 1. Tests that open sessions send it as is, and compare the
// protocolVersion echoed in the result against the one it carries.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";

// Builds a tools/call request. extra_params is spliced right after the closing quote of the tool
// name, so it must begin with a comma: call(4, "progress", R"(,"_meta":{"progressToken":"tok"})")
// yields params {"name":"progress","_meta":{"progressToken":"tok"}}. With the default empty
// string, params hold only the name.
std::string call(int id, const std::string& tool, const std::string& extra_params = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         "\"" + extra_params + "}}";
}

// Records a test failure, showing the raw body, when the body is not JSON. It then returns a
// default Json so that callers indexing into the result carry on checking instead of aborting the
// test.
Json body_json(const RawResponse& response) {
  auto parsed = parse_json(response.body);
  EXPECT_TRUE(parsed.has_value()) << response.body;
  return parsed ? *parsed : Json();
}

// Each test gets its own TestServer, so its session tables and journal start empty and no state
// leaks between tests.
class TransportTest : public ::testing::Test {
 protected:
  // Sends kInitialize to target on a throwaway connection and returns the mcp-session-id header.
  // It returns an empty string, after recording a failure, when the header is absent. The
  // connection closes when the helper returns, and later requests on other connections still find
  // the session.
  std::string open_session(const std::string& target = "/mcp") {
    RawConnection connection(server.port());
    connection.send(post_bytes(target, server.port(), kInitialize));
    RawResponse response = connection.read_response();
    EXPECT_EQ(response.status, 200u) << response.body;
    auto id = response.header("mcp-session-id");
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  // One request on a fresh connection, closed on return. Use it where nothing depends on ordering
  // with other requests on the same connection.
  RawResponse exchange(const std::string& bytes) {
    RawConnection connection(server.port());
    connection.send(bytes);
    return connection.read_response();
  }

  // Helpers reach it through port(). Tests also read its journal, to wait on handler events, and
  // its router, to inspect the session table directly.
  TestServer server;
};

TEST_F(TransportTest, RoutesAnswerTheirMethodsAndRefuseTheRest) {
  const auto port = server.port();
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
  };
  // Methods neither route accepts get 405. Paths other than /mcp and /mcp/agent/<one segment> get
  // 404, including trailing slashes, an empty or extra segment, and a prefix match like /mcpx. A
  // GET or DELETE with no session header reaches the transport and gets 400.
  const Case cases[] = {
      {"PUT", "/mcp", 405},          {"PATCH", "/mcp/agent/alpha", 405}, {"OPTIONS", "/mcp", 405},
      {"HEAD", "/mcp", 405},         {"GET", "/", 404},                  {"GET", "/mcp/", 404},
      {"GET", "/mcp/agent", 404},    {"GET", "/mcp/agent/", 404},        {"GET", "/mcp/agent/a/b", 404},
      {"POST", "/mcpx", 404},        {"GET", "/mcp", 400},               {"DELETE", "/mcp", 400},
      {"GET", "/mcp/agent/alpha", 400},
  };
  for (const auto& c : cases) {
    RawResponse response = exchange(request_bytes(c.method, c.target, port));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    // Every 405 must advertise the accepted methods in the Allow header, in exactly this order.
    if (c.status == 405) {
      EXPECT_EQ(response.header("allow"), "GET,POST,DELETE");
    }
  }
  // POST reaches the transport on both routes, a query string aside.
  for (const std::string target : {"/mcp", "/mcp?x=1", "/mcp/agent/alpha"}) {
    // Each of these initializes opens its own session. Only the status, content type and echoed
    // version are checked.
    RawResponse response = exchange(post_bytes(target, port, kInitialize));
    EXPECT_EQ(response.status, 200u) << target;
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(body_json(response)["result"]["protocolVersion"], "2025-11-25");
  }
}

TEST_F(TransportTest, HostCheck) {
  const auto port = server.port();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {{{"Host", "127.0.0.1:9"}}, 200},
      {{{"Host", "localhost"}}, 200},
      {{{"Host", "LocalHost:8080"}}, 200},
      {{{"Host", "[::1]:80"}}, 200},
      {{{"Host", "127.0.0.1"}}, 200},
      {{{"Host", "example.com"}}, 403},
      {{{"Host", "127.0.0.2:1"}}, 403},
      {{{"Host", "localhost.example.com"}}, 403},
      {{{"Host", ""}}, 400},
      {{{"Host", "[::1"}}, 400},
      {{{"Host", "localhost:http"}}, 400},
      {{{"Host", "localhost:1"}, {"Host", "localhost:1"}}, 400},
      // Origin is not checked.
      {{{"Host", "localhost"}, {"Origin", "http://evil.example"}}, 200},
  };
  for (const auto& c : cases) {
    RawResponse response = exchange(post_bytes("/mcp", port, ping, c.headers));
    // The failure message names only the first header's value, which is enough to tell the cases
    // apart.
    EXPECT_EQ(response.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.status == 403) {
      EXPECT_EQ(response.body, "Forbidden: Host header is not allowed");
    }
    if (c.status == 400) {
      EXPECT_EQ(response.body, "Bad Request: Invalid Host header");
    }
  }
}

TEST_F(TransportTest, BodyLimitIsExactly4MiB) {
  const auto port = server.port();
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  // 4194304 is 4 × 1024 × 1024 bytes.
  const std::size_t limit = 4194304;
  // The pad fills exactly what head and tail leave, so the body is exactly limit bytes and is
  // still a valid ping.
  std::string body = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), limit);

  RawResponse accepted = exchange(post_bytes("/mcp", port, body));
  EXPECT_EQ(accepted.status, 200u);

  // One more 'x' inside the pad string keeps the JSON valid but makes the body limit + 1 bytes. A
  // 413 can then only come from the size.
  body.insert(head.size(), "x");
  RawResponse refused = exchange(post_bytes("/mcp", port, body));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "Payload Too Large");

  // A chunked body is held to the same limit.
  RawConnection connection(port);
  std::string chunked = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  // The whole oversized body goes as one chunk. Its size line is hex: 4194305 bytes is written as
  // 400001. The zero-size chunk then ends the body.
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  connection.send(chunked + size + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(connection.read_response().status, 413u);
}

TEST_F(TransportTest, RefusesWhatIsNotOneJsonRpcMessage) {
  const auto port = server.port();
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    int code;
  };
  // The wrong content type still gets a JSON-RPC error, -32600, alongside status 415. Unparseable
  // input gets -32700, and so does 200-deep nesting. A batch array, a missing jsonrpc, a
  // fractional id or a missing method each get -32600. The last case shows the media type matches
  // case-insensitively and ignores parameters. A code of 0 marks a case with no error to check.
  const Case cases[] = {
      {"text/plain", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 415, -32600},
      {"application/json", "{", 400, -32700},
      {"application/json", std::string(200, '[') + std::string(200, ']'), 400, -32700},
      {"application/json", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, -32600},
      {"application/json", R"({"id":1,"method":"ping"})", 400, -32600},
      {"application/json", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400, -32600},
      {"application/json", R"({"jsonrpc":"2.0","id":1})", 400, -32600},
      {"Application/JSON; charset=utf-8", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, 0},
  };
  for (const auto& c : cases) {
    RawResponse response =
        exchange(request_bytes("POST", "/mcp", port, {{"Content-Type", c.content_type}}, c.body));
    EXPECT_EQ(response.status, c.status) << c.body;
    if (c.code != 0) {
      EXPECT_EQ(body_json(response)["error"]["code"], c.code) << c.body;
    }
  }
}

TEST_F(TransportTest, SessionsAreOpenedByInitializeAndClosedByDelete) {
  const auto port = server.port();
  std::string id = open_session();
  // Session ids are expected to be 32 lowercase hex characters.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The remaining requests all share one keep-alive connection. This also shows that a 404 answer
  // leaves the connection usable.
  RawConnection connection(port);
  const std::string list = R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})";
  connection.send(post_bytes("/mcp", port, list, {{"mcp-session-id", id}}));
  RawResponse listed = connection.read_response();
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(body_json(listed)["id"], "two");

  // A session of one route is unknown on the other, both ways.
  std::string agent_id = open_session("/mcp/agent/alpha");
  connection.send(post_bytes("/mcp/agent/alpha", port, list, {{"mcp-session-id", id}}));
  EXPECT_EQ(connection.read_response().status, 404u);
  connection.send(post_bytes("/mcp", port, list, {{"mcp-session-id", agent_id}}));
  EXPECT_EQ(connection.read_response().status, 404u);

  connection.send(request_bytes("DELETE", "/mcp", port, {{"mcp-session-id", id}}));
  EXPECT_EQ(connection.read_response().status, 200u);
  // Waiting for the handler's teardown entry in the journal keeps the following 404 checks from
  // racing the session's removal.
  EXPECT_TRUE(server.journal().wait_for("handler destroyed"));
  connection.send(post_bytes("/mcp", port, list, {{"mcp-session-id", id}}));
  RawResponse gone = connection.read_response();
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(body_json(gone)["error"]["message"], "Session not found");
  // A second DELETE, or a GET stream for the deleted id, is also 404.
  connection.send(request_bytes("DELETE", "/mcp", port, {{"mcp-session-id", id}}));
  EXPECT_EQ(connection.read_response().status, 404u);
  connection.send(request_bytes("GET", "/mcp", port, {{"mcp-session-id", id}}));
  EXPECT_EQ(connection.read_response().status, 404u);

  // initialize names no session.
  connection.send(post_bytes("/mcp/agent/alpha", port, kInitialize, {{"mcp-session-id", agent_id}}));
  EXPECT_EQ(connection.read_response().status, 400u);
}

// An initialize that did not reach its client as a success leaves no
// session behind: sessions never expire, so it would stay for good.
TEST_F(TransportTest, SessionsOfInitializesThatDidNotSucceedAreRemoved) {
  const auto port = server.port();
  // A live reference to the transport's session table. Its size is read only after the journal
  // shows the handler was destroyed.
  auto& sessions = server.router().mcp_transport().sessions();
  // Builds an initialize with a chosen protocol version. meta is spliced after clientInfo and must
  // start with a comma. By the expectations below, the version "refuse" gets an error answer and
  // "wait" leaves the handler blocked.
  auto initialize = [](const std::string& version, const std::string& meta) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
           R"(","capabilities":{},"clientInfo":{"name":"raw","version":"1"})" + meta + "}}";
  };
  const std::string progress = R"(,"_meta":{"progressToken":"p"})";

  // An error answered as JSON.
  RawResponse refused = exchange(post_bytes("/mcp", port, initialize("refuse", "")));
  EXPECT_EQ(body_json(refused)["error"]["message"], "refused");
  EXPECT_FALSE(refused.header("mcp-session-id"));
  // The counts passed to wait_for_count are cumulative: 1, 2 and 3 mark the end of each failed
  // case in turn.
  ASSERT_TRUE(server.journal().wait_for_count("handler destroyed", 1));
  EXPECT_EQ(sessions.size(), 0u);

  // An error at the end of an event stream, whose head named the session.
  {
    RawConnection connection(port);
    connection.send(post_bytes("/mcp", port, initialize("refuse", progress)));
    // With a progress token, the head, session id included, is sent before the outcome is known.
    // The session must therefore still be removed when the stream ends in an error.
    RawResponse head = connection.read_head();
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_TRUE(head.header("mcp-session-id"));
    // The first event is the progress notification; the second carries the error.
    EXPECT_TRUE(connection.next_event());
    auto answer = connection.next_event();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(*answer)["error"]["message"], "refused");
  }
  ASSERT_TRUE(server.journal().wait_for_count("handler destroyed", 2));
  EXPECT_EQ(sessions.size(), 0u);

  // A client that left before the answer.
  {
    RawConnection connection(port);
    // The block's end closes the socket while initialize is still blocked. Size 1 shows the
    // session exists before any answer.
    connection.send(post_bytes("/mcp", port, initialize("wait", "")));
    ASSERT_TRUE(server.journal().wait_for("initialize waiting"));
    EXPECT_EQ(sessions.size(), 1u);
  }
  ASSERT_TRUE(server.journal().wait_for_count("handler destroyed", 3));
  EXPECT_EQ(sessions.size(), 0u);

  // A success in either form stays.
  open_session();
  RawConnection connection(port);
  connection.send(post_bytes("/mcp", port, initialize("2025-11-25", progress)));
  EXPECT_TRUE(connection.read_head().header("mcp-session-id"));
  EXPECT_TRUE(connection.next_event());
  EXPECT_TRUE(connection.next_event());
  // nullopt here means the stream ended after the answer event.
  EXPECT_EQ(connection.next_event(), std::nullopt);
  EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(TransportTest, TransportErrorsEchoTheRequestId) {
  const auto port = server.port();
  const std::string id = open_session();
  RawResponse unknown =
      exchange(post_bytes("/mcp", port, R"({"jsonrpc":"2.0","id":"q","method":"ping"})", {{"mcp-session-id", "x"}}));
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"jsonrpc":"2.0","id":"q","error":{"code":-32001,"message":"Session not found"}})");
  // Initialize on an existing session is refused with 400, and the numeric id 1 is echoed.
  RawResponse again = exchange(post_bytes("/mcp", port, kInitialize, {{"mcp-session-id", id}}));
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(body_json(again)["id"], 1);
  // A notification has no id to echo.
  RawResponse notification = exchange(post_bytes(
      "/mcp", port, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"mcp-session-id", "x"}}));
  EXPECT_EQ(notification.status, 404u);
  // The error for a notification carries a JSON null id.
  EXPECT_EQ(body_json(notification)["id"], nullptr);
}

// HTTP/1.0 has no chunking: the event stream ends with the connection.
TEST_F(TransportTest, EventStreamsToHttp10AreDelimitedByTheClose) {
  const auto port = server.port();
  std::string bytes = post_bytes("/mcp", port, call(4, "progress", R"(,"_meta":{"progressToken":"tok"})"),
                                 {{"Connection", "keep-alive"}});
  // Rewrites only the request line's version. The client asks for keep-alive, yet the answer must
  // say close, since neither length nor chunking can frame the stream.
  bytes.replace(bytes.find("HTTP/1.1"), 8, "HTTP/1.0");
  RawConnection connection(port);
  connection.send(bytes);
  RawResponse head = connection.read_head();
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_FALSE(head.header("transfer-encoding"));
  EXPECT_FALSE(head.header("content-length"));
  EXPECT_EQ(head.header("connection"), "close");
  const std::string rest = connection.read_until_close();
  // rfind with position 0 is a starts-with check. The stream opens with the progress event, then
  // the answer follows after a blank line, and the last event ends with its blank line.
  EXPECT_EQ(rest.rfind("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"", 0), 0u) << rest;
  EXPECT_NE(rest.find("\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\""), std::string::npos) << rest;
  EXPECT_EQ(rest.substr(rest.size() - 2), "\n\n");
}

TEST_F(TransportTest, RequestsWithoutSessionRunInTransientSessions) {
  const auto port = server.port();
  // A request with no session header gets a transient session. No session id comes back, and the
  // answer is plain JSON with the negative id echoed.
  RawResponse ping = exchange(post_bytes("/mcp", port, R"({"jsonrpc":"2.0","id":-3,"method":"ping"})"));
  EXPECT_EQ(ping.status, 200u);
  EXPECT_FALSE(ping.header("mcp-session-id"));
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":-3,"result":{}})");

  // The newest protocol's errors carry their own HTTP status.
  const std::string modern_meta =
      R"("params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  RawResponse unknown =
      exchange(post_bytes("/mcp", port, R"({"jsonrpc":"2.0","id":4,"method":"nope",)" + modern_meta));
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"nope"}})");
  RawResponse legacy = exchange(post_bytes("/mcp", port, R"({"jsonrpc":"2.0","id":4,"method":"nope"})"));
  // Without that _meta, the same unknown method keeps status 200 and carries the error only in the
  // body.
  EXPECT_EQ(legacy.status, 200u);
}

TEST_F(TransportTest, NotificationsAndResponsesGet202) {
  const auto port = server.port();
  std::string id = open_session();
  RawConnection connection(port);
  connection.send(post_bytes("/mcp", port, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                             {{"mcp-session-id", id}}));
  RawResponse initialized = connection.read_response();
  // Notifications are acknowledged with 202 and an empty body. The journal entry shows the handler
  // saw it for this session.
  EXPECT_EQ(initialized.status, 202u);
  EXPECT_EQ(initialized.body, "");
  EXPECT_TRUE(server.journal().contains("initialized " + id));

  connection.send(post_bytes("/mcp", port, R"({"jsonrpc":"2.0","id":5,"result":{}})", {{"mcp-session-id", id}}));
  // A JSON-RPC response from the client is acknowledged the same way.
  EXPECT_EQ(connection.read_response().status, 202u);
  connection.send(post_bytes("/mcp", port, R"({"jsonrpc":"2.0","method":"notifications/whatever"})",
                             {{"mcp-session-id", "unknown"}}));
  // The session lookup comes before the 202, so an unknown session is still 404 for a
  // notification.
  EXPECT_EQ(connection.read_response().status, 404u);
}

TEST_F(TransportTest, AnswersWithJsonUnlessANotificationMustGoFirst) {
  const auto port = server.port();
  std::string id = open_session();
  RawConnection connection(port);

  connection.send(post_bytes("/mcp", port, call(2, "echo", R"(,"arguments":{"a":[1,"x"]})"),
                             {{"mcp-session-id", id}}));
  RawResponse echoed = connection.read_response();
  EXPECT_EQ(echoed.status, 200u);
  EXPECT_EQ(echoed.header("content-type"), "application/json");
  // The echo tool returns its arguments unchanged as structuredContent.
  EXPECT_EQ(body_json(echoed)["result"]["structuredContent"], Json::parse(R"({"a":[1,"x"]})"));

  // Without a progress token nothing goes first.
  connection.send(post_bytes("/mcp", port, call(3, "progress"), {{"mcp-session-id", id}}));
  EXPECT_EQ(connection.read_response().header("content-type"), "application/json");

  connection.send(post_bytes("/mcp", port, call(4, "progress", R"(,"_meta":{"progressToken":"tok"})"),
                             {{"mcp-session-id", id}}));
  // With a progress token, the answer switches to an event stream. Over HTTP/1.1 it is framed by
  // chunking.
  RawResponse head = connection.read_head();
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  // The progress notification arrives first, with progress 0.0, ahead of the result.
  EXPECT_EQ(connection.next_event(),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok",)"
            R"("progress":0.0,"message":"window open"}})");
  auto answer = connection.next_event();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(*answer)["id"], 4);
  // nullopt marks the end of the chunked stream. Unlike the HTTP/1.0 case, the socket stays open.
  EXPECT_EQ(connection.next_event(), std::nullopt);

  // The connection carries on after the stream.
  connection.send(post_bytes("/mcp", port, R"({"jsonrpc":"2.0","id":5,"method":"ping"})", {{"mcp-session-id", id}}));
  EXPECT_EQ(connection.read_response().status, 200u);
}

TEST_F(TransportTest, CancelledNotificationCancelsItsRequest) {
  const auto port = server.port();
  std::string id = open_session();
  RawConnection waiting(port);
  waiting.send(post_bytes("/mcp", port, call(7, "wait"), {{"mcp-session-id", id}}));
  // Waiting for the journal entry makes sure request 7 is running before any cancellation is sent.
  ASSERT_TRUE(server.journal().wait_for("waiting 7"));

  RawConnection other(port);
  // Another id, or another session, cancels nothing.
  other.send(post_bytes("/mcp", port,
                        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8}})",
                        {{"mcp-session-id", id}}));
  EXPECT_EQ(other.read_response().status, 202u);
  // Only the request id differs from the next notification, so a mismatched id alone must not
  // cancel.
  EXPECT_FALSE(server.journal().contains("cancelled 7"));
  other.send(post_bytes("/mcp", port,
                        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})",
                        {{"mcp-session-id", id}}));
  EXPECT_EQ(other.read_response().status, 202u);
  EXPECT_TRUE(server.journal().wait_for("cancelled 7"));

  RawResponse answer = waiting.read_response();
  EXPECT_EQ(answer.status, 200u);
  // A cancelled tool call is still answered, with 200 and a result flagged isError, not a JSON-RPC
  // error.
  EXPECT_EQ(body_json(answer)["result"]["isError"], true);
}

TEST_F(TransportTest, ACancellationReadBeforeItsRequestCancelsIt) {
  const auto port = server.port();
  const Headers session{{"mcp-session-id", open_session()}};
  // On two connections nothing orders the two; here the cancellation wins.
  RawConnection canceller(port);
  canceller.send(post_bytes("/mcp", port,
                            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":11}})",
                            session));
  // Reading the 202 before sending request 11 fixes the order: the cancellation is processed
  // first.
  EXPECT_EQ(canceller.read_response().status, 202u);

  RawConnection waiting(port);
  waiting.send(post_bytes("/mcp", port, call(11, "wait"), session));
  RawResponse answer = waiting.read_response();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(body_json(answer)["result"]["isError"], true);
  // The answer has already arrived, so the journal entry can be checked without waiting.
  EXPECT_TRUE(server.journal().contains("cancelled 11"));
}

TEST_F(TransportTest, ReadsRequestsHoweverTheirBytesArrive) {
  const auto port = server.port();
  const Headers session{{"mcp-session-id", open_session()}};
  RawConnection connection(port);

  // Two requests in one write are answered one after the other.
  connection.send(post_bytes("/mcp", port, call(2, "echo"), session) +
                  post_bytes("/mcp", port, call(3, "echo"), session));
  EXPECT_EQ(body_json(connection.read_response())["id"], 2);
  EXPECT_EQ(body_json(connection.read_response())["id"], 3);

  // A body the client sends in pieces, once told to go on.
  Headers expecting = session;
  expecting.emplace_back("Content-Type", "application/json");
  expecting.emplace_back("Expect", "100-continue");
  const std::string bytes = request_bytes("POST", "/mcp", port, expecting, call(4, "echo"));
  // The offset just past the blank line that ends the headers.
  const std::size_t body_start = bytes.find("\r\n\r\n") + 4;
  connection.send(bytes.substr(0, body_start));
  // The server answers the Expect header with an interim 100 head before the body is sent.
  EXPECT_EQ(connection.read_head().status, 100u);
  // The body arrives in two writes, split after 7 bytes, so the server must assemble a partial
  // body.
  connection.send(bytes.substr(body_start, 7));
  connection.send(bytes.substr(body_start + 7));
  EXPECT_EQ(body_json(connection.read_response())["id"], 4);

  // A request sent while the one before it still runs waits its turn.
  connection.send(post_bytes("/mcp", port, call(5, "wait"), session));
  ASSERT_TRUE(server.journal().wait_for("waiting 5"));
  // Request 6 is queued behind the blocked request 5 on the same connection. Cancelling 5 from
  // another connection releases it, and then 6 is answered.
  connection.send(post_bytes("/mcp", port, call(6, "echo"), session));
  RawConnection other(port);
  other.send(post_bytes("/mcp", port,
                        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})", session));
  EXPECT_EQ(other.read_response().status, 202u);
  EXPECT_EQ(body_json(connection.read_response())["id"], 5);
  EXPECT_EQ(body_json(connection.read_response())["id"], 6);
}

TEST_F(TransportTest, ClosingTheConnectionCancelsItsRequest) {
  const auto port = server.port();
  std::string id = open_session();
  {
    RawConnection waiting(port);
    waiting.send(post_bytes("/mcp", port, call(8, "wait"), {{"mcp-session-id", id}}));
    // Leaving this block closes the socket while request 8 still waits. The journal must then show
    // it cancelled.
    ASSERT_TRUE(server.journal().wait_for("waiting 8"));
  }
  EXPECT_TRUE(server.journal().wait_for("cancelled 8"));

  // So does a transient request's connection, and the session's end.
  {
    RawConnection waiting(port);
    // No session header here, so request 9 runs in a transient session, tied only to its
    // connection.
    waiting.send(post_bytes("/mcp", port, call(9, "wait")));
    ASSERT_TRUE(server.journal().wait_for("waiting 9"));
  }
  EXPECT_TRUE(server.journal().wait_for("cancelled 9"));

  RawConnection waiting(port);
  waiting.send(post_bytes("/mcp", port, call(10, "wait"), {{"mcp-session-id", id}}));
  ASSERT_TRUE(server.journal().wait_for("waiting 10"));
  RawConnection other(port);
  // Deleting the session cancels request 10, which is still running on another connection. That
  // connection still gets its 200 answer.
  other.send(request_bytes("DELETE", "/mcp", port, {{"mcp-session-id", id}}));
  EXPECT_EQ(other.read_response().status, 200u);
  EXPECT_TRUE(server.journal().wait_for("cancelled 10"));
  EXPECT_EQ(waiting.read_response().status, 200u);
}

TEST_F(TransportTest, StandaloneStreamCarriesPushedNotifications) {
  const auto port = server.port();
  std::string id = open_session();

  // Held while no stream is open, then delivered when one opens.
  RawConnection caller(port);
  // No stream is open yet. The push still reports "pushed", and its notification is held for
  // later.
  caller.send(post_bytes("/mcp", port, call(2, "push", R"(,"arguments":{"uri":"test://early"})"),
                         {{"mcp-session-id", id}}));
  EXPECT_EQ(body_json(caller.read_response())["result"]["structuredContent"]["text"], "pushed");

  RawConnection stream(port);
  stream.send(request_bytes("GET", "/mcp", port, {{"mcp-session-id", id}, {"Accept", "text/event-stream"}}));
  RawResponse head = stream.read_head();
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  // The held notification is the first event on the newly opened stream.
  EXPECT_EQ(stream.next_event(),
            R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"test://early"}})");

  caller.send(post_bytes("/mcp", port, call(3, "push", R"(,"arguments":{"uri":"test://late"})"),
                         {{"mcp-session-id", id}}));
  EXPECT_EQ(body_json(caller.read_response())["result"]["structuredContent"]["text"], "pushed");
  // Once a stream is open, a later push goes straight onto it.
  EXPECT_EQ(stream.next_event(),
            R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"test://late"}})");

  // One stream at a time.
  RawConnection second(port);
  second.send(request_bytes("GET", "/mcp", port, {{"mcp-session-id", id}}));
  // A second standalone stream for the same session is refused with 409 while the first is open.
  EXPECT_EQ(second.read_response().status, 409u);

  // Closing the session ends the stream; the handler is gone, and a
  // transient session has no stream to push to.
  caller.send(request_bytes("DELETE", "/mcp", port, {{"mcp-session-id", id}}));
  EXPECT_EQ(caller.read_response().status, 200u);
  // nullopt shows the DELETE ended the open stream.
  EXPECT_EQ(stream.next_event(), std::nullopt);
  EXPECT_TRUE(server.journal().wait_for("handler destroyed"));
  // Without a session header the push runs in a transient session, and the tool reports "not
  // pushed".
  caller.send(post_bytes("/mcp", port, call(4, "push")));
  EXPECT_EQ(body_json(caller.read_response())["result"]["structuredContent"]["text"], "not pushed");
}

}  // namespace
}  // namespace tolvarine::testing
