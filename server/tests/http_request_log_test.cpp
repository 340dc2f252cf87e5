/*
 * Tests the request log end to end. request_log_record turns one parsed message, an optional
 * session and an optional protocol-version header into a JSON record, or into none when the
 * message is neither request, notification nor response. log_request records only POSTs whose body
 * parses to a JSON object, taking the session and revision from the first usable header value.
 * write_request_log_record reports a failed write, and open_request_log reports a failed open.
 * Each record is appended as one whole line, even under concurrent writers.
 */
#include "http/request_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvarine {
namespace {

TEST(RequestLogRecord, PostedMessagesGiveTheirRecordOrNone) {
  struct Case {
    const char* message;
    // When set, this becomes the record's "session"; the record never invents one.
    std::optional<std::string_view> session;
    // Used as "revision" only when the message carries no string revision of its own: in the
    // second case protocolVersion 7 falls back to "2025-11-25".
    std::optional<std::string_view> revision_header;
    const char* record;  // without "time"; nullptr: no record
  };
  // Expected records list their keys in sorted order, and any value of the wrong type is dropped
  // rather than logged. Examples: clientInfo "c" gives no "client", a name of 1 gives "client":{},
  // and a tools/call name of 5 gives no "tool".
  const Case cases[] = {
      // initialize: the sources are members of params.
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",
          "clientInfo":{"version":"1.0","name":"c","title":"t"},"capabilities":{"z":{},"a":{"y":1,"b":2}}}})",
       std::nullopt, "2025-11-25",
       R"({"client":{"name":"c","version":"1.0"},"client_capabilities":{"a":{"b":2,"y":1},"z":{}},"id":1,"kind":"request","method":"initialize","revision":"2025-06-18"})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":7,"clientInfo":"c","capabilities":null}})",
       std::nullopt, "2025-11-25",
       R"({"client_capabilities":null,"id":1,"kind":"request","method":"initialize","revision":"2025-11-25"})"},
      {R"({"method":"initialize","params":{"clientInfo":{"name":1,"version":["2"]}}})", std::nullopt, std::nullopt,
       R"({"client":{},"kind":"notification","method":"initialize"})"},
      // Any other message: the sources are in params._meta.
      {R"({"id":"x","method":"tools/list","params":{"_meta":{
          "io.modelcontextprotocol/protocolVersion":"2026-07-28",
          "io.modelcontextprotocol/clientInfo":{"name":"n"},
          "io.modelcontextprotocol/clientCapabilities":{"b":true,"a":false}}}})",
       "0123", "2025-06-18",
       R"({"client":{"name":"n"},"client_capabilities":{"a":false,"b":true},"id":"x","kind":"request","method":"tools/list","revision":"2026-07-28","session":"0123"})"},
      {R"({"id":2,"method":"tools/list","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"n"},"capabilities":{}}})",
       std::nullopt, std::nullopt, R"({"id":2,"kind":"request","method":"tools/list"})"},
      {R"({"id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":1}}})",
       std::nullopt, "2025-06-18", R"({"id":2,"kind":"request","method":"tools/list","revision":"2025-06-18"})"},
      {R"({"id":2,"method":"tools/list","params":{"_meta":[]}})", std::nullopt, std::nullopt,
       R"({"id":2,"kind":"request","method":"tools/list"})"},
      // tool and resource
      {R"({"id":3,"method":"tools/call","params":{"name":"publish","arguments":{"uri":"u"}}})", "s", std::nullopt,
       R"({"id":3,"kind":"request","method":"tools/call","session":"s","tool":"publish"})"},
      {R"({"id":3,"method":"tools/call","params":{"name":5}})", std::nullopt, std::nullopt,
       R"({"id":3,"kind":"request","method":"tools/call"})"},
      {R"({"id":3,"method":"tools/call","params":["publish"]})", std::nullopt, std::nullopt,
       R"({"id":3,"kind":"request","method":"tools/call"})"},
      {R"({"id":4,"method":"resources/read","params":{"uri":"tolvarine://inbox/sub_1","name":"n"}})", std::nullopt,
       std::nullopt, R"({"id":4,"kind":"request","method":"resources/read","resource":"tolvarine://inbox/sub_1"})"},
      {R"({"id":4,"method":"resources/subscribe","params":{"uri":"a"}})", std::nullopt, std::nullopt,
       R"({"id":4,"kind":"request","method":"resources/subscribe","resource":"a"})"},
      {R"({"id":4,"method":"resources/unsubscribe","params":{"uri":"b"}})", std::nullopt, std::nullopt,
       R"({"id":4,"kind":"request","method":"resources/unsubscribe","resource":"b"})"},
      {R"({"id":4,"method":"resources/read","params":{"uri":{}}})", std::nullopt, std::nullopt,
       R"({"id":4,"kind":"request","method":"resources/read"})"},
      {R"({"id":4,"method":"resources/list","params":{"uri":"a"}})", std::nullopt, std::nullopt,
       R"({"id":4,"kind":"request","method":"resources/list"})"},
      // Notifications: no id, or a null one.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt, std::nullopt,
       R"({"kind":"notification","method":"notifications/initialized"})"},
      {R"({"method":"notifications/cancelled","id":null,"params":{"requestId":1}})", std::nullopt, std::nullopt,
       R"({"kind":"notification","method":"notifications/cancelled"})"},
      // Responses: an id and a result or an error, whatever their values.
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", "s", "2025-06-18",
       R"({"id":5,"kind":"response","revision":"2025-06-18","session":"s"})"},
      {R"({"id":{"k":[1]},"error":null})", std::nullopt, std::nullopt, R"({"id":{"k":[1]},"kind":"response"})"},
      {R"({"id":5,"method":7,"result":1})", std::nullopt, std::nullopt, R"({"id":5,"kind":"response"})"},
      {R"({"id":5})", std::nullopt, std::nullopt, nullptr},
      {R"({"id":null,"result":1})", std::nullopt, std::nullopt, nullptr},
      {R"({"result":1})", std::nullopt, std::nullopt, nullptr},
      {R"({"method":null})", std::nullopt, std::nullopt, nullptr},
      {R"({})", "s", std::nullopt, nullptr},
      {R"([{"id":1,"method":"ping"}])", std::nullopt, std::nullopt, nullptr},
      {R"(5)", std::nullopt, std::nullopt, nullptr},
      {R"("initialize")", std::nullopt, std::nullopt, nullptr},
  };
  // Every message must parse; only request_log_record decides whether there is a record.
  for (const auto& c : cases) {
    const auto message = parse_json(c.message);
    ASSERT_TRUE(message.has_value()) << c.message;
    // The time is passed in, so "time" is known exactly and can be checked and erased before the
    // record is compared.
    auto record = request_log_record(*message, c.session, c.revision_header, "T");
    if (c.record == nullptr) {
      EXPECT_FALSE(record.has_value()) << c.message;
      continue;
    }
    ASSERT_TRUE(record.has_value()) << c.message;
    EXPECT_EQ(record->at("time"), "T");
    record->erase("time");
    // The comparison is on the compact text, so key order and spacing count as well as content.
    EXPECT_EQ(compact(*record), c.record) << c.message;
  }
}

