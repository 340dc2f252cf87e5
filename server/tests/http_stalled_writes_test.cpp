// Clients that stop reading their answers, with the stall bound shortened:
// a connection holding bytes its client reads none of for the bound is cut
// off and what it held goes back, whether the bytes still wait to be written
// or the kernel took them all (an answer, an event, the close after an
// answer); a slow reader that keeps reading, a request that waits, an idle
// connection and a quiet event stream are never cut off, however long they
// last. A connection that ends gives its descriptor back as soon as its
// client has everything or reset, however long the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "process_settings.h"
#include "support/raw_http.h"
#include "support/resident_memory.h"
#include "support/test_server.h"

namespace tolvarine::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
// As small as the system lets a receive buffer be: the answer stays in the
// server.
constexpr int kTinyReceiveBuffer = 4096;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"stalled","version":"1"}}})";

// A server whose writes may stall for `limit` at most.
std::unique_ptr<TestServer> server_with_stall_limit(std::chrono::milliseconds limit) {
  return std::make_unique<TestServer>(TestServer::RouterBuilder(
      [limit](const TransportSettings& settings, HandlerFactory mcp_handlers, HandlerFactory agent_handlers) {
        TransportSettings shortened = settings;
        shortened.write_stall_limit = limit;
        return std::make_shared<Router>(shortened, std::move(mcp_handlers), std::move(agent_handlers));
      }));
}

// An echo of `bytes` of text: the tool result carries it twice (structured
// and as text), so its answer is twice as large as the body.
std::string echo_body(std::size_t bytes, int id = 7) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" + std::string(bytes, 'e') +
         "\"}}}";
}

// Within the 4 MiB body limit.
const std::size_t kLargeEcho = 4 * kMiB - 4096;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// An answer of this size is taken whole by the kernel at once: the server
// has nothing left to write, and the client's small buffer holds only part.
constexpr std::size_t kSmallEcho = 32 * 1024;

TEST(StalledWrites, ClientsThatReadNothingAreCutOffAfterTheBoundAndTheOthersStay) {
  // Many times the longest spell a busy machine keeps a reader that reads
  // without pause from reading (a few hundred ms under a sanitizer): the
  // client that reads its answer through a small buffer at the end is never
  // cut off on the way.
  constexpr auto kLimit = 2000ms;
  auto server = server_with_stall_limit(kLimit);
  const auto port = server->port();

  RawConnection idle(port);
  idle.send(post_bytes("/mcp", port, kPing));
  ASSERT_EQ(idle.read_response().status, 200u);
  RawConnection waiting(port);
  waiting.send(post_bytes("/mcp", port, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})"));
  ASSERT_TRUE(server->journal().wait_for("waiting 1"));

  struct Stalled {
    const char* what;
    std::size_t echo;
    Headers headers;
    bool ends_its_side;
  };
  const std::vector<Stalled> cases = {
      {"an answer the kernel took whole, the connection waiting for the next request", kSmallEcho, {}, false},
      {"an answer the kernel took whole, the connection draining before its close", kSmallEcho,
       {{"Connection", "close"}}, false},
      {"an answer the kernel took whole, the client's side closed", kSmallEcho, {}, true},
      {"an answer larger than the buffers, its write waiting", kLargeEcho, {}, false},
  };
  std::vector<std::unique_ptr<RawConnection>> stalled;
  const auto posted = Clock::now();
  for (const auto& c : cases) {
    stalled.push_back(std::make_unique<RawConnection>(port, kTinyReceiveBuffer));
    stalled.back()->send(post_bytes("/mcp", port, echo_body(c.echo), c.headers));
    if (c.ends_its_side) stalled.back()->shutdown_send();
  }
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].what);
    EXPECT_TRUE(stalled[n]->reset_by_server(60s));
    // The bound counts from the client's last progress, which came after
    // the post.
    EXPECT_GE(since(posted), kLimit);
  }

  // A client that closed its side and then reads gets all of it, and the end.
  RawConnection leaving(port, kTinyReceiveBuffer);
  leaving.send(post_bytes("/mcp", port, echo_body(kSmallEcho)));
  leaving.shutdown_send();
  const RawResponse answer = leaving.read_response();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_GT(answer.body.size(), 2 * kSmallEcho);
  EXPECT_TRUE(leaving.closed_by_server());

  // Outlasting the bound with nothing unread is no stall.
  EXPECT_FALSE(server->journal().contains("cancelled 1"));
  idle.send(post_bytes("/mcp", port, kPing));
  EXPECT_EQ(idle.read_response().status, 200u);
  waiting.close();
  EXPECT_TRUE(server->journal().wait_for("cancelled 1"));
}

