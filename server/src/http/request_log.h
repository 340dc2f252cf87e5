// The request log: one compact JSON line for every JSON-RPC message (a
// single JSON object) that a client posts.
//
// A record's keys leave in byte order, each present only when it applies:
// client, client_capabilities, id, kind, method, resource, revision, session,
// time, tool. Each line is written whole with one write under the log's
// mutex, so records of concurrent requests never interleave; a write that
// fails is reported on standard error and the request goes on.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/expected.h"
#include "api/json.h"
#include "http/header_field.h"
#include "http/plain_text_answer.h"

namespace tolvarine {

// The log file, open for appending until the process ends.
class RequestLog {
 public:
  explicit RequestLog(int fd) : fd_(fd) {}
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;
  ~RequestLog();

  // Writes `line` (its line feed included) in one piece, straight to the
  // file, retrying interrupted writes; the error is the reason it failed.
  Expected<void, std::string> append_line(std::string_view line);

 private:
  const int fd_;
  std::mutex mutex_;
};

// Opens for appending, creating the file when it is missing; existing
// contents stay. Error: "cannot open the request log {path}: {reason}".
Expected<std::unique_ptr<RequestLog>, std::string> open_request_log(const std::string& path);

// What the request-log layer needs, shared by every request.
struct RequestLogState {
  std::shared_ptr<RequestLog> log;
  std::size_t body_limit = 0;
};

// The record of one posted message, `time` as given; none when the message
// is not a non-empty object of a known kind (request, notification, response).
// `session` and `revision_header` are the usable first values of the
// mcp-session-id and mcp-protocol-version headers.
std::optional<Json> request_log_record(const Json& message,
                                       std::optional<std::string_view> session,
                                       std::optional<std::string_view> revision_header,
                                       std::string_view time);

// Builds the record at the current time and appends it; a message without a
// record writes nothing and succeeds.
Expected<void, std::string> write_request_log_record(RequestLog& log, const Json& message,
                                                     std::optional<std::string_view> session,
                                                     std::optional<std::string_view> revision_header);

// The layer, once the router has read a POST body within the limit: records
// the message when the body is JSON and goes on whatever happens. A failed
// write is reported as "tolvarine-server: cannot write the request log: {}"
// on standard error. Other methods are never recorded.
void log_request(RequestLog& log, std::string_view method, HeaderList headers,
                 std::string_view body);

}  // namespace tolvarine