// Gives each test a fresh directory under gtest's temp dir and removes it with all its files when
// the test ends.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = testing::TempDir() + "tolvarine-log-XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer itself, which is why the writable data() of the
    // string is passed.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDirectory() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Joins a file name onto the directory; the file itself is not created.
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads the whole file and splits it on newlines, so a record written without its newline would
// merge into the next line.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // A file that does not end in a newline means a record was cut short.
  EXPECT_TRUE(all.empty() || all.back() == '\n');
  std::vector<std::string> lines;
  std::string line;
  std::istringstream split(all);
  while (std::getline(split, line)) lines.push_back(line);
  return lines;
}

// The file already holds "earlier", so the log must append to it, not truncate it.
TEST(RequestLog, PostsOfJsonObjectsAreAppendedAsOneLineEach) {
  TempDirectory dir;
  const std::string path = dir.path("requests.log");
  std::ofstream(path) << "earlier\n";
  auto log = open_request_log(path);
  ASSERT_TRUE(log.has_value()) << log.error();

  // The same headers in differing case. The session takes the first value, "abc". The first
  // protocol version, "v\x01", holds a control character and is unusable, and the later one is not
  // taken either, so the record has no "revision".
  const std::vector<HeaderField> headers = {
      {"Mcp-Session-Id", "abc"},          {"mcp-session-id", "second"},
      {"mcp-protocol-version", "v\x01"},  {"MCP-PROTOCOL-VERSION", "2025-06-18"},
  };
  const std::vector<HeaderField> no_headers;
  log_request(**log, "POST", headers, R"({"id":1,"method":"tools/call","params":{"name":"receive"}})");
  // Neither GET nor DELETE is recorded, even with a valid JSON object body.
  log_request(**log, "GET", headers, R"({"id":2,"method":"ping"})");
  log_request(**log, "DELETE", headers, R"({"id":3,"method":"ping"})");
  // Unparsable, array, empty and 200-deep array bodies below all yield no line.
  log_request(**log, "POST", headers, R"({"id":4,"method":"ping")");  // not JSON
  log_request(**log, "POST", headers, R"([{"id":5,"method":"ping"}])");
  log_request(**log, "POST", headers, "");
  log_request(**log, "POST", headers, std::string(200, '[') + std::string(200, ']'));
  // With no headers, the record has neither session nor revision.
  log_request(**log, "POST", no_headers, R"({"id":6,"result":{}})");

  const auto lines = lines_of(path);
  // Three lines: "earlier" plus the records for ids 1 and 6.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier");
  // The first value of a header counts, and only when usable.
  const std::regex first(
      R"(\{"id":1,"kind":"request","method":"tools/call","session":"abc","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","tool":"receive"\})");
  EXPECT_TRUE(std::regex_match(lines[1], first)) << lines[1];
  // 24 characters is the length of the timestamp shape in the first pattern: 10 for the date, T, 8
  // for the time, a dot, 3 digits and Z.
  const std::regex second(R"(\{"id":6,"kind":"response","time":"[^"]{24}"\})");
  EXPECT_TRUE(std::regex_match(lines[2], second)) << lines[2];
}

