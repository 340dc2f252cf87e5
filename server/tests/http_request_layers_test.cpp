// The bearer-token check, the request log and the agent-name check as the
// router runs them, over a real loopback socket with the test handler on
// both routes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "http/request_layers.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace tolvarine::testing {
namespace {

// 36 bytes, above the 32-byte minimum that enrolment requires.
const std::string kToken = "0123456789abcdefghijklmnopqrstuvwxyz";
// The body of every 400 answer from the agent-name check.
const std::string kBadName = "an agent name is 1 to 128 bytes, without control characters";

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";
// The tests expect whoami's structured text to be the agent name decoded from the request's own
// path, and "(none)" on the shared route.
const std::string kWhoami = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})";

// Creates a unique directory under the gtest temporary directory and removes it with everything in
// it. path() only builds a name inside it and creates no file.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = ::testing::TempDir() + "tolvarine-layers-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDirectory() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Json body_json(const RawResponse& response) {
  auto parsed = parse_json(response.body);
  EXPECT_TRUE(parsed.has_value()) << response.body;
  // A body that is not JSON fails the test, and a default Json is returned so that the caller can
  // go on.
  return parsed ? *parsed : Json();
}

std::string tool_text(const RawResponse& response) {
  const Json text = body_json(response)["result"]["structuredContent"]["text"];
  // "(no text)" tells a missing or non-string field apart from any name the handler sends.
  return text.is_string() ? text.get<std::string>() : "(no text)";
}

struct Configuration {
  bool log = false;
  bool tokens = false;
};

class RequestLayersTest : public ::testing::Test {
 protected:
  // A server with the layers that `configuration` turns on.
  void start(Configuration configuration) {
    // A layer that its flag leaves off is passed to build_layered_router as a null pointer.
    std::shared_ptr<RequestLog> log;
    if (configuration.log) {
      auto opened = open_request_log(log_path_);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      log = std::move(*opened);
    }
    std::shared_ptr<const BearerTokens> tokens;
    if (configuration.tokens) {
      auto enrolled = enrol_bearer_tokens("tokens", "alice\t" + kToken + "\n");
      ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
      tokens = std::make_shared<const BearerTokens>(std::move(*enrolled));
    }
    // The builder lambda holds its own shared_ptr copies, so the log and tokens live as long as
    // the builder does.
    server_ = std::make_unique<TestServer>(TestServer::RouterBuilder(
        [log, tokens](const TransportSettings& settings, HandlerFactory mcp, HandlerFactory agent) {
          return build_layered_router(settings, std::move(mcp), std::move(agent), log, tokens);
        }));
  }

  std::uint16_t port() const { return server_->port(); }

  RawResponse exchange(const std::string& bytes) {
    // Each exchange opens a fresh connection, so requests sent through it never share a
    // connection.
    RawConnection connection(port());
    connection.send(bytes);
    return connection.read_response();
  }

  std::string open_session(const std::string& target, const Headers& headers = {}) {
    RawResponse response = exchange(post_bytes(target, port(), kInitialize, headers));
    EXPECT_EQ(response.status, 200u) << response.body;
    return response.header("mcp-session-id").value_or("");
  }

  // The log's records, each line parsed; a line that is not JSON fails.
  std::vector<Json> records() {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // An empty log or one ending in a newline passes. A last record without a newline fails here.
    EXPECT_TRUE(all.empty() || all.back() == '\n');
    std::vector<Json> parsed;
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
      auto record = parse_json(line);
      EXPECT_TRUE(record.has_value()) << line.substr(0, 200);
      parsed.push_back(record ? *record : Json());
    }
    return parsed;
  }

  // Declared before log_path_, which is built from it; members are initialized in declaration
  // order, so this order must be kept.
  TempDirectory directory_;
  const std::string log_path_ = directory_.path("requests.log");
  std::unique_ptr<TestServer> server_;
};

