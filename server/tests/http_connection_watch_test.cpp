// The watch on a connection whose request waits (a POST for its answer, a
// GET stream for its next event): a client that leaves is noticed whatever
// it sent before, bytes it sends ahead are kept for its next request, and a
// client that floods a waiting connection costs a bounded amount of memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/json.h"
#include "support/raw_http.h"
#include "support/resident_memory.h"
#include "support/test_server.h"

namespace tolvarine::testing {
namespace {

// The initialize request that opens a session. open_session sends it on a connection of its own
// and keeps the returned mcp-session-id.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";

// A tools/call of the test server's "wait" tool. The tests expect the journal to log "waiting
// <id>" once it runs and "cancelled <id>" when it ends without an answer.
std::string wait_call(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"wait"}})";
}

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

// A notification without an id. cancel_from_elsewhere expects a 202 for it.
std::string cancel(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) +
         "}}";
}

// Returns the body's id, or a string holding the raw body so that a failed comparison shows what
// came back.
Json id_of(const RawResponse& response) {
  auto parsed = parse_json(response.body);
  return parsed ? (*parsed)["id"] : Json("unreadable: " + response.body);
}

class ConnectionWatchTest : public ::testing::Test {
 protected:
  std::string open_session() {
    RawConnection connection(server.port());
    connection.send(post_bytes("/mcp", server.port(), kInitialize));
    return connection.read_response().header("mcp-session-id").value_or("");
  }

  // Sent on a second connection because the first is busy with the waiting request.
  void cancel_from_elsewhere(const Headers& session, int id) {
    RawConnection other(server.port());
    other.send(post_bytes("/mcp", server.port(), cancel(id), session));
    EXPECT_EQ(other.read_response().status, 202u);
  }

  TestServer server;
};

TEST_F(ConnectionWatchTest, WaitingPostsWhoseClientsSentMoreAndLeftAreCancelled) {
  const auto port = server.port();
  const Headers session{{"mcp-session-id", open_session()}};
  std::vector<std::unique_ptr<RawConnection>> clients;
  // Twenty clients with ids 100 to 119 are all waiting before any of them leaves. Even ids add a
  // stray CRLF, and odd ids add a partial next request.
  for (int id = 100; id < 120; ++id) {
    auto client = std::make_unique<RawConnection>(port);
    // Half of them send a stray CRLF, the others the start of a next request.
    const std::string extra = id % 2 == 0 ? "\r\n" : "POST /mcp HTTP/1.1\r\nHo";
    client->send(post_bytes("/mcp", port, wait_call(id), session) + extra);
    ASSERT_TRUE(server.journal().wait_for("waiting " + std::to_string(id)));
    clients.push_back(std::move(client));
  }
  // shutdown_send closes only the write side. The server must notice the end of input after the
  // extra bytes, cancel each wait, and close the connection.
  for (auto& client : clients) client->shutdown_send();
  for (int id = 100; id < 120; ++id) EXPECT_TRUE(server.journal().wait_for("cancelled " + std::to_string(id)));
  for (auto& client : clients) EXPECT_TRUE(client->closed_by_server());
}

TEST_F(ConnectionWatchTest, AStreamWhoseClientLeftFreesItsSlot) {
  const auto port = server.port();
  const std::string id = open_session();
  // The first stream sends a stray CRLF before leaving, and the second sends a whole ping request.
  const std::vector<std::string> extras = {"\r\n", post_bytes("/mcp", port, ping(2), {{"mcp-session-id", id}})};
  for (const auto& extra : extras) {
    RawConnection stream(port);
    stream.send(request_bytes("GET", "/mcp", port, {{"mcp-session-id", id}}));
    // read_head returns after the status line and headers, because a stream's body stays open.
    ASSERT_EQ(stream.read_head().status, 200u);
    stream.send(extra);
    stream.shutdown_send();
    EXPECT_TRUE(stream.closed_by_server());
  }
  // A new GET on the same session gets 200 only if the streams that left gave up their place.
  RawConnection next(port);
  next.send(request_bytes("GET", "/mcp", port, {{"mcp-session-id", id}}));
  EXPECT_EQ(next.read_head().status, 200u);
}

TEST_F(ConnectionWatchTest, RequestsSentDuringAWaitAreAnsweredAfterIt) {
  const auto port = server.port();
  const Headers session{{"mcp-session-id", open_session()}};
  RawConnection connection(port);
  connection.send(post_bytes("/mcp", port, wait_call(5), session));
  ASSERT_TRUE(server.journal().wait_for("waiting 5"));
  // Two requests in pieces, each piece its own read.
  const std::string next = "\r\n" + post_bytes("/mcp", port, ping(6), session) + post_bytes("/mcp", port, ping(7));
  // Sent in 50-byte pieces so that requests straddle reads. The answers must still come back in
  // order: 5, then 6, then 7.
  for (std::size_t at = 0; at < next.size(); at += 50) connection.send(next.substr(at, 50));
  cancel_from_elsewhere(session, 5);
  EXPECT_EQ(id_of(connection.read_response()), 5);
  EXPECT_EQ(id_of(connection.read_response()), 6);
  EXPECT_EQ(id_of(connection.read_response()), 7);
}

TEST_F(ConnectionWatchTest, AFloodDuringAWaitIsDroppedAndEndsTheConnectionAfterTheAnswer) {
  const auto port = server.port();
  const Headers session{{"mcp-session-id", open_session()}};
  // If the peak figure can be reset, the baseline is the current resident size; otherwise the
  // baseline is the earlier peak.
  const bool fresh_peak = reset_resident_peak();
  const std::size_t start = fresh_peak ? resident_bytes() : resident_peak_bytes();

  RawConnection connection(port);
  connection.send(post_bytes("/mcp", port, wait_call(8), session));
  ASSERT_TRUE(server.journal().wait_for("waiting 8"));
  const std::string piece = post_bytes("/mcp", port, ping(9), session);
  std::string flood;
  while (flood.size() < 65536) flood += piece;
  // Sends about 16 MiB of pipelined pings while request 8 waits.
  for (std::size_t sent = 0; sent < 16 * 1024 * 1024; sent += flood.size()) connection.send(flood);
  cancel_from_elsewhere(session, 8);
  RawResponse answer = connection.read_response();
  EXPECT_EQ(id_of(answer), 8);
  // After a flood, the waiting request is answered with Connection: close, and the pings sent
  // during the wait get no answers.
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(connection.closed_by_server());

  if (kResidentMemoryTellsWhatIsHeld) {
    const std::size_t peak = resident_peak_bytes();
    // min keeps the subtraction from wrapping when the peak is below the baseline. The growth must
    // stay under 8 MiB.
    EXPECT_LT(peak - std::min(peak, start), 8u * 1024 * 1024);
  }
}

}  // namespace
}  // namespace tolvarine::testing
