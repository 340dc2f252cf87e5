// Hostile tool calls on the whole server path (start-up, router, request
// log, transport, session Agent, queue) over a real loopback socket: the
// nesting bound holds to the level, bodies as large as the limit allows get
// their answers, the connection loop survives all of it, and not a row of
// the database changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "api/json.h"
#include "http/server.h"
#include "run_server.h"
#include "support/agent_fixture.h"
#include "support/database_dump.h"
#include "support/raw_http.h"

namespace tolvarine::testing {
namespace {

// Bodies of exactly 4 MiB (4 × 1024 × 1024 bytes) are expected to get answers, and one byte more a
// 413, so the cases below are sized against this value as the server's body limit.
constexpr std::size_t kBodyLimit = 4194304;

// The process's start-up sequence and serve loop, in this process, on a
// runtime of its own, with a request log.
class RealServer {
 public:
  // Port 0 lets the system pick a free loopback port, and the announced listening line goes to an
  // unnamed temporary file instead of standard output.
  explicit RealServer(const ScratchDir& dir) : announce_(std::tmpfile()) {
    auto started = start_server(runtime_, {"--listen", "127.0.0.1:0", "--db", dir.file("queue.db"), "--request-log",
                                           dir.file("requests.log")},
                                announce_);
    // On failure started_ stays empty and port_ stays 0, which SetUp's check on the port turns
    // into a test failure.
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    started_.emplace(std::move(*started));
    // The port is read back from the bound listener because only port 0 was asked for.
    port_ = started_->listener.local_endpoint().port();
    // The serve loop and the close posted by the destructor both run on this strand, so the
    // listener is never used from two threads at once.
    strand_ = new_strand(runtime_.executor());
    // The promise is shared with the completion handler and set however the loop ends, since the
    // exception_ptr is ignored; the destructor waits on its future.
    auto done = std::make_shared<std::promise<void>>();
    serving_ = done->get_future();
    asio::co_spawn(
        strand_,
        [](StartedServer& server) -> asio::awaitable<void> {
          co_await serve_http(server.listener, server.router);
        }(*started_),
        [done](std::exception_ptr) { done->set_value(); });
  }
  ~RealServer() {
    if (started_) {
      // The listener is closed on the strand rather than here, and only then is the loop's end
      // awaited, so started_ is not destroyed under a running serve_http.
      asio::post(strand_, [this] {
        boost::system::error_code ignored;
        started_->listener.close(ignored);
      });
      serving_.wait();
    }
    std::fclose(announce_);
  }
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // Declared first, so it is destroyed last, after the listener and strand that use its executor.
  Runtime runtime_{4};
  std::FILE* announce_;
  std::optional<StartedServer> started_;
  asio::any_io_executor strand_;
  std::future<void> serving_;
  std::uint16_t port_ = 0;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";

// A tools/call body: `params_tail` follows the name inside "params".
std::string call_body(const std::string& tool, const std::string& params_tail) {
  // No escaping is done. For example, call_body("t", ",\"x\":1") gives
  // {"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"t","x":1}}.
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool + "\"" + params_tail + "}}";
}

// `levels` objects, one inside the other.
std::string nested_objects(std::size_t levels) {
  // Expects levels of at least 1. For levels 3 the loop adds {"d": twice, then {} and two closing
  // braces: {"d":{"d":{}}}.
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += R"({"d":)";
  text += "{}";
  text.append(levels - 1, '}');
  return text;
}

// A string member filling the body of `body_of` up to exactly `size` bytes.
template <class BodyOf>
std::string padded_to(std::size_t size, BodyOf body_of) {
  // The pad is the body size minus the text around it, so the result is exactly `size` bytes if
  // the pad appears once, unescaped. For example, 100 bytes of overhead and a size of 4194304 give
  // a pad of 4194204 x's.
  const std::size_t overhead = body_of(std::string()).size();
  return body_of(std::string(size - overhead, 'x'));
}

// Each test gets a new directory and server; dir_ comes before server_, so the directory exists
// when the server opens its database and outlives it.
class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0);
    // The session is made over its own connection; every later post opens a fresh connection and
    // carries the session only through the mcp-session-id header.
    RawConnection connection(server_.port());
    connection.send(post_bytes("/mcp", server_.port(), kInitialize));
    RawResponse response = connection.read_response();
    ASSERT_EQ(response.status, 200u) << response.body;
    session_ = response.header("mcp-session-id").value_or("");
    ASSERT_FALSE(session_.empty());
  }

  RawResponse post(const std::string& body) {
    RawConnection connection(server_.port());
    connection.send(post_bytes("/mcp", server_.port(), body, {{"mcp-session-id", session_}}));
    return connection.read_response();
  }

  // The answer's JSON-RPC message.
  static Json message(const RawResponse& response) {
    // On a parse failure the expectation fails, and a default Json is returned so later indexing
    // still runs.
    auto parsed = parse_json(response.body);
    EXPECT_TRUE(parsed.has_value()) << response.body.substr(0, 300);
    return parsed.value_or(Json());
  }