TEST_F(RequestLayersTest, BearerCheckAnswersFirstAndRefusalsAreNeverLogged) {
  start({.log = true, .tokens = true});
  const Headers bearer = {{"Authorization", "Bearer " + kToken}};
  const Headers evil_host = {{"Host", "evil.example"}};

  // Without a token, the answer is 401 with a Bearer challenge and a plain-text body.
  RawResponse refused = exchange(post_bytes("/mcp", port(), kInitialize));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "missing or unrecognized bearer token");
  EXPECT_EQ(refused.header("www-authenticate"), "Bearer");
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");

  // Whatever the path, method, Host or agent name, the check answers first.
  struct Case {
    std::string bytes;
    const char* what;
  };
  // Each of these would otherwise get a 403, a 400, a 404 or a method answer. Since all get 401,
  // the bearer check runs before the Host, agent-name and route checks.
  const Case cases[] = {
      {post_bytes("/mcp", port(), kInitialize, evil_host), "refused Host"},
      {post_bytes("/mcp", port(), kInitialize, {{"Authorization", "Bearer " + kToken + "x"}}), "wrong token"},
      {post_bytes("/mcp", port(), kInitialize, {bearer[0], bearer[0]}), "two headers"},
      {post_bytes("/mcp/agent/a%09b", port(), kInitialize), "bad agent name"},
      {request_bytes("GET", "/mcp/agent/alpha", port()), "GET"},
      {request_bytes("DELETE", "/mcp", port()), "DELETE"},
      {request_bytes("PUT", "/elsewhere", port()), "no route"},
  };
  for (const auto& c : cases) {
    RawResponse response = exchange(c.bytes);
    EXPECT_EQ(response.status, 401u) << c.what;
    EXPECT_EQ(response.body, "missing or unrecognized bearer token") << c.what;
  }
  // No refused request reached the log, so the log runs after the bearer check.
  EXPECT_TRUE(records().empty());

  // With the token, a POST whose Host the transport refuses is logged first.
  RawResponse forbidden = exchange(post_bytes("/mcp", port(), kInitialize, {bearer[0], evil_host[0]}));
  EXPECT_EQ(forbidden.status, 403u);
  EXPECT_EQ(forbidden.body, "Forbidden: Host header is not allowed");
  auto logged = records();
  // The request was logged even though it was then refused with 403, so the log runs before the
  // Host check.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["method"], "initialize");

  // And one that passes everything reaches its session.
  const std::string session = open_session("/mcp/agent/alpha", bearer);
  RawResponse whoami =
      exchange(post_bytes("/mcp/agent/alpha", port(), kWhoami, {bearer[0], {"mcp-session-id", session}}));
  EXPECT_EQ(whoami.status, 200u);
  EXPECT_EQ(tool_text(whoami), "alpha");
  logged = records();
  // By now there are three records: the forbidden initialize, the agent-route initialize and
  // whoami.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2]["session"], session);
  EXPECT_EQ(logged[2]["tool"], "whoami");
}

TEST_F(RequestLayersTest, TheLogReadsBodiesUpToTheLimitAndRefusesTheRest) {
  start({.log = true});
  const std::string head = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  // Exactly 4194304 bytes, which is accepted. Inserting one more byte below makes 4194305, which
  // is refused with 413.
  std::string body = head + std::string(4194304 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), 4194304u);

  RawResponse accepted = exchange(post_bytes("/mcp", port(), body));
  EXPECT_EQ(accepted.status, 200u);
  EXPECT_EQ(accepted.body, R"({"jsonrpc":"2.0","id":7,"result":{}})");

  // The extra x goes inside the pad string, so the body is still valid JSON and its size alone
  // causes the refusal.
  body.insert(head.size(), "x");
  RawResponse too_large = exchange(post_bytes("/mcp", port(), body));
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.body, "Payload Too Large");
  EXPECT_EQ(too_large.header("content-type"), "text/plain; charset=utf-8");

  // A chunked body is held to the same limit, and one whose framing is
  // broken cannot be read.
  const std::string chunked_head = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  // A single chunk carries the whole 4194305-byte body, with its size line in hex.
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  RawResponse chunked_too_large = exchange(chunked_head + size + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked_too_large.status, 413u);
  EXPECT_EQ(chunked_too_large.body, "Payload Too Large");
  // "zz" is not a hex chunk size, so the body cannot be read.
  RawResponse unreadable = exchange(chunked_head + "zz\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(unreadable.status, 400u);
  EXPECT_EQ(unreadable.body, "the request body could not be read");
  EXPECT_EQ(unreadable.header("content-type"), "text/plain; charset=utf-8");

  // Only the body within the limit was recorded.
  auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["id"], 7);
  EXPECT_EQ(logged[0]["method"], "ping");
}

TEST_F(RequestLayersTest, EveryMethodOfTheAgentRouteIsChecked) {
  start({.log = true});
  const std::string session = open_session("/mcp/agent/alpha");
  // 129 bytes, one over the agent-name limit.
  const std::string too_long = "/mcp/agent/" + std::string(129, 'a');
  const Headers with_session = {{"mcp-session-id", session}};

  struct Case {
    std::string bytes;
    const char* what;
  };
  // Names are checked after percent-decoding, so %09, %0A and %7F become TAB, LF and DEL.
  const Case cases[] = {
      {post_bytes("/mcp/agent/a%09b", port(), kWhoami, with_session), "POST, TAB"},
      {post_bytes(too_long, port(), kWhoami, with_session), "POST, 129 bytes"},
      {request_bytes("GET", "/mcp/agent/a%0Ab", port(), with_session), "GET, line feed"},
      {request_bytes("GET", too_long, port(), with_session), "GET, 129 bytes"},
      {request_bytes("DELETE", "/mcp/agent/%7F", port(), with_session), "DELETE, DEL"},
      {request_bytes("DELETE", too_long, port(), with_session), "DELETE, 129 bytes"},
  };
  for (const auto& c : cases) {
    RawResponse response = exchange(c.bytes);
    EXPECT_EQ(response.status, 400u) << c.what;
    EXPECT_EQ(response.body, kBadName) << c.what;
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8") << c.what;
  }
  // The refused DELETEs left the session open; GET and DELETE with a good
  // name reach it.
  RawConnection stream(port());
  stream.send(request_bytes("GET", "/mcp/agent/beta", port(), with_session));
  RawResponse opened = stream.read_head();
  EXPECT_EQ(opened.status, 200u);
  EXPECT_EQ(opened.header("content-type"), "text/event-stream");
  RawResponse deleted = exchange(request_bytes("DELETE", "/mcp/agent/gamma", port(), with_session));
  EXPECT_EQ(deleted.status, 200u);
  // The good DELETE ended the session, so a later POST with its id gets 404.
  EXPECT_EQ(exchange(post_bytes("/mcp/agent/alpha", port(), kWhoami, with_session)).status, 404u);

  // The log runs before the name check: the initialize and the two refused
  // POSTs were recorded, GETs and DELETEs never are.
  auto logged = records();
  // The fourth record is that last POST, which was logged even though it found no session.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0]["method"], "initialize");
  EXPECT_EQ(logged[1]["tool"], "whoami");
  EXPECT_EQ(logged[2]["tool"], "whoami");
  EXPECT_EQ(logged[3]["tool"], "whoami");
}

