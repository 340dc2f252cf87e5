// Hostile framings over a real loopback socket: each gets its exact status
// and leaves its connection open or closed as it must, nothing in a body
// passes for a request of its own, and however much a client sends, the
// server holds no more than a few MiB for it. An exception escaping one
// connection ends that connection alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_http.h"
#include "support/resident_memory.h"
#include "support/stderr_file.h"
#include "support/test_server.h"

namespace tolvarine::testing {
namespace {

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kHost = "Host: localhost\r\n";
// Far more than any bound of the framing, and than the few MiB the server
// may grow by.
constexpr std::size_t kEndless = 16 * 1024 * 1024;

std::string chunk(const std::string& data, const std::string& extension = "") {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + extension + "\r\n" + data + "\r\n";
}

std::string call(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         "\"}}";
}

// A POST of `body` as application/json with `fields` (each ending in CRLF)
// and a Content-Length.
std::string post(const std::string& request_line, const std::string& fields, const std::string& body) {
  return request_line + "\r\nContent-Type: application/json\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The head of a chunked POST to "/mcp", with `fields` besides.
std::string chunked_head(const std::string& fields = "") {
  return "POST /mcp HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n" +
         fields + "\r\n";
}

// Sends `filler` over and over, `total` bytes in all, in pieces of whole
// fillers.
void send_endless(RawConnection& connection, const std::string& filler, std::size_t total) {
  std::string piece;
  while (piece.size() < 65536) piece += filler;
  for (std::size_t sent = 0; sent < total; sent += piece.size()) connection.send(piece);
}

struct Framing {
  std::string name;
  std::string bytes;
  // Sent over and over after `bytes`, kEndless bytes in all; none when empty.
  std::string filler;
  unsigned status;
  bool stays_open;
};

TEST(HostileFraming, EachFramingGetsItsAnswerWithinBoundedMemory) {
  TestServer server;
  const auto port = server.port();
  const std::string smuggled = post_bytes("/mcp", port, kPing);
  const std::string absolute = "POST http://127.0.0.1:" + std::to_string(port);

  std::vector<Framing> table = {
      {"chunked, with an extension, and trailers that do not join the header",
       chunked_head() + chunk(kPing, ";name=value") + "0\r\nX-Checked: yes\r\nHost: example.com\r\n\r\n", "", 200,
       true},
      {"empty lines before the request, a stray CRLF after its body", "\r\n\n\r\n" + smuggled + "\r\n", "", 200,
       true},
      {"endless header line", "POST /mcp HTTP/1.1\r\nX-Long: ", "a", 431, false},
      {"endless chunk extension", chunked_head() + "1;name=", "a", 400, false},
      {"endless chunk size", chunked_head(), "0", 400, false},
      {"endless trailer field", chunked_head() + chunk(kPing) + "0\r\nX-Long: ", "a", 400, false},
      {"endless trailer section", chunked_head() + chunk(kPing) + "0\r\n", "X-Many: a\r\n", 400, false},
      {"chunk framing far beyond the body it carries", chunked_head(), chunk(" ", ";" + std::string(3000, 'e')),
       400, false},
      {"Transfer-Encoding with Content-Length",
       chunked_head("Content-Length: 5\r\n") + chunk(kPing) + "0\r\n\r\n", "", 400, false},
      {"Content-Length with Transfer-Encoding",
       "POST /mcp HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, "",
       400, false},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /mcp HTTP/1.0\r\n" + kHost + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk(kPing) + "0\r\n\r\n",
       "", 400, false},
      {"absolute-form target with Host", post(absolute + "/mcp HTTP/1.1", kHost, kPing), "", 200, true},
      {"absolute-form target without Host", post(absolute + "/mcp HTTP/1.1", "", kPing), "", 200, true},
      {"absolute-form target of the agent route", post(absolute + "/mcp/agent/alpha?x=1 HTTP/1.1", "", kPing), "",
       200, true},
      {"absolute-form target naming another host", post("POST http://example.com/mcp HTTP/1.1", "", kPing), "",
       403, true},
      {"absolute-form target without a path", post(absolute + " HTTP/1.1", "", kPing), "", 404, true},
      {"origin-form target without Host", post("POST /mcp HTTP/1.1", "", kPing), "", 400, true},
  };
  for (const std::string coding :
       {"gzip", "identity", "xchunked", "chunked, gzip", "chunked, chunked", "gzip, chunked", "chunked;x=1", ""}) {
    table.push_back({"Transfer-Encoding: " + coding,
                     "POST /mcp HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nTransfer-Encoding: " +
                         coding + "\r\n\r\n" + smuggled,
                     "", 400, false});
  }
  table.push_back({"Transfer-Encoding in two fields", chunked_head("Transfer-Encoding: chunked\r\n") + smuggled, "",
                   400, false});
  table.push_back({"gzip, then chunked in a second field",
                   chunked_head().insert(chunked_head().find("Transfer-Encoding"), "Transfer-Encoding: gzip\r\n") +
                       chunk(kPing) + "0\r\n\r\n",
                   "", 400, false});

  {
    RawConnection warm(port);
    warm.send(smuggled);
    ASSERT_EQ(warm.read_response().status, 200u);
  }
  const bool fresh_peak = reset_resident_peak();
  const std::size_t start = fresh_peak ? resident_bytes() : resident_peak_bytes();

  for (const auto& framing : table) {
    SCOPED_TRACE(framing.name);
    try {
      RawConnection connection(port);
      connection.send(framing.bytes);
      if (!framing.filler.empty()) send_endless(connection, framing.filler, kEndless);
      RawResponse response = connection.read_response();
      EXPECT_EQ(response.status, framing.status) << response.body;
      if (framing.stays_open) {
        connection.send(smuggled);
        EXPECT_EQ(connection.read_response().status, 200u);
      } else {
        // Nothing more: in particular no answer to a request smuggled in
        // the body.
        EXPECT_TRUE(connection.closed_by_server());
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }

  if (kResidentMemoryTellsWhatIsHeld) {
    const std::size_t peak = resident_peak_bytes();
    EXPECT_LT(peak - std::min(peak, start), 8u * 1024 * 1024) << "resident memory grew from " << start << " to "
                                                              << peak << " bytes";
  }
}

// A layer that throws stands for any fault inside one connection's task.
TEST(HostileFraming, AnExceptionInAConnectionEndsThatConnectionAlone) {
  constexpr std::string_view kBadAlloc = "tolvarine-server: a task ended by an exception: std::bad_alloc\n";
  constexpr std::string_view kToolFailed = "tolvarine-server: a task ended by an exception: the tool failed\n";
  StderrFile written;
  {
    TestServer server([](Router& router) {
      router.add_layer(LayerStage::before_body, [](LayerRequest& request) -> std::optional<PlainTextAnswer> {
        for (const auto& field : request.headers) {
          if (field.name == "x-fail") throw std::bad_alloc();
        }
        return std::nullopt;
      });
    });
    const auto port = server.port();
    RawConnection waiting(port);
    waiting.send(post_bytes("/mcp", port, call(1, "wait")));
    ASSERT_TRUE(server.journal().wait_for("waiting 1"));

    RawConnection failing(port);
    failing.send(post_bytes("/mcp", port, kPing, {{"x-fail", "1"}}));
    EXPECT_TRUE(failing.closed_by_server());

    // A request whose handler throws ends its connection the same way.
    RawConnection throwing(port);
    throwing.send(post_bytes("/mcp", port, call(2, "throw")));
    EXPECT_TRUE(throwing.closed_by_server());

    // The server goes on, and so does the request that was waiting.
    RawConnection next(port);
    next.send(post_bytes("/mcp", port, kPing));
    EXPECT_EQ(next.read_response().status, 200u);
    EXPECT_FALSE(server.journal().contains("cancelled 1"));
    waiting.close();
    EXPECT_TRUE(server.journal().wait_for("cancelled 1"));
    // Each line comes once its task has unwound, which may be after the
    // client saw its connection end.
    EXPECT_TRUE(written.wait_for(std::string(kBadAlloc)));
    EXPECT_TRUE(written.wait_for(std::string(kToolFailed)));
  }
  const std::string lines = written.contents();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
}

}  // namespace
}  // namespace tolvarine::testing
