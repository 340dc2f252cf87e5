// The real tolvarine-server against faults of its storage: another process
// holding the database's write lock, and a file system that runs full. In
// both the server answers writes with the storage error, leaves nothing
// half-written, goes on reading, and recovers once the fault is gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "support/raw_http.h"

namespace tolvarine::testing {
namespace {

namespace fs = std::filesystem;

// The server program, started on 127.0.0.1 port 0 with `database`; killed
// when this goes.
class ServerChild {
 public:
  explicit ServerChild(const std::string& database) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(TOLVARINE_SERVER_PROGRAM, TOLVARINE_SERVER_PROGRAM, "--listen", "127.0.0.1:0", "--db", database.c_str(),
            nullptr);
      _exit(127);
    }
    close(out[1]);
    port_ = read_port(out[0]);
    close(out[0]);
  }
  ~ServerChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  // 0 when the server never printed its listening line.
  std::uint16_t port() const { return port_; }

 private:
  // From "listening on http://127.0.0.1:{port}/mcp", within a generous bound.
  static std::uint16_t read_port(int fd) {
    std::string line;
    pollfd ready{fd, POLLIN, 0};
    char c = 0;
    while (line.size() < 256 && poll(&ready, 1, 30'000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// One MCP session over one keep-alive connection.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), connection_(port) {
    const auto opened = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                             R"("capabilities":{},"clientInfo":{"name":"faults","version":"1"}}})");
    session_ = opened.header("mcp-session-id").value_or("");
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // The tool result of a tools/call (null when the answer was not one).
  Json call(const std::string& tool, const Json& arguments) {
    const Json request{{"jsonrpc", "2.0"},
                       {"id", ++id_},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    const auto answer = post(compact(request));
    auto parsed = parse_json(answer.body);
    if (answer.status != 200 || !parsed || !parsed->contains("result")) {
      ADD_FAILURE() << tool << " answered " << answer.status << ": " << answer.body;
      return nullptr;
    }
    return parsed->at("result");
  }

  // The structured content of a call that must succeed.
  Json succeed(const std::string& tool, const Json& arguments) {
    const Json result = call(tool, arguments);
    if (!result.is_object() || result.value("isError", true)) {
      ADD_FAILURE() << tool << " failed: " << compact(result);
      return Json::object();
    }
    return result.at("structuredContent");
  }

 private:
  RawResponse post(const std::string& body) {
    Headers headers{{"Accept", "application/json, text/event-stream"}};
    if (!session_.empty()) headers.emplace_back("mcp-session-id", session_);
    connection_.send(post_bytes("/mcp", port_, body, headers));
    return connection_.read_response();
  }

  std::uint16_t port_;
  RawConnection connection_;
  std::string session_;
  std::uint64_t id_ = 0;
};

Json publish_arguments(const std::string& key, const Json& payload) {
  return Json{{"stream", "s"}, {"idempotency_key", key}, {"payload", payload}};
}

Json receive_arguments(const std::string& handle, bool wait, Json extra = Json::object()) {
  Json arguments{{"handle", handle}, {"max_events", 100}, {"max_bytes", 1'000'000}, {"wait", wait}};
  arguments.update(extra);
  return arguments;
}

// A tool error carries the error record both as structured content and as
// the text of its one content block.
void expect_tool_error(const Json& result, const Json& error, const std::string& what) {
  ASSERT_TRUE(result.is_object()) << what;
  EXPECT_EQ(result.value("isError", false), true) << what << ": " << compact(result);
  EXPECT_EQ(result.value("structuredContent", Json()), error) << what;
  EXPECT_EQ(result.at("content").at(0).value("text", ""), compact(error)) << what;
}

// The database read with a connection of the test's own, another process
// than the server's.
class SideConnection {
 public:
  explicit SideConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~SideConnection() { sqlite3_close(db_); }
  SideConnection(const SideConnection&) = delete;
  SideConnection& operator=(const SideConnection&) = delete;

  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // The first column of every row, as text.
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> values;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return values;
  }

  // The file is whole and stream "s" holds exactly `sequences`.
  void expect_intact(std::uint64_t messages) {
    EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    std::vector<std::string> expected;
    for (std::uint64_t s = 1; s <= messages; ++s) expected.push_back(std::to_string(s));
    EXPECT_EQ(column("SELECT e.sequence FROM events e JOIN streams s ON s.id = e.stream_id WHERE s.name = 's' "
                     "ORDER BY e.sequence"),
              expected);
    EXPECT_EQ(column("SELECT last_sequence FROM streams WHERE name = 's'"),
              std::vector<std::string>{std::to_string(messages)});
    EXPECT_EQ(column("SELECT count(*) FROM publishes p JOIN streams s ON s.id = p.stream_id WHERE s.name = 's'"),
              std::vector<std::string>{std::to_string(messages)});
  }

 private:
  sqlite3* db_ = nullptr;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tolvarine-faults-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The sequences of a receive's events.
std::vector<std::uint64_t> sequences_of(const Json& received) {
  std::vector<std::uint64_t> sequences;
  for (const auto& event : received.value("events", Json::array())) sequences.push_back(event.at("sequence"));
  return sequences;
}

std::vector<std::uint64_t> one_to(std::uint64_t last, std::uint64_t first = 1) {
  std::vector<std::uint64_t> all;
  for (std::uint64_t s = first; s <= last; ++s) all.push_back(s);
  return all;
}

TEST(ServerFaults, AnotherProcessHoldingTheWriteLockMakesWritesBusyWhileReadsGoOn) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string database = (folder.path() / "locked.db").string();
  ServerChild server(database);
  ASSERT_NE(server.port(), 0);
  Client client(server.port());
  client.succeed("stream", {{"action", "create"}, {"name", "s"}});
  const std::string handle =
      client.succeed("subscription", {{"action", "create"}, {"stream", "s"}, {"label", "r"}, {"start_at", "earliest"}})
          .value("handle", "");
  ASSERT_EQ(client.succeed("publish", publish_arguments("k1", 1)).value("sequence", 0), 1);

  SideConnection holder(database);
  holder.exec("BEGIN IMMEDIATE");
  // Waiting for the lock is no answer: every write is refused while it is held.
  const Json busy{{"code", "storage_busy"},
                  {"message", "storage failed: database is locked"},
                  {"details", {{"sqlite_extended_code", 5}}}};
  const struct {
    const char* tool;
    Json arguments;
  } writes[] = {
      {"publish", publish_arguments("k2", 2)},
      {"publish", publish_arguments("k1", 1)},  // even a replay begins a write
      {"stream", {{"action", "create"}, {"name", "t"}}},
      {"subscription", {{"action", "create"}, {"stream", "s"}, {"label", "r2"}}},
      {"subscription", {{"action", "delete"}, {"stream", "s"}, {"label", "r"}}},
      {"receive", receive_arguments(handle, false)},
      {"receive", receive_arguments(handle, true)},
  };
  for (const auto& write : writes) {
    expect_tool_error(client.call(write.tool, write.arguments), busy,
                      std::string(write.tool) + " " + compact(write.arguments));
  }
  const Json streams = client.succeed("stream", {{"action", "list"}});
  EXPECT_EQ(streams.value("streams", Json()), Json::array({"agents", "s"}));
  const Json subscriptions = client.succeed("subscription", {{"action", "list"}, {"stream", "s"}});
  ASSERT_EQ(subscriptions.value("subscriptions", Json()).size(), 1u);
  EXPECT_EQ(subscriptions.at("subscriptions").at(0).value("handle", ""), handle);

  holder.exec("ROLLBACK");
  EXPECT_EQ(client.succeed("publish", publish_arguments("k2", 2)).value("sequence", 0), 2);
  EXPECT_EQ(client.succeed("publish", publish_arguments("k1", 1)).value("sequence", 0), 1);
  const Json received = client.succeed("receive", receive_arguments(handle, false));
  EXPECT_EQ(sequences_of(received), one_to(2));
  EXPECT_EQ(received.value("delivery_attempt", 0), 1);
  holder.expect_intact(2);
}

// A tmpfs of `size` mounted on a folder of its own, unmounted when this
// goes; not mounted where the machine refuses.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size) {
    if (folder_.path().empty()) {
      refusal_ = "cannot make a folder";
      return;
    }
    const std::string options = std::string("size=") + size;
    if (mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refusal_ = std::string("mount -t tmpfs refused: ") + std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (refusal_.empty()) umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Empty once mounted.
  const std::string& refusal() const { return refusal_; }
  fs::path file(const char* name) const { return folder_.path() / name; }

 private:
  TempFolder folder_;
  std::string refusal_;
};

TEST(ServerFaults, AFullDiskRefusesPublishesAsStorageFullUntilSpaceReturns) {
  SmallFileSystem disk("8m");
  if (!disk.refusal().empty()) GTEST_SKIP() << "no small file system to fill: " << disk.refusal();
  // Space to give back later.
  const fs::path filler = disk.file("filler");
  {
    std::ofstream out(filler, std::ios::binary);
    out << std::string(3 * 1024 * 1024, 'f');
    ASSERT_TRUE(out.good());
  }
  const std::string database = disk.file("full.db").string();
  ServerChild server(database);
  ASSERT_NE(server.port(), 0);
  Client client(server.port());
  client.succeed("stream", {{"action", "create"}, {"name", "s"}});
  const std::string handle =
      client.succeed("subscription", {{"action", "create"}, {"stream", "s"}, {"label", "r"}, {"start_at", "earliest"}})
          .value("handle", "");

  // Messages near the size limit, until the disk is full; 2 MiB hold no more
  // than a few hundred of them.
  const std::string pad(7 * 1024, 'p');
  std::uint64_t published = 0;
  Json refused;
  std::string refused_key;
  for (int n = 0; n < 4000 && refused.is_null(); ++n) {
    const std::string key = "k" + std::to_string(n);
    const Json result = client.call("publish", publish_arguments(key, {{"n", n}, {"pad", pad}}));
    ASSERT_TRUE(result.is_object());
    if (result.value("isError", false)) {
      refused = result;
      refused_key = key;
    } else {
      ASSERT_EQ(result.at("structuredContent").value("sequence", 0), published + 1) << compact(result);
      ++published;
    }
  }
  ASSERT_FALSE(refused.is_null()) << "the disk never ran full";
  const Json full{{"code", "storage_full"},
                  {"message", "storage failed: database or disk is full"},
                  {"details", {{"sqlite_extended_code", 13}}}};
  expect_tool_error(refused, full, "the publish on a full disk");
  ASSERT_GT(published, 0u);

  // Nothing half-written, and reads go on.
  SideConnection side(database);
  side.expect_intact(published);
  EXPECT_EQ(client.succeed("stream", {{"action", "list"}}).value("streams", Json()), Json::array({"agents", "s"}));
  EXPECT_EQ(client.succeed("subscription", {{"action", "list"}, {"stream", "s"}}).at("subscriptions").size(), 1u);
  // A receive writes too (it claims the subscription, seals and counts a
  // delivery), so on a full disk it may be refused the same way; what it
  // hands out is never lost.
  std::vector<std::uint64_t> received;
  std::string held;
  const Json first = client.call("receive", receive_arguments(handle, false));
  if (first.value("isError", false)) {
    expect_tool_error(first, full, "a receive on a full disk");
  } else {
    ASSERT_EQ(first.at("structuredContent").value("status", ""), "events") << compact(first);
    received = sequences_of(first.at("structuredContent"));
    held = first.at("structuredContent").value("batch_id", "");
  }
  side.expect_intact(published);

  // Space comes back: the refused key was never stored, so it publishes now,
  // and every message is received in order.
  fs::remove(filler);
  EXPECT_EQ(client.succeed("publish", publish_arguments(refused_key, {{"n", -1}})).value("sequence", 0),
            published + 1);
  ++published;
  for (std::uint64_t round = 0; round <= published; ++round) {
    const Json next = client.succeed(
        "receive", receive_arguments(handle, false, held.empty() ? Json::object() : Json{{"ack", held}}));
    if (next.value("status", "") != "events") break;
    const auto sequences = sequences_of(next);
    received.insert(received.end(), sequences.begin(), sequences.end());
    held = next.value("batch_id", "");
  }
  EXPECT_EQ(received, one_to(published));
  side.expect_intact(published);
}

}  // namespace
}  // namespace tolvarine::testing
