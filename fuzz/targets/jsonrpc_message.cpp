// A posted body as the transport reads it: parsed with the depth guard,
// refused when it is a batch, classified, and for a request the `_meta`
// checks of dispatch; every refusal must be writable with the id echoed.
#include <cstddef>
#include <variant>

#include "api/json.h"
#include "fuzz_support.h"
#include "mcp/jsonrpc.h"
#include "tools/dispatch.h"
#include "tools/protocol_version.h"

namespace tolvarine::fuzz {
namespace {

// Counts levels of arrays and objects: a scalar is 0, [] or {} is 1, [[1]] is 2; each structured
// value adds one to its deepest child.
std::size_t nesting_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) {
    const std::size_t depth = nesting_depth(item);
    if (depth > deepest) deepest = depth;
  }
  return deepest + 1;
}

// The error answer to request `id` must name that id exactly as it came.
void check_error_answer(const RequestId& id, const Json& id_as_posted) {
  // Writes an invalid-params error for the id as a handler would; parsing the body back checks the
  // id round-trips exactly, e.g. a posted string "7" must not return as the number 7.
  const HandlerAnswer answer = Unexpected(rpc_error(kInvalidParams, "refused"));
  const WrittenAnswer written = write_answer(id, answer);
  const auto reread = parse_json(written.body);
  fuzz_require(reread.has_value() && reread->is_object(), "an error answer is one JSON object");
  fuzz_require(reread->contains("id") && (*reread)["id"] == id_as_posted, "an answer echoes the request id");
}

void check_meta(const ClientRequest& request) {
  // When params have no _meta, a JSON null is checked in its place, so the missing-field and
  // version readers still run.
  const Json* meta = params_meta(request.params);
  fuzz_require(meta == nullptr || meta->is_object(), "_meta is an object when found");
  const Json& given = meta != nullptr ? *meta : Json(nullptr);
  const auto missing = missing_meta_fields(given);
  fuzz_require(missing.size() <= 2, "at most the two required _meta fields are missing");
  const auto version = meta_protocol_version(given);
  // The version reader must succeed exactly when its key is not reported missing, so a missing
  // version key has to come first in the list.
  fuzz_require(version.has_value() == (missing.empty() || missing.front() != kProtocolVersionMetaKey),
               "the protocol version is missing exactly when it is not a string");
  if (version) {
    (void)at_least_2026_07_28(*version);
    if (is_supported_protocol_version(*version)) {
      fuzz_require(at_least_2026_07_28(*version) == (*version == kNewestProtocolVersion),
                   "only the newest supported version orders at 2026-07-28 or later");
    }
  }
}

}  // namespace

// Parsing, the depth bound and the compact round trip apply to any JSON; arrays are batches and
// stop before classification.
void fuzz_jsonrpc_message(FuzzInput input) {
  auto parsed = parse_json(as_text(input));
  if (!parsed) return;
  fuzz_require(nesting_depth(*parsed) <= kMaxJsonDepth, "a parsed body nests at most kMaxJsonDepth deep");
  const std::string text = compact(*parsed);
  const auto again = parse_json(text);
  fuzz_require(again.has_value() && *again == *parsed, "the compact text of a body parses back to it");
  if (parsed->is_array()) return;

  // The id is copied before classify_message consumes the parsed value, so answers can be compared
  // with it as posted; a message without an id compares against null.
  Json id_as_posted = parsed->is_object() && parsed->contains("id") ? (*parsed)["id"] : Json(nullptr);
  auto classified = classify_message(std::move(*parsed));
  if (!classified) {
    const InvalidMessage& invalid = classified.error();
    // Every classification failure must use the invalid-request code and be writable; the id echo
    // is checked only when an id was recovered.
    fuzz_require(invalid.error.code == kInvalidRequest, "a refused message is -32600");
    const auto written = write_error_response(invalid.id, invalid.error.code, invalid.error.message, std::nullopt);
    fuzz_require(written.has_value(), "the refusal of a message can be written");
    if (invalid.id) check_error_answer(*invalid.id, id_as_posted);
    return;
  }
  if (const auto* request = std::get_if<ClientRequest>(&*classified)) {
    fuzz_require(request->params.is_null() || request->params.is_structured(), "params are structured or absent");
    check_error_answer(request->id, id_as_posted);
    check_meta(*request);
  } else if (const auto* notification = std::get_if<ClientNotification>(&*classified)) {
    // A notification's requestId is only parsed, so the id reader meets arbitrary JSON.
    if (notification->params.is_object()) {
      if (auto it = notification->params.find("requestId"); it != notification->params.end()) {
        (void)request_id_from_json(*it);
      }
    }
  } else {
    // The remaining alternative is a response, whose id must echo the same way.
    check_error_answer(std::get<ClientResponse>(*classified).id, id_as_posted);
  }
}

}  // namespace tolvarine::fuzz
