// A tool call's arguments through every record reader, and a read record
// through the checks the queue applies before the store sees it. Whatever
// is refused, the refusal must travel back to the client as a tool error.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/args.h"
#include "api/error.h"
#include "api/json.h"
#include "api/response.h"
#include "fuzz_support.h"
#include "queue/validation.h"

namespace tolvarine::fuzz {
namespace {

// Wraps the error's JSON as a tool error answering a fixed request id; if that cannot be written,
// a refusal could never reach the client.
void check_sendable(const ApiError& error) {
  const auto written = write_response(RequestId(std::uint64_t{1}), tool_result(error_to_json(error), true));
  fuzz_require(written.has_value(), "a tool error can be written");
}

// Only a failed check has an error to send; a passing one needs nothing.
void check_result(const Result<void>& result) {
  if (!result) check_sendable(result.error());
}

// Returns whether the record was read; a refused read's error is wrapped as an invalid-arguments
// error and must be writable, and callers stop at false.
template <class Record>
bool read_or_refuse(const ArgRead<Record>& read) {
  if (!read) check_sendable(invalid_arguments_error(read.error()));
  return read.has_value();
}

// check_name must accept a text exactly when is_name_like does, and a refusal either way must be
// sendable.
void check_name_field(std::string_view field, std::string_view text) {
  const auto checked = check_name(field, text);
  fuzz_require(checked.has_value() == is_name_like(text), "check_name agrees with is_name_like");
  check_result(checked);
}

// An absent optional field is skipped; a present one gets the same check as a required name.
void check_optional_name(std::string_view field, const std::optional<std::string>& text) {
  if (text) check_name_field(field, *text);
}

// A refused page request only has its error checked as sendable; an accepted one must give a size
// from 1 to kMaxPageLimit, whatever limit was asked for, even none.
void check_page_of(const std::optional<std::string>& after, std::optional<std::uint64_t> limit) {
  const auto page = check_page(after, limit);
  if (!page) return check_sendable(page.error());
  fuzz_require(*page >= 1 && *page <= kMaxPageLimit, "a page size is 1 to 100");
}

// When the reader gives metadata, it must be an object, and the queue's own metadata check may
// still refuse it with a sendable error.
void check_metadata_of(const std::optional<Json>& metadata) {
  if (!metadata) return;
  fuzz_require(metadata->is_object(), "metadata is read as an object only");
  check_result(check_metadata(*metadata));
}

void check_stream(const Json& arguments) {
  const auto read = deserialize_stream_args(arguments);
  if (!read_or_refuse(read)) return;
  // Create carries a name to check; every other stream action is taken as a listing with after and
  // limit.
  std::visit(
      [](const auto& action) {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, StreamArgs::Create>) {
          check_name_field("name", action.name);
        } else {
          check_page_of(action.after, action.limit);
        }
      },
      read->action);
}

void check_subscription(const Json& arguments) {
  const auto read = deserialize_subscription_args(arguments);
  if (!read_or_refuse(read)) return;
  // Every subscription action names a stream; Create adds an optional label and metadata, Recover
  // a required label and metadata, Delete a required label, and the remaining action is a page
  // request.
  std::visit(
      [](const auto& action) {
        using Action = std::decay_t<decltype(action)>;
        check_name_field("stream", action.stream);
        if constexpr (std::is_same_v<Action, SubscriptionArgs::Create>) {
          check_optional_name("label", action.label);
          check_metadata_of(action.metadata);
        } else if constexpr (std::is_same_v<Action, SubscriptionArgs::Recover>) {
          check_name_field("label", action.label);
          check_metadata_of(action.metadata);
        } else if constexpr (std::is_same_v<Action, SubscriptionArgs::Delete>) {
          check_name_field("label", action.label);
        } else {
          check_page_of(action.after, action.limit);
        }
      },
      read->action);
}

void check_publish(const Json& arguments) {
  const auto read = deserialize_publish_args(arguments);
  if (!read_or_refuse(read)) return;
  // A successful read must hold the posted payload member unchanged.
  fuzz_require(read->payload == arguments.at("payload"), "the payload is read unchanged");
  check_name_field("stream", read->stream);
  check_name_field("idempotency_key", read->idempotency_key);
  check_optional_name("from", read->from);
  check_optional_name("to", read->to);
  check_optional_name("ack", read->ack);
  // Labels found inside the payload must meet the name rules, and a recipient may not be a
  // broadcast word.
  const auto sender = sender_label_of(read->payload);
  fuzz_require(!sender || is_name_like(*sender), "a payload's sender label is name-like");
  const auto recipient = recipient_label_of(read->payload);
  fuzz_require(!recipient || (is_name_like(*recipient) && !is_broadcast(*recipient)),
               "a payload's recipient label is name-like and not a broadcast word");
  // drop_broadcast_to must strip a broadcast recipient; drop_broadcast_recipient runs on the same
  // value, but its result is discarded.
  const auto to = drop_broadcast_to(read->to);
  fuzz_require(!to || !is_broadcast(*to), "a publish's recipient is never a broadcast word");
  (void)drop_broadcast_recipient(read->to);
  // The canonical text the store keeps must parse back equal to the payload, so canonicalizing
  // loses nothing.
  const std::string stored = canonical_json(read->payload);
  const auto reread = parse_json(stored);
  fuzz_require(reread.has_value() && *reread == read->payload, "a stored payload reads back as published");
}

void check_receive(const Json& arguments) {
  const auto read = deserialize_receive_args(arguments);
  if (!read_or_refuse(read)) return;
  check_optional_name("ack", read->ack);
}

void check_follow(const Json& arguments) {
  const auto read = deserialize_follow_args(arguments);
  if (!read_or_refuse(read)) return;
  check_name_field("stream", read->stream);
}

}  // namespace

// One parsed value goes to every reader, whatever tool it suits, so each reader also meets shapes
// meant for the others; input that is not JSON stops here.
void fuzz_arg_readers(FuzzInput input) {
  const auto arguments = parse_json(as_text(input));
  if (!arguments) return;
  check_stream(*arguments);
  check_subscription(*arguments);
  check_follow(*arguments);
  check_publish(*arguments);
  check_receive(*arguments);
}

}  // namespace tolvarine::fuzz