// 8 threads each write 100 records of over 8 KiB to one log; any interleaving within a line would
// break the JSON parse below.
TEST(RequestLog, ConcurrentRecordsNeverShareALine) {
  TempDirectory dir;
  const std::string path = dir.path("requests.log");
  auto log = open_request_log(path);
  ASSERT_TRUE(log.has_value()) << log.error();

  constexpr int kWriters = 8;
  constexpr int kRecords = 100;
  // Long records, so that a line written in pieces would show.
  const std::string padding(8192, 'p');
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRecords; ++r) {
        // Ids run from w*100 to w*100+99, so all 800 writers' records have distinct ids from 0 to
        // 799.
        const Json message = {{"id", w * kRecords + r},
                              {"method", "tools/call"},
                              {"params", {{"name", padding}}}};
        EXPECT_TRUE(write_request_log_record(**log, message, std::nullopt, std::nullopt).has_value());
      }
    });
  }
  for (auto& writer : writers) writer.join();

  const auto lines = lines_of(path);
  // Exactly 800 lines: no record was lost, and none was split into two lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kRecords));
  std::vector<bool> seen(kWriters * kRecords, false);
  for (const auto& line : lines) {
    const auto record = parse_json(line);
    ASSERT_TRUE(record.has_value()) << line.substr(0, 80);
    // The whole 8192-byte name must survive in "tool", not just parse.
    ASSERT_EQ(record->at("tool"), padding);
    const auto id = record->at("id").get<std::size_t>();
    ASSERT_LT(id, seen.size());
    // No id may appear twice, which together with the count means each appears exactly once.
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
  }
}

TEST(RequestLog, AFailedWriteIsReportedAndTheRequestGoesOn) {
  // /dev/full opens normally, but every write to it fails with "No space left on device".
  auto log = open_request_log("/dev/full");
  ASSERT_TRUE(log.has_value()) << log.error();
  const Json message = {{"id", 1}, {"method", "ping"}};
  const auto written = write_request_log_record(**log, message, std::nullopt, std::nullopt);
  ASSERT_FALSE(written.has_value());
  // The error is the system's message text, without a prefix.
  EXPECT_EQ(written.error(), "No space left on device");

  // log_request returns nothing; its failures surface only as one stderr line per failed record.
  testing::internal::CaptureStderr();
  log_request(**log, "POST", {}, R"({"id":1,"method":"ping"})");
  log_request(**log, "POST", {}, R"({"id":2,"method":"ping"})");
  // A bare id is no message, so nothing is written and nothing fails, leaving two lines of stderr.
  log_request(**log, "POST", {}, R"({"id":3})");  // no record, nothing to report
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tolvarine-server: cannot write the request log: No space left on device\n"
            "tolvarine-server: cannot write the request log: No space left on device\n");
}

TEST(RequestLog, OpeningSaysWhichPathFailedAndWhy) {
  TempDirectory dir;
  // The parent directory does not exist, so the open fails.
  const std::string path = dir.path("missing/requests.log");
  const auto log = open_request_log(path);
  ASSERT_FALSE(log.has_value());
  // The error names the path and then the system's reason.
  EXPECT_EQ(log.error(), "cannot open the request log " + path + ": No such file or directory");
}

}  // namespace
}  // namespace tolvarine