// The sockets this process holds: once the test's clients are closed, the
// test server's listener and the connections it has not let go.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path(), gone).string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// Waits until the process holds no more sockets than `count`; false when
// `bound` passed first.
bool sockets_fall_to(std::size_t count, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (open_sockets() > count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Far beyond the bound these tests wait: a connection that is let go only
// by the watch's looks or its limit outlasts it.
constexpr std::chrono::milliseconds kLongLimit = 10min;
constexpr std::chrono::milliseconds kLetGoBound = 30s;

std::string status_of(const std::string& answer) { return answer.size() > 12 ? answer.substr(9, 3) : answer; }

// A client with a small buffer that posted an echo of `echo` bytes (and
// then closed its side when `ends_its_side`), once the first bytes of the
// answer arrived, reading nothing meanwhile: the server wrote the answer and
// holds what the buffer could not take. None when the answer never began.
std::unique_ptr<RawConnection> client_with_answer_begun(std::uint16_t port, std::size_t echo, bool ends_its_side) {
  auto client = std::make_unique<RawConnection>(port, kTinyReceiveBuffer);
  client->send(post_bytes("/mcp", port, echo_body(echo)));
  if (ends_its_side) client->shutdown_send();
  const auto deadline = Clock::now() + 60s;
  while (!client->has_unread_bytes()) {
    if (Clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(10ms);
  }
  return client;
}

TEST(StalledWrites, AConnectionTheServerEndsGoesOnceItsClientHasEverythingAndClosed) {
  struct Ending {
    const char* what;
    std::string (*request)(std::uint16_t port);
    const char* status;
  };
  const std::vector<Ending> cases = {
      {"a request with Connection: close",
       [](std::uint16_t port) { return post_bytes("/mcp", port, kPing, {{"Connection", "close"}}); }, "200"},
      {"an HTTP/1.0 request",
       [](std::uint16_t port) {
         std::string request = post_bytes("/mcp", port, kPing);
         return request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
       },
       "200"},
      {"a request that is not HTTP, answered with an error and the close",
       [](std::uint16_t) { return std::string("NOT HTTP AT ALL\r\n\r\n"); }, "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server of its own: a connection another case left open does not
    // count here.
    auto server = server_with_stall_limit(kLongLimit);
    const auto port = server->port();
    const std::size_t before = open_sockets();
    // First an answer left unread until the server wrote it: the server has
    // bytes its client has yet to take when it ends the connection, however
    // fast the client reads then.
    auto client = client_with_answer_begun(port, kSmallEcho, false);
    ASSERT_TRUE(client);
    client->send(c.request(port));
    EXPECT_EQ(client->read_response().status, 200u);
    EXPECT_EQ(status_of(client->read_until_close()), c.status);
    client->close();
    EXPECT_TRUE(sockets_fall_to(before, kLetGoBound)) << "the server holds the connection on";
  }
}

TEST(StalledWrites, AClientThatClosedItsSideAndReadsIsLetGoOnceItHasEverything) {
  auto server = server_with_stall_limit(kLongLimit);
  const auto port = server->port();
  const std::size_t before = open_sockets();
  // An answer larger than the buffers: the client is still reading when
  // the server has written it all and waits for the client to take it.
  auto client = client_with_answer_begun(port, kLargeEcho, true);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->read_response().status, 200u);
  EXPECT_TRUE(client->closed_by_server());
  // The client keeps its socket open (one more in this process): having
  // everything is enough.
  EXPECT_TRUE(sockets_fall_to(before + 1, kLetGoBound)) << "the server holds the connection on";
}

TEST(StalledWrites, AClientThatResetsIsLetGoAtOnceWhateverItsConnectionWaitsFor) {
  struct Leaving {
    const char* what;
    std::size_t echo;
    bool ends_its_side;
  };
  const std::vector<Leaving> cases = {
      {"the client's side closed, the kernel holding the whole answer for it", kSmallEcho, true},
      {"the client's side closed, the answer's write waiting for room", kLargeEcho, true},
      {"the kernel holding the whole answer, the connection waiting for the next request", kSmallEcho, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = server_with_stall_limit(kLongLimit);
    const auto port = server->port();
    const std::size_t before = open_sockets();
    auto client = client_with_answer_begun(port, c.echo, c.ends_its_side);
    ASSERT_TRUE(client);
    client->reset();
    EXPECT_TRUE(sockets_fall_to(before, kLetGoBound)) << "the server holds the connection on";
  }
}

// A session's standalone stream, read by a client.
class EventStreamClient {
 public:
  explicit EventStreamClient(std::uint16_t port, int receive_buffer = 0) : port_(port), control_(port) {
    control_.send(post_bytes("/mcp", port, kInitialize));
    session_ = control_.read_response().header("mcp-session-id").value_or("");
    stream_ = std::make_unique<RawConnection>(port, receive_buffer);
    stream_->send(request_bytes("GET", "/mcp", port, stream_headers()));
    status_ = stream_->read_head().status;
  }

  Headers stream_headers() const { return {{"mcp-session-id", session_}, {"Accept", "text/event-stream"}}; }
  unsigned status() const { return status_; }
  RawConnection& stream() { return *stream_; }

  // A notification on the session's stream with a uri of `bytes`.
  void push(std::size_t bytes) {
    const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"push","arguments":)"
                             R"({"uri":")" + std::string(bytes, 'u') + "\"}}}";
    control_.send(post_bytes("/mcp", port_, call, {{"mcp-session-id", session_}}));
    EXPECT_NE(control_.read_response().body.find("pushed"), std::string::npos);
  }

  // The status of a new GET once the session's stream is free, within a
  // generous bound for the old stream's task to end.
  unsigned next_stream_status() {
    const auto deadline = Clock::now() + 60s;
    unsigned status = 0;
    while (Clock::now() < deadline) {
      RawConnection next(port_);
      next.send(request_bytes("GET", "/mcp", port_, stream_headers()));
      status = next.read_head().status;
      if (status != 409) break;
      std::this_thread::sleep_for(20ms);
    }
    return status;
  }

 private:
  std::uint16_t port_;
  RawConnection control_;
  std::string session_;
  std::unique_ptr<RawConnection> stream_;
  unsigned status_ = 0;
};

TEST(StalledWrites, AnEventStreamThatIsNeverReadIsCutOffAndItsSessionMayOpenAnother) {
  constexpr auto kLimit = 1000ms;
  auto server = server_with_stall_limit(kLimit);
  const auto port = server->port();
  EventStreamClient quiet(port);
  ASSERT_EQ(quiet.status(), 200u);

  struct Stalled {
    const char* what;
    int pushes;
    std::size_t bytes;
  };
  const std::vector<Stalled> cases = {
      {"notifications the kernel took whole, the stream waiting for more", 1, kSmallEcho},
      {"notifications beyond the buffers, the stream's write waiting", 3, kLargeEcho},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventStreamClient stalled(port, kTinyReceiveBuffer);
    ASSERT_EQ(stalled.status(), 200u);
    const auto pushed = Clock::now();
    for (int n = 0; n < c.pushes; ++n) stalled.push(c.bytes);
    EXPECT_TRUE(stalled.stream().reset_by_server(60s));
    EXPECT_GE(since(pushed), kLimit);
    // The cut-off stream was the session's one: another may open now.
    EXPECT_EQ(stalled.next_stream_status(), 200u);
  }

  // A stream whose client read all there was stays open through any quiet.
  quiet.push(16);
  const auto event = quiet.stream().next_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_NE(event->find("notifications/resources/updated"), std::string::npos);
}

TEST(StalledWrites, ASlowReaderThatKeepsReadingGetsItsWholeAnswer) {
  // The kernel holds about 4 MiB of the answer; the rest goes out at the
  // reader's pace, which the pauses alone make last several times the
  // bound. The client's side acknowledges in steps of its window, every few
  // reads, many times per bound; under a sanitizer on a busy machine the
  // reader's longest spell without a read stays a small part of the bound
  // (a few hundred ms at most). The socket makes room for the server's next
  // write only once about a third of what it holds was read, which at this
  // pace takes longer than the bound: a watch that took the write's
  // progress for the client's would cut the reader off.
  constexpr auto kLimit = 2000ms;
  constexpr auto kPause = 10ms;
  constexpr std::size_t kReadBytes = 4 * 1024;
  // The answer carries the echo twice.
  static_assert((2 * kLargeEcho / kReadBytes) * kPause > 4 * kLimit);
  auto server = server_with_stall_limit(kLimit);
  const auto port = server->port();

  RawConnection slow(port, 32768);
  slow.send(post_bytes("/mcp", port, echo_body(kLargeEcho)));
  slow.pace_reads(kPause, kReadBytes);
  const auto began = Clock::now();
  const RawResponse answer = slow.read_response();
  EXPECT_GT(since(began), 4 * kLimit) << "the answer never waited for the reader";
  EXPECT_EQ(answer.status, 200u);
  const auto parsed = parse_json(answer.body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at("result").at("structuredContent").at("text").get<std::string>().size(), kLargeEcho);

  slow.pace_reads(0ms);
  slow.send(post_bytes("/mcp", port, kPing));
  EXPECT_EQ(slow.read_response().status, 200u);
}

// The allocator setting of the serving process is part of what is measured:
// without it, the freed answers would stay resident.
TEST(StalledWrites, StalledClientsHoldOnlyTheirAnswersAndGiveThemBackWhenCutOff) {
  if (!kResidentMemoryTellsWhatIsHeld) GTEST_SKIP() << "resident memory says nothing under a sanitizer";
  prepare_serving_process();
  // Long enough for every client to post before the first is cut off.
  constexpr auto kLimit = 3000ms;
  auto server = server_with_stall_limit(kLimit);
  const auto port = server->port();
  const std::string body = echo_body(kLargeEcho);

  // Read once whole: the answer's size, and whatever the first large
  // answer leaves for good.
  std::size_t answer_bytes = 0;
  {
    RawConnection reader(port);
    reader.send(post_bytes("/mcp", port, body));
    answer_bytes = reader.read_response().body.size();
    ASSERT_GT(answer_bytes, 2 * kLargeEcho);
  }
  const std::size_t start = resident_bytes();
  ASSERT_GT(start, 0u);

  constexpr std::size_t kClients = 4;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (std::size_t n = 0; n < kClients; ++n) {
    clients.push_back(std::make_unique<RawConnection>(port, kTinyReceiveBuffer));
    clients.back()->send(post_bytes("/mcp", port, body));
  }
  for (auto& client : clients) {
    const auto deadline = Clock::now() + 60s;
    while (!client->has_unread_bytes() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  // Every answer is being written now: each holds its text and little else,
  // neither the request's body nor what it was parsed into.
  const std::size_t held = resident_bytes();
  EXPECT_LT(held, start + kClients * (answer_bytes + 2 * kMiB))
      << "from " << start << " to " << held << " bytes with " << kClients << " answers of " << answer_bytes;

  for (auto& client : clients) EXPECT_TRUE(client->reset_by_server(60s));
  clients.clear();
  const auto deadline = Clock::now() + 60s;
  while (resident_bytes() > start + 8 * kMiB && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_LE(resident_bytes(), start + 8 * kMiB) << "resident memory stayed at " << resident_bytes()
                                                << " bytes after starting at " << start;
}

}  // namespace
}  // namespace tolvarine::testing
