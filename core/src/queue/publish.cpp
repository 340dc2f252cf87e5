#include "queue/publish.h"

#include <utility>

#include "api/args.h"
#include "api/results.h"
#include "api/wire_size.h"
#include "queue/inbox_look.h"
#include "queue/request_digest.h"
#include "queue/store_calls.h"
#include "queue/validation.h"

namespace tolvarine {
namespace {

Result<void> check_publish(const PublishArgs& args) {
  if (auto checked = check_name("stream", args.stream); !checked) return checked;
  if (auto checked = check_name("idempotency_key", args.idempotency_key); !checked) return checked;
  for (const auto& [field, text] : {std::pair{"from", &args.from}, std::pair{"to", &args.to},
                                    std::pair{"ack", &args.ack}}) {
    if (!*text) continue;
    if (auto checked = check_name(field, **text); !checked) return checked;
  }
  return {};
}

ApiError message_too_large(std::uint64_t result_bytes) {
  return with_details(
      new_api_error(ErrorCode::message_too_large,
                    "a result carrying this message needs " + std::to_string(result_bytes) +
                        " bytes, more than the " + std::to_string(kResultByteLimit) +
                        "-byte limit"),
      Json{{"limit_bytes", kResultByteLimit}, {"result_bytes", result_bytes}});
}

// Everything before the store call: arguments, checks, labels, size, digest.
Result<PublishRequest> prepare_publish(const Json& arguments) {
  auto args = deserialize_publish_args(arguments);
  if (!args) return fail(invalid_arguments_error(args.error()));
  if (auto checked = check_publish(*args); !checked) return fail(std::move(checked).error());

  auto sender = args->from ? args->from : sender_label_of(args->payload);
  auto recipient = drop_broadcast_to(args->to);
  if (!recipient) recipient = recipient_label_of(args->payload);

  if (const auto bytes = message_result_wire_bytes(args->payload); bytes > kResultByteLimit) {
    return fail(message_too_large(bytes));
  }

  // The canonical text is also the stored payload text.
  std::string payload = canonical_json(args->payload);
  auto digest = publish_request_digest(payload, sender, recipient, args->ack);
  return PublishRequest{.stream = std::move(args->stream),
                        .idempotency_key = std::move(args->idempotency_key),
                        .payload = std::move(payload),
                        .request_digest = std::move(digest),
                        .sender_label = std::move(sender),
                        .recipient_label = std::move(recipient),
                        .ack = std::move(args->ack)};
}

}  // namespace

asio::awaitable<Result<PublishOutput>> queue_publish(const Queue& queue, const Json& arguments) {
  auto prepared = prepare_publish(arguments);
  if (!prepared) co_return fail(std::move(prepared).error());
  auto sender = prepared->sender_label;
  auto recipient = prepared->recipient_label;
  auto operation = [request = std::move(*prepared)](StoreWriter& store) {
    return store.publish_event(request);
  };
  // Raised after the commit, so that every woken waiter finds the message,
  // and by the store task itself: a message that committed wakes its waiters
  // even when the request that published it was cancelled meanwhile.
  // The quiet runs a raise reports now and then move the stored positions of
  // subscriptions whose waiters this message did not wake.
  auto announce = [signals = queue.signals(), looker = InboxLooker::of(queue),
                   labels = CommittedLabels{sender, recipient}](
                      const Result<PublishOutcome>& outcome) {
    if (!outcome || !outcome->commit) return;
    auto quiet =
        signals->raise_commit_signal(outcome->commit->stream_id, outcome->commit->sequence, labels);
    if (!quiet.empty()) note_quiet_runs(looker, std::move(quiet));
  };
  auto published = co_await run_on_writer(queue, std::move(operation), std::move(announce));
  if (!published) co_return fail(std::move(published).error());
  PublishOutput output{.result = to_json(published->result),
                       .commit = published->commit,
                       .acked_handle = std::move(published->acked_handle),
                       .sender = std::move(sender),
                       .recipient = std::move(recipient)};
  co_return std::move(output);
}

}  // namespace tolvarine
