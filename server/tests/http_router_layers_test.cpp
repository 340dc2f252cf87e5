// The router's layer hook with the layers' real shape: a check before the
// body (bearer-token style), a recorder after it (request-log style) and
// the agent-name check, which attaches the name for the handler.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/agent_name.h"
#include "http/header_field.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace tolvarine::testing {
namespace {

// Shared by the test and the after_body layer, which runs on the server's threads, so every access
// to bodies holds the mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> bodies;
};

TEST(RouterLayersTest, LayersRunInOrderAndMayAnswer) {
  auto recorded = std::make_shared<Recorded>();
  TestServer server([recorded](Router& router) {
    // Passes only when the first usable x-pass value is exactly "yes"; anything else, including no
    // header, answers 401 with that text and a www-authenticate value of "Bearer".
    router.add_layer(LayerStage::before_body, [](LayerRequest& request) -> std::optional<PlainTextAnswer> {
      if (first_usable_header(request.headers, "x-pass") == std::optional<std::string_view>("yes")) {
        return std::nullopt;
      }
      return PlainTextAnswer{401, "missing or unrecognized bearer token", "Bearer"};
    });
    // Copies each body the router read, refused or not, so the test can count what got past the
    // first check.
    router.add_layer(LayerStage::after_body, [recorded](LayerRequest& request) -> std::optional<PlainTextAnswer> {
      std::lock_guard lock(recorded->mutex);
      recorded->bodies.emplace_back(request.body);
      return std::nullopt;
    });
    // A refusal from require_agent_name is returned as the answer; otherwise the name is attached
    // for the whoami handler to echo back.
    router.add_layer(LayerStage::agent_route, [](LayerRequest& request) -> std::optional<PlainTextAnswer> {
      if (auto refusal = require_agent_name(request.agent_name)) return refusal;
      request.extensions.insert(AgentName{std::string(request.agent_name)});
      return std::nullopt;
    });
  });
  const auto port = server.port();
  const std::string whoami = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})";

  // Refused before the body: answered, and never recorded; even a body
  // over the limit meets the check first.
  RawConnection refused(port);
  // No x-pass header, so the before_body check refuses it.
  refused.send(post_bytes("/mcp", port, whoami));
  RawResponse unauthorized = refused.read_response();
  EXPECT_EQ(unauthorized.status, 401u);
  EXPECT_EQ(unauthorized.body, "missing or unrecognized bearer token");
  EXPECT_EQ(unauthorized.header("www-authenticate"), "Bearer");
  EXPECT_EQ(unauthorized.header("content-type"), "text/plain; charset=utf-8");
  RawConnection huge(port);
  // The body is never sent and its length is over the limit; the 401 shows the check ran before
  // any length check or body read.
  huge.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 9999999\r\n\r\n");
  EXPECT_EQ(huge.read_response().status, 401u);
  {
    std::lock_guard lock(recorded->mutex);
    // Neither refused request reached after_body.
    EXPECT_TRUE(recorded->bodies.empty());
  }

  struct Case {
    std::string target;
    unsigned status;
    std::string answer;
  };
  // Names run from 1 to 128 bytes: 128 'a's pass and 129 are refused. %09 decodes to a tab, a
  // control character, while %FF is not valid UTF-8 and gets its own message. Plain /mcp answers
  // "(none)".
  const Case cases[] = {
      {"/mcp", 200, "(none)"},
      {"/mcp/agent/alpha", 200, "alpha"},
      {"/mcp/agent/al%20ph%C3%A4", 200, "al phä"},
      {"/mcp/agent/" + std::string(128, 'a'), 200, std::string(128, 'a')},
      {"/mcp/agent/" + std::string(129, 'a'), 400, "an agent name is 1 to 128 bytes, without control characters"},
      {"/mcp/agent/a%09b", 400, "an agent name is 1 to 128 bytes, without control characters"},
      {"/mcp/agent/%FF", 400, "Invalid URL: the agent name is not percent-encoded UTF-8"},
  };
  // All cases share one kept-alive connection, so a 400 must leave it usable for the next request.
  RawConnection connection(port);
  for (const auto& c : cases) {
    connection.send(post_bytes(c.target, port, whoami, {{"x-pass", "yes"}}));
    RawResponse response = connection.read_response();
    EXPECT_EQ(response.status, c.status) << c.target;
    if (c.status == 200) {
      // whoami's answer is in result.structuredContent.text; a body that fails to parse compares
      // against an empty Json and fails.
      EXPECT_EQ(parse_json(response.body).value_or(Json())["result"]["structuredContent"]["text"], c.answer) << c.target;
    } else {
      EXPECT_EQ(response.body, c.answer) << c.target;
    }
  }
  // A GET of the agent route meets the check as well.
  connection.send(request_bytes("GET", "/mcp/agent/a%0Ab", port, {{"x-pass", "yes"}}));
  EXPECT_EQ(connection.read_response().status, 400u);
  std::lock_guard lock(recorded->mutex);
  // Every case plus the GET was recorded, including those answered 400, so after_body ran before
  // agent_route refused them.
  EXPECT_EQ(recorded->bodies.size(), std::size(cases) + 1);
  // The first request past the check is the first case's whoami body, recorded unchanged.
  EXPECT_EQ(recorded->bodies.front(), whoami);
}

}  // namespace
}  // namespace tolvarine::testing