TEST_F(RequestLayersTest, EachRequestCarriesTheNameInItsOwnPath) {
  start({});
  const std::string session = open_session("/mcp/agent/alpha");
  // One connection carries every request, and the session was opened on alpha. Each answer still
  // names its own path, so the name is taken per request.
  RawConnection connection(port());
  struct Case {
    std::string target;
    std::string name;
  };
  const Case cases[] = {
      {"/mcp/agent/beta", "beta"},
      {"/mcp/agent/alpha", "alpha"},
      {"/mcp/agent/al%20ph%C3%A4?x=1", "al ph\xC3\xA4"},
  };
  for (const auto& c : cases) {
    connection.send(post_bytes(c.target, port(), kWhoami, {{"mcp-session-id", session}}));
    RawResponse response = connection.read_response();
    EXPECT_EQ(response.status, 200u) << c.target;
    EXPECT_EQ(tool_text(response), c.name) << c.target;
  }
  // 64 two-byte characters are 128 bytes and pass; 65 are 130 and do not.
  std::string encoded;
  std::string decoded;
  for (int i = 0; i < 64; ++i) {
    encoded += "%C3%A9";
    decoded += "\xC3\xA9";
  }
  connection.send(post_bytes("/mcp/agent/" + encoded, port(), kWhoami, {{"mcp-session-id", session}}));
  RawResponse longest = connection.read_response();
  EXPECT_EQ(longest.status, 200u);
  EXPECT_EQ(tool_text(longest), decoded);
  connection.send(post_bytes("/mcp/agent/" + encoded + "%C3%A9", port(), kWhoami, {{"mcp-session-id", session}}));
  RawResponse too_long = connection.read_response();
  EXPECT_EQ(too_long.status, 400u);
  EXPECT_EQ(too_long.body, kBadName);

  // The shared route carries no name.
  const std::string shared = open_session("/mcp");
  connection.send(post_bytes("/mcp", port(), kWhoami, {{"mcp-session-id", shared}}));
  EXPECT_EQ(tool_text(connection.read_response()), "(none)");
}

TEST_F(RequestLayersTest, ConcurrentPostsGiveWholeLines) {
  start({.log = true});
  constexpr int kClients = 8;
  constexpr int kPostsEach = 20;
  // Long records: the client capabilities are copied into the line.
  const std::string pad(65536, 'p');
  std::vector<std::thread> clients;
  // Each thread increments only its own element, and join happens before these are read, so no
  // lock is needed.
  std::vector<int> answered(kClients, 0);
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      RawConnection connection(port());
      for (int post = 0; post < kPostsEach; ++post) {
        // Ids 0 to 159 are unique across the threads. Dividing an id by kPostsEach recovers its
        // client, whose letter begins the pad.
        const int id = client * kPostsEach + post;
        const std::string body =
            R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"_meta":{)" +
            R"("io.modelcontextprotocol/clientCapabilities":{"pad":")" +
            std::string(1, static_cast<char>('a' + client)) + pad + R"("}}}})";
        connection.send(post_bytes("/mcp", port(), body));
        if (connection.read_response().status == 200u) ++answered[client];
      }
    });
  }
  for (auto& client : clients) client.join();
  for (int client = 0; client < kClients; ++client) EXPECT_EQ(answered[client], kPostsEach);

  auto logged = records();
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(kClients * kPostsEach));
  std::set<int> ids;
  for (const auto& record : logged) {
    ASSERT_TRUE(record["id"].is_number_integer());
    const int id = record["id"].get<int>();
    ids.insert(id);
    const std::string expected = std::string(1, static_cast<char>('a' + id / kPostsEach)) + pad;
    // A pad with the wrong letter or length would mean lines from different posts were mixed or
    // cut.
    EXPECT_EQ(record["client_capabilities"]["pad"], expected) << id;
  }
  // The number of distinct ids equals the number of records, and there are 160 records, so each
  // post was logged exactly once.
  EXPECT_EQ(ids.size(), logged.size());
}

}  // namespace
}  // namespace tolvarine::testing
