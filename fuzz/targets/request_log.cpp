// The request-log layer over one posted message: the input is the
// mcp-session-id value, a line feed, the mcp-protocol-version value, a line
// feed, and the body. Whatever comes, the log gains one whole JSON line or
// nothing.
#include <unistd.h>

#include <string>

#include "api/json.h"
#include "fuzz_support.h"
#include "http/request_log.h"

namespace tolvarine::fuzz {

void fuzz_request_log(FuzzInput input) {
  Pieces pieces(as_text(input), '\n');
  const std::string_view session = pieces.next();
  const std::string_view revision = pieces.next();
  const std::string_view body = pieces.rest();
  const HeaderField headers[] = {{"Mcp-Session-Id", session}, {"mcp-protocol-version", revision}};

  const MemoryFile file;
  {
    RequestLog log(file.duplicate());
    log_request(log, "POST", headers, body);
  }
  const std::string written = file.contents();
  if (written.empty()) return;
  fuzz_require(written.back() == '\n' && written.find('\n') == written.size() - 1,
               "a message is logged as exactly one line");
  const auto record = parse_json(std::string_view(written).substr(0, written.size() - 1));
  fuzz_require(record.has_value() && record->is_object(), "a logged line is one JSON object");
  fuzz_require(record->contains("kind") && record->contains("time"), "a record has its kind and time");
  fuzz_require(compact(*record) + '\n' == written, "a record is written in its compact form");
}

}  // namespace tolvarine::fuzz
