// An answer made fit for the protocol version of the request it answers.
//
// Results of a request older than "2026-07-28" (or without a version) lose a
// "resultType" of "complete", for the result kinds that carry one:
// completion, prompt, prompt list, resource list, resource template list,
// resource read, tool list and tool call (initialize, discover, the empty
// result and the listen result keep theirs). For a request at
// "2026-07-28" or later, every list of tools, prompts, resources or resource
// templates carries "ttlMs" and "cacheScope" (0 and "private" unless its
// handler set them), and a -32002 error becomes -32602 with its message and
// data. Error answers of a request in the 2026 style take that protocol's
// HTTP statuses.
#pragma once

#include <string_view>

#include "mcp/handler.h"

namespace tolvarine {

struct AnswerVersion {
  // The request's protocol version is at least "2026-07-28".
  bool newest_version = false;
  // The request has a complete 2026 `_meta`, or a `_meta` version of at
  // least "2026-07-28".
  bool modern_http = false;
};

HandlerAnswer adjust_answer(HandlerAnswer answer, std::string_view method, AnswerVersion version);

}  // namespace tolvarine
