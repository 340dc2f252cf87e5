// The start-up sequence, in process: the order of its failures and what each
// leaves behind, the listening line, and what a restart on the same
// database finds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "queue/operations.h"
#include "run_server.h"
#include "support/agent_fixture.h"
#include "support/bounded_run.h"

namespace tolvarine::testing {
namespace {

// What start_server printed, read back from a temporary file.
class Announcements {
 public:
  // start_server writes into this unnamed temporary file, which is closed with the object.
  Announcements() : file_(std::tmpfile()) {}
  ~Announcements() { std::fclose(file_); }
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  std::FILE* file() { return file_; }
  std::string text() {
    // Writes leave the position at the end, so the read starts over from the beginning and returns
    // everything written so far.
    std::rewind(file_);
    std::string read;
    char buffer[256];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file_)) > 0) read.append(buffer, count);
    return read;
  }

 private:
  std::FILE* file_;
};

class StartUp : public ::testing::Test {
 protected:
  Expected<StartedServer, std::string> start(const std::vector<std::string>& args) {
    return start_server(runtime_, args, announcements_.file());
  }

  // Loopback with port 0 and the fixture's database, followed by the given flags in order.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all{"--listen", "127.0.0.1:0", "--db", db_};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  bool exists(const std::string& path) const { return std::filesystem::exists(path); }

  // The streams of the database, read with a queue of its own.
  std::vector<std::string> streams() {
    // A separate queue on the same file shows what start-up left on disk, whatever the started
    // server holds in memory.
    auto queue = open_queue(db_, runtime_.store_lanes());
    EXPECT_TRUE(queue.has_value());
    if (!queue) return {};
    const Json arguments{{"action", "list"}};
    // boxed wraps the awaited value in an optional; the outer * unwraps what run_within_bound
    // returns.
    auto listed = *run_within_bound(runtime_, boxed(queue_stream(**queue, arguments)));
    EXPECT_TRUE(listed.has_value());
    if (!listed) return {};
    return (*listed)["streams"].get<std::vector<std::string>>();
  }

  // The handle of `label` on `stream`, by a subscription listing.
  std::optional<std::string> handle_of(const std::string& stream, const std::string& label) {
    auto queue = open_queue(db_, runtime_.store_lanes());
    if (!queue) return std::nullopt;
    const Json arguments{{"action", "list"}, {"stream", stream}};
    auto listed = *run_within_bound(runtime_, boxed(queue_subscription(**queue, arguments)));
    if (!listed) return std::nullopt;
    // The first entry whose label matches wins; no match gives nullopt.
    for (const Json& entry : (*listed)["subscriptions"]) {
      if (entry["label"] == label) return entry["handle"].get<std::string>();
    }
    return std::nullopt;
  }

  template <class T>
  static asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  Runtime runtime_{2};
  ScratchDir dir_;
  // Initialized from dir_, so it must stay declared after dir_.
  const std::string db_ = dir_.file("tolvarine.db");
  Announcements announcements_;
};

TEST_F(StartUp, EachFailureComesInItsPlaceAndLeavesOnlyWhatEarlierStepsMade) {
  const std::string missing_tokens = dir_.file("no-such-tokens");
  const std::string no_folder = dir_.file("no-such-folder/log");

  // The loopback check comes before the token file.
  auto refused = start({"--listen", "0.0.0.0:1", "--db", db_, "--bearer-token-file", missing_tokens});
  // The token file named here is also missing, yet the error is about the address, so the listen
  // address is checked first.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "refusing to listen on 0.0.0.0:1: this server only listens on the loopback interface (127.0.0.1)");
  auto mapped = start({"--listen", "[::ffff:127.0.0.1]:1", "--db", db_});
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error(), "refusing to listen on [::ffff:127.0.0.1]:1: this server only listens on the "
                            "loopback interface (127.0.0.1)");

  // The token file comes before the database: no database file is made.
  auto tokens = start(args({"--bearer-token-file", missing_tokens}));
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error(), "cannot read bearer token file " + missing_tokens + ": No such file or directory");
  // No database file, so the token failure stopped start-up before the database was opened.
  EXPECT_FALSE(exists(db_));

  // The request log comes after the database, which then holds "agents".
  auto log = start(args({"--request-log", no_folder}));
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error(), "cannot open the request log " + no_folder + ": No such file or directory");
  // The database made before the log failure stays, already holding the "agents" stream.
  EXPECT_EQ(streams(), std::vector<std::string>{"agents"});

  // The description subscription after the request log; the stream name is
  // checked before the label.
  const std::string log_path = dir_.file("requests.log");
  struct Case {
    std::string stream;
    std::string label;
    std::string message;
  };
  // The first case has both names empty and reports the stream, so the stream is checked first.
  // The second has a valid stream and a control character in the label. The third is one byte over
  // the 128-byte limit.
  const Case cases[] = {
      {"", "", "cannot prepare description subscription: stream must be 1 to 128 bytes, without control characters"},
      {"s", "a\x01", "cannot prepare description subscription: label must be 1 to 128 bytes, without control characters"},
      {std::string(129, 's'), "a",
       "cannot prepare description subscription: stream must be 1 to 128 bytes, without control characters"},
  };
  for (const Case& c : cases) {
    auto description = start(args({"--request-log", log_path, "--description-stream", c.stream,
                                   "--description-subscription", c.label}));
    ASSERT_FALSE(description.has_value());
    EXPECT_EQ(description.error(), c.message);
  }
  // The request log opened before the description check failed is left on disk, and no failure
  // printed a listening line.
  EXPECT_TRUE(exists(log_path));
  EXPECT_EQ(announcements_.text(), "");
}

