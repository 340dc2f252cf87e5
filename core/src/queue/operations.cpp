/*
 * The tool entry points read their argument record (a refusal becomes an invalid_arguments error),
 * choose the action from the parsed variant and hand it to a helper that runs its name, page or
 * metadata checks before any store work is queued. Store work is a lambda that owns copies of its
 * inputs, because it runs later on the writer's or the reader's lane rather than in this coroutine
 * frame. Any failure, from a check or from the store, returns early through fail, and a success
 * becomes the tool's JSON record through to_json. The ack and description-batch paths first ask
 * the inbox looker which delivery runs it already knows of and pass that into the writer call.
 */
#include "queue/operations.h"

#include <utility>
#include <variant>

#include "api/args.h"
#include "api/results.h"
#include "queue/inbox_look.h"
#include "queue/store_calls.h"
#include "queue/validation.h"
#include "store/inbox.h"
#include "store/listing_page.h"

namespace tolvarine {
namespace {

// The view points into the optional that the store lambda captured, so it stays valid for the
// whole store call.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// An invalid name fails here, before anything is queued on the writer's lane.
asio::awaitable<Result<Json>> create_stream(const Queue& queue, const StreamArgs::Create& create) {
  if (auto checked = check_name("name", create.name); !checked) co_return fail(std::move(checked).error());
  auto operation = [name = create.name](StoreWriter& store) { return store.create_stream(name); };
  auto created = co_await run_on_writer(queue, std::move(operation));
  if (!created) co_return fail(std::move(created).error());
  co_return to_json(*created);
}

// check_page validates the cursor and the requested limit and yields the limit to use; the listing
// then runs on the reader's lane, so it does not queue behind writes.
asio::awaitable<Result<Json>> list_streams(const Queue& queue, const StreamArgs::List& list) {
  auto limit = check_page(list.after, list.limit);
  if (!limit) co_return fail(std::move(limit).error());
  auto operation = [after = list.after, limit = *limit](StoreReader& store) {
    return store.list_streams(view(after), limit);
  };
  auto rows = co_await run_on_reader(queue, std::move(operation));
  if (!rows) co_return fail(std::move(rows).error());
  // Cut here, with the reader connection free for the next read.
  auto listed = stream_page(std::move(*rows));
  if (!listed) co_return fail(std::move(listed).error());
  co_return to_json(*listed);
}

// The checks of a subscription action, in their order: stream, label (when
// given), metadata (when given).
Result<void> check_subscription(const std::string& stream, const std::optional<std::string>& label,
                                const std::optional<Json>& metadata) {
  // Returns the first failing check, so a request with a bad stream and a bad label reports only
  // the stream.
  if (auto checked = check_name("stream", stream); !checked) return checked;
  if (label) {
    if (auto checked = check_name("label", *label); !checked) return checked;
  }
  if (metadata) return check_metadata(*metadata);
  return {};
}

// The label stays optional and reaches the store as an optional view; start_at is passed through
// without a check in this function.
asio::awaitable<Result<Json>> create_subscription(const Queue& queue,
                                                  const SubscriptionArgs::Create& create) {
  if (auto checked = check_subscription(create.stream, create.label, create.metadata); !checked) {
    co_return fail(std::move(checked).error());
  }
  auto operation = [stream = create.stream, label = create.label, start_at = create.start_at,
                    metadata = create.metadata](StoreWriter& store) {
    return store.create_subscription(stream, view(label), start_at, metadata);
  };
  auto created = co_await run_on_writer(queue, std::move(operation));
  if (!created) co_return fail(std::move(created).error());
  co_return to_json(*created);
}

// Unlike create, the label is handed to the store as the owned optional itself rather than as a
// view.
asio::awaitable<Result<Json>> recover_subscription(const Queue& queue,
                                                   const SubscriptionArgs::Recover& recover) {
  if (auto checked = check_subscription(recover.stream, recover.label, recover.metadata); !checked) {
    co_return fail(std::move(checked).error());
  }
  auto operation = [stream = recover.stream, label = recover.label,
                    metadata = recover.metadata](StoreWriter& store) {
    return store.recover_subscription(stream, label, metadata);
  };
  auto recovered = co_await run_on_writer(queue, std::move(operation));
  if (!recovered) co_return fail(std::move(recovered).error());
  co_return to_json(*recovered);
}

// Delete carries no metadata, so only the stream and label checks run.
asio::awaitable<Result<Json>> delete_subscription(const Queue& queue,
                                                  const SubscriptionArgs::Delete& removal) {
  if (auto checked = check_subscription(removal.stream, removal.label, std::nullopt); !checked) {
    co_return fail(std::move(checked).error());
  }
  auto operation = [stream = removal.stream, label = removal.label](StoreWriter& store) {
    return store.delete_subscription(stream, label);
  };
  // After the commit, by the store task: every receive still waiting on the
  // subscription ends superseded, even if this request is gone by then.
  auto announce = [signals = queue.signals(),
                   examined = queue.examined()](const Result<DeletedSubscription>& deleted) {
    // A failed delete announces nothing, so receives waiting on the subscription keep waiting. The
    // signals and positions are captured as shared handles, which keep them alive for the store
    // task even after this request is gone.
    if (!deleted) return;
    signals->retire_takeover_signal(deleted->handle);
    examined->forget(deleted->handle);
  };
  // The announce step runs after the commit and before this coroutine resumes; only the result
  // part of the deletion is returned, the handle serving the announcement.
  auto deleted = co_await run_on_writer(queue, std::move(operation), std::move(announce));
  if (!deleted) co_return fail(std::move(deleted).error());
  co_return to_json(deleted->result);
}

// The set of waiting subscription ids is taken when the lambda is built, at request time; a
// receive that starts waiting between that and the read is not marked on the page.
asio::awaitable<Result<Json>> list_subscriptions(const Queue& queue,
                                                 const SubscriptionArgs::List& list) {
  if (auto checked = check_name("stream", list.stream); !checked) co_return fail(std::move(checked).error());
  auto limit = check_page(list.after, list.limit);
  if (!limit) co_return fail(std::move(limit).error());
  auto operation = [stream = list.stream, after = list.after, limit = *limit,
                    waiting = queue.signals()->waiting_subscription_ids()](StoreReader& store) {
    return store.list_subscriptions(stream, view(after), limit, waiting);
  };
  auto rows = co_await run_on_reader(queue, std::move(operation));
  if (!rows) co_return fail(std::move(rows).error());
  auto listed = subscription_page(std::move(*rows));
  if (!listed) co_return fail(std::move(listed).error());
  co_return to_json(*listed);
}

}  // namespace

// Anything other than Create is taken as List; std::get throws bad_variant_access if the variant
// holds some other alternative.
asio::awaitable<Result<Json>> queue_stream(const Queue& queue, const Json& arguments) {
  auto args = deserialize_stream_args(arguments);
  if (!args) co_return fail(invalid_arguments_error(args.error()));
  if (const auto* create = std::get_if<StreamArgs::Create>(&args->action)) {
    co_return co_await create_stream(queue, *create);
  }
  co_return co_await list_streams(queue, std::get<StreamArgs::List>(args->action));
}

// The action is tried as create, recover and delete in turn, and whatever remains is read as a
// listing.
asio::awaitable<Result<Json>> queue_subscription(const Queue& queue, const Json& arguments) {
  auto args = deserialize_subscription_args(arguments);
  if (!args) co_return fail(invalid_arguments_error(args.error()));
  if (const auto* create = std::get_if<SubscriptionArgs::Create>(&args->action)) {
    co_return co_await create_subscription(queue, *create);
  }
  if (const auto* recover = std::get_if<SubscriptionArgs::Recover>(&args->action)) {
    co_return co_await recover_subscription(queue, *recover);
  }
  if (const auto* removal = std::get_if<SubscriptionArgs::Delete>(&args->action)) {
    co_return co_await delete_subscription(queue, *removal);
  }
  co_return co_await list_subscriptions(queue, std::get<SubscriptionArgs::List>(args->action));
}

// The arguments are parsed first, so a malformed record reports invalid_arguments even when the
// agent name is also bad.
asio::awaitable<Result<Json>> queue_follow(const Queue& queue, const Json& arguments,
                                           std::string_view agent) {
  auto args = deserialize_follow_args(arguments);
  if (!args) co_return fail(invalid_arguments_error(args.error()));
  if (auto checked = check_name("agent", agent); !checked) co_return fail(std::move(checked).error());
  if (auto checked = check_name("stream", args->stream); !checked) co_return fail(std::move(checked).error());
  auto operation = [agent = std::string(agent), stream = args->stream](StoreWriter& store) {
    return store.follow_stream(agent, stream);
  };
  auto handle = co_await run_on_writer(queue, std::move(operation));
  if (!handle) co_return fail(std::move(handle).error());
  // The result uses the agent name as the label, alongside the handle returned by follow_stream.
  const FollowResult result{.agent = std::string(agent),
                            .stream = std::move(args->stream),
                            .label = std::string(agent),
                            .handle = std::move(*handle)};
  co_return to_json(result);
}

// Two writer transactions: the first reads the pending batch, the second claims it by the batch id
// it found, so a change in between makes the claim report what it meets.
asio::awaitable<Result<Json>> queue_ack(const Queue& queue, std::string_view handle) {
  // The batch as it stands: only whether a message follows it.
  auto known = co_await runs_for_delivery(InboxLooker::of(queue), std::string(handle), 1);
  auto read = [handle = std::string(handle), known = std::move(known)](StoreWriter& store) {
    return store.read_inbox_pending(handle, known);
  };
  auto pending = co_await run_on_writer(queue, std::move(read));
  if (!pending) co_return fail(std::move(pending).error());
  // A missing or non-string batch_id means nothing is pending, answered as the empty status rather
  // than an error.
  const auto batch_id = pending->find("batch_id");
  if (batch_id == pending->end() || !batch_id->is_string()) {
    const AckToolResult empty = AckToolEmpty{};
    co_return to_json(empty);
  }
  auto claim = [handle = std::string(handle),
                ack = batch_id->get<std::string>()](StoreWriter& store) {
    return store.claim_receive(handle, std::string_view(ack), false);
  };
  auto claimed = co_await run_on_writer(queue, std::move(claim));
  if (!claimed) co_return fail(std::move(claimed).error());
  // A claim that succeeded without an acknowledgement result is reported as an internal error
  // instead of a partial success.
  if (!claimed->ack_result) co_return fail(internal_error("the acknowledgement was not applied"));
  const AckToolResult acked = AckToolAcked{.ack_result = std::move(*claimed->ack_result),
                                           .acknowledged_batch = std::move(*pending)};
  co_return to_json(acked);
}

// The store's handle or error is returned unchanged; both names are checked before the write is
// queued.
asio::awaitable<Result<std::string>> prepare_description_subscription(const Queue& queue,
                                                                      std::string_view stream,
                                                                      std::string_view label) {
  if (auto checked = check_name("stream", stream); !checked) co_return fail(std::move(checked).error());
  if (auto checked = check_name("label", label); !checked) co_return fail(std::move(checked).error());
  auto operation = [stream = std::string(stream), label = std::string(label)](StoreWriter& store) {
    return store.ensure_subscription(stream, label);
  };
  co_return co_await run_on_writer(queue, std::move(operation));
}

asio::awaitable<Result<Json>> pending_description_batch(const Queue& queue,
                                                        std::string_view handle,
                                                        const RequestId& request_id,
                                                        std::uint64_t max_bytes, bool extend) {
  // The look-ahead is derived from the byte budget with no event bound, so the looker gathers
  // enough runs for a batch of up to max_bytes.
  auto known = co_await runs_for_delivery(InboxLooker::of(queue), std::string(handle),
                                          delivery_look_ahead(kNoEventBound, max_bytes));
  auto operation = [handle = std::string(handle), request_id, max_bytes, extend,
                    known = std::move(known)](StoreWriter& store) {
    return store.read_inbox_bounded(handle, request_id, max_bytes, extend, known);
  };
  co_return co_await run_on_writer(queue, std::move(operation));
}

// Runs on the reader's lane; an agent that follows nothing yields an empty optional, not an error.
asio::awaitable<Result<std::optional<AgentBinding>>> followed_subscription(const Queue& queue,
                                                                           std::string_view agent) {
  auto operation = [agent = std::string(agent)](StoreReader& store) {
    return store.agent_binding(agent);
  };
  co_return co_await run_on_reader(queue, std::move(operation));
}

}  // namespace tolvarine