  // The same file name RealServer passes as --db.
  std::string database() const { return dir_.file("queue.db"); }

  ScratchDir dir_;
  RealServer server_{dir_};
  std::string session_;
};

TEST_F(HostileInput, DeepAndHugeToolCallsGetTheirAnswersAndChangeNothing) {
  const std::string before = dump_database(database());
  // The "agents" stream already exists after start-up, so the later dump comparison covers a
  // non-empty database.
  ASSERT_NE(before.find("'agents'"), std::string::npos) << before;

  // A body, "params" and `_meta` are three of the 128 levels.
  const std::string refused_publish = R"(,"arguments":{"stream":"agents","payload":1})";
  {
    SCOPED_TRACE("`_meta` nested to the bound");
    // Body, params and 126 nested objects make exactly 128 levels. Parsing succeeds, and the
    // publish is refused for the missing idempotency_key, so nothing is written.
    RawResponse response = post(call_body("publish", refused_publish + R"(,"_meta":)" + nested_objects(126)));
    ASSERT_EQ(response.status, 200u) << response.body.substr(0, 300);
    Json result = message(response)["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["structuredContent"],
              (Json{{"code", "invalid_arguments"}, {"message", "invalid arguments: missing field `idempotency_key`"}}));
  }
  struct TooDeep {
    const char* what;
    std::string body;
  };
  // The payload case counts body, params, arguments and 126 objects, 129 levels. The bracket case
  // is far past the bound yet within the size limit.
  const TooDeep too_deep[] = {
      {"`_meta` one level past the bound", call_body("publish", refused_publish + R"(,"_meta":)" + nested_objects(127))},
      {"a payload one level past the bound",
       call_body("publish", R"(,"arguments":{"stream":"agents","idempotency_key":"k","payload":)" +
                                nested_objects(126) + "}")},
      {"a body of brackets as large as the limit", std::string(kBodyLimit, '[')},
  };
  for (const TooDeep& c : too_deep) {
    SCOPED_TRACE(c.what);
    RawResponse response = post(c.body);
    EXPECT_EQ(response.status, 400u);
    // Too-deep input is treated as unparsable: HTTP 400 with JSON-RPC code -32700.
    EXPECT_EQ(message(response)["error"]["code"], -32700);
  }

  struct Huge {
    const char* what;
    std::string body;
    std::string code;  // the tool error's code, or "" for a JSON-RPC error
  };
  const Huge huge[] = {
      {"a payload as large as the body limit",
       padded_to(kBodyLimit,
                 [](const std::string& pad) {
                   return call_body("publish",
                                    R"(,"arguments":{"stream":"agents","idempotency_key":"k","payload":")" + pad +
                                        "\"}");
                 }),
       "message_too_large"},
      {"a string of control characters where a number belongs, echoed by the refusal",
       padded_to(kBodyLimit,
                 [](const std::string& pad) {
                   std::string controls;
                   // Each six-byte escape decodes to one control character, and any remainder is
                   // filled with spaces. A 20-byte pad gives three escapes (18 bytes) and two
                   // spaces.
                   for (std::size_t i = 0; i + 6 <= pad.size(); i += 6) controls += "\\u0001";
                   controls.append(pad.size() % 6, ' ');
                   return call_body("stream", R"(,"arguments":{"action":"list","limit":")" + controls + "\"}");
                 }),
       "invalid_arguments"},
      {"a tool name as large as the body limit",
       padded_to(kBodyLimit, [](const std::string& pad) { return call_body(pad, ""); }), ""},
  };
  for (const Huge& c : huge) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.body.size(), kBodyLimit);
    RawResponse response = post(c.body);
    // Refusals of these bodies still come back as 200 with the error inside the JSON-RPC message.
    ASSERT_EQ(response.status, 200u) << response.body.substr(0, 300);
    Json answer = message(response);
    if (c.code.empty()) {
      EXPECT_EQ(answer["error"]["code"], -32602);
    } else {
      EXPECT_EQ(answer["result"]["isError"], true);
      EXPECT_EQ(answer["result"]["structuredContent"]["code"], c.code);
    }
  }
  {
    SCOPED_TRACE("one byte past the body limit");
    // The 413 body is plain text, so it is compared directly and not parsed with message().
    RawResponse response = post(std::string(kBodyLimit + 1, ' '));
    EXPECT_EQ(response.status, 413u);
    EXPECT_EQ(response.body, "Payload Too Large");
  }

  EXPECT_EQ(dump_database(database()), before);
  // And the server still serves.
  RawResponse published = post(call_body("publish", R"(,"arguments":{"stream":"agents","idempotency_key":"k","payload":1})"));
  ASSERT_EQ(published.status, 200u);
  EXPECT_EQ(message(published)["result"]["structuredContent"]["status"], "published");
}

}  // namespace
}  // namespace tolvarine::testing