TEST_F(StartUp, APortInUseIsReportedLastWithoutAListeningLine) {
  // Binding port 0 and keeping the acceptor open holds a free port, so start-up finds it in use.
  asio::ip::tcp::acceptor taken(runtime_.io_context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  const std::string log_path = dir_.file("requests.log");

  auto started = start({"--listen", "127.0.0.1:" + port, "--db", db_, "--request-log", log_path,
                        "--description-stream", "s", "--description-subscription", "a"});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "cannot listen on 127.0.0.1:" + port + ": Address already in use");
  EXPECT_EQ(announcements_.text(), "");
  // Every earlier step still ran: the log exists, and stream "s" with subscription "a" was made
  // before the bind failed.
  EXPECT_TRUE(exists(log_path));
  EXPECT_EQ(streams(), (std::vector<std::string>{"agents", "s"}));
  EXPECT_TRUE(handle_of("s", "a").has_value());
}

TEST_F(StartUp, AnnouncesTheBoundAddressWithTheChosenPort) {
  struct Case {
    std::string listen;
    std::string shown;
  };
  // The shown address keeps the host as given, with IPv6 in brackets, while the port is the one
  // actually bound.
  const Case cases[] = {{"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "[::1]"}, {"127.1.2.3:0", "127.1.2.3"}};
  for (const Case& c : cases) {
    // A fresh file for each case, so each text holds only that start's line; each StartedServer is
    // destroyed at the end of its iteration.
    Announcements announced;
    auto started = start_server(runtime_, {"--listen", c.listen, "--db", db_}, announced.file());
    ASSERT_TRUE(started.has_value()) << started.error();
    const std::string port = std::to_string(started->listener.local_endpoint().port());
    EXPECT_NE(port, "0");
    EXPECT_EQ(announced.text(), "listening on http://" + c.shown + ":" + port + "/mcp\n");
  }
}

TEST_F(StartUp, ARestartOnTheSameDatabaseKeepsTheStreamAndTheDescriptionHandle) {
  const std::vector<std::string> description{"--description-stream", "s", "--description-subscription", "a"};
  std::string first_handle;
  {
    auto first = start(args(description));
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->description_binding.has_value());
    EXPECT_EQ(first->description_binding->stream, "s");
    EXPECT_EQ(first->description_binding->label, "a");
    first_handle = first->description_binding->handle;
    // The handle starts with "sub_" and is 36 bytes long.
    EXPECT_EQ(first_handle.rfind("sub_", 0), 0u);
    EXPECT_EQ(first_handle.size(), 36u);
  }
  auto second = start(args(description));
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(second->description_binding.has_value());
  EXPECT_EQ(second->description_binding->handle, first_handle);

  // Starting without the description flags binds nothing, but stream "s" from earlier starts
  // remains in the database.
  auto without = start(args());
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_FALSE(without->description_binding.has_value());
  EXPECT_EQ(streams(), (std::vector<std::string>{"agents", "s"}));
}

}  // namespace
}  // namespace tolvarine::testing
