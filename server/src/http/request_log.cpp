/*
 * Turns each posted JSON-RPC message into one compact JSON line and appends it to a log file.
 * log_request parses the body, write_request_log_record stamps the current time and serializes the
 * record, request_log_record picks the fields, and RequestLog::append_line writes the line. The
 * log's mutex is held for a whole line, so lines from concurrent requests through one RequestLog
 * stay whole. No failure here reaches the request: records that cannot be built are skipped, and
 * failed writes are reported on standard error.
 */
#include "http/request_log.h"

#include "api/timestamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tolvarine {
namespace {

// The member `key` of `value` when `value` is an object that has it.
const Json* member(const Json* value, const char* key) {
  // A null or non-object value yields null, so lookups can chain through absent members, as in
  // member(params, "_meta") when params is missing.
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(key);
  return found == value->end() ? nullptr : &*found;
}

const Json* string_member(const Json* value, const char* key) {
  const Json* found = member(value, key);
  // A member that exists but is not a string counts as absent, so every field copied through this
  // helper is a string.
  return found != nullptr && found->is_string() ? found : nullptr;
}

bool has_id(const Json& message) {
  const Json* id = member(&message, "id");
  // An "id" of null counts as no id, so {"method":"x","id":null} is logged as a notification.
  return id != nullptr && !id->is_null();
}

}  // namespace

// Copying is deleted, so each descriptor is closed exactly once.
RequestLog::~RequestLog() { ::close(fd_); }

Expected<void, std::string> RequestLog::append_line(std::string_view line) {
  // The lock is held across retries, so a line split over several partial writes still lands
  // contiguously among this log's writers.
  std::lock_guard lock(mutex_);
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Unexpected(std::system_category().message(errno));
    }
    // A write of zero bytes is reported instead of looping forever.
    if (written == 0) return Unexpected(std::string("failed to write whole buffer"));
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Expected<std::unique_ptr<RequestLog>, std::string> open_request_log(const std::string& path) {
  // O_APPEND puts every write at the end of the file, even with other writers; O_CLOEXEC keeps the
  // descriptor out of child processes; 0666 is reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Unexpected("cannot open the request log " + path + ": " +
                      std::system_category().message(errno));
  }
  return std::make_unique<RequestLog>(fd);
}

std::optional<Json> request_log_record(const Json& message,
                                       std::optional<std::string_view> session,
                                       std::optional<std::string_view> revision_header,
                                       std::string_view time) {
  // Arrays (batches), scalars and {} yield no record.
  if (!message.is_object() || message.empty()) return std::nullopt;

  const Json* method = string_member(&message, "method");
  const char* kind = nullptr;
  if (method != nullptr) {
    kind = has_id(message) ? "request" : "notification";
  } else if (has_id(message) && (message.contains("result") || message.contains("error"))) {
    kind = "response";
  } else {
    return std::nullopt;
  }

  Json record = Json::object();
  record["kind"] = kind;
  record["time"] = time;
  if (session) record["session"] = *session;
  if (has_id(message)) record["id"] = *member(&message, "id");

  const Json* params = member(&message, "params");
  // An initialize message carries the client's identity in its params; every
  // other message carries it, if at all, in params._meta.
  const bool initialize = method != nullptr && *method == "initialize";
  // Without params, source is null, and every lookup through it below yields null.
  const Json* source = initialize ? params : member(params, "_meta");
  const char* version_key = initialize ? "protocolVersion" : "io.modelcontextprotocol/protocolVersion";
  const char* info_key = initialize ? "clientInfo" : "io.modelcontextprotocol/clientInfo";
  const char* capabilities_key =
      initialize ? "capabilities" : "io.modelcontextprotocol/clientCapabilities";

  // The message's own version wins over the header: an initialize message with protocolVersion
  // "A", sent with header value "B", records "A".
  if (const Json* version = string_member(source, version_key)) {
    record["revision"] = *version;
  } else if (revision_header) {
    record["revision"] = *revision_header;
  }

  if (method != nullptr) {
    record["method"] = *method;
    if (*method == "tools/call") {
      // Only tools/call records a tool, and only when params.name is a string.
      if (const Json* name = string_member(params, "name")) record["tool"] = *name;
    } else if (*method == "resources/read" || *method == "resources/subscribe" ||
               *method == "resources/unsubscribe") {
      if (const Json* uri = string_member(params, "uri")) record["resource"] = *uri;
    }
  }

  // A clientInfo object with neither a string name nor a string version still records an empty
  // client object.
  if (const Json* info = member(source, info_key); info != nullptr && info->is_object()) {
    Json client = Json::object();
    if (const Json* name = string_member(info, "name")) client["name"] = *name;
    if (const Json* version = string_member(info, "version")) client["version"] = *version;
    record["client"] = std::move(client);
  }
  if (const Json* capabilities = member(source, capabilities_key)) {
    // Copied as it is, whatever its JSON type.
    record["client_capabilities"] = *capabilities;
  }
  return record;
}

Expected<void, std::string> write_request_log_record(RequestLog& log, const Json& message,
                                                     std::optional<std::string_view> session,
                                                     std::optional<std::string_view> revision_header) {
  const auto record = request_log_record(message, session, revision_header, now_rfc3339());
  // A message with no record writes nothing and counts as success.
  if (!record) return {};
  std::string line = compact(*record);
  // The trailing line feed is part of the same single append, so each record ends its own line.
  line += '\n';
  return log.append_line(line);
}

void log_request(RequestLog& log, std::string_view method, HeaderList headers,
                 std::string_view body) {
  if (method != "POST") return;
  const auto message = parse_json(body);
  // A body that is not JSON is passed over silently.
  if (!message) return;
  const auto written = write_request_log_record(log, *message,
                                                first_usable_header(headers, "mcp-session-id"),
                                                first_usable_header(headers, "mcp-protocol-version"));
  if (written) return;
  const std::string line = "tolvarine-server: cannot write the request log: " + written.error() + "\n";
  // Standard error is the last place to report to; if it fails too, the
  // request still goes on.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace tolvarine
