#include "queue/receive.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "api/args.h"
#include "api/results.h"
#include "api/wire_size.h"
#include "queue/inbox_look.h"
#include "queue/store_calls.h"
#include "queue/validation.h"
#include "runtime/wait.h"

namespace tolvarine {
namespace {

ApiError cancelled_error() {
  return new_api_error(ErrorCode::request_cancelled, "receive request was cancelled");
}

Json superseded_result(const ReceiveRequest& request) {
  return superseded_result_json(request.claim.handle, request.max_events, request.max_bytes,
                                request.wait, request.claim.ack_result);
}

InboxLooker looker_of(const ReceiveRequest& request) {
  return InboxLooker{request.reader_lane, request.reader, request.writer_lane, request.writer,
                     request.examined};
}

asio::awaitable<Result<SealOutcome>> seal_receive_batch(const ReceiveRequest& request) {
  // Past what looks found undeliverable: the seal reads none of it again.
  auto operation = [claim = request.claim, max_events = request.max_events,
                    max_bytes = request.max_bytes, id = request.request_id,
                    known = request.examined->known(request.claim.handle)](StoreWriter& store) {
    return store.seal_next_batch(claim, max_events, max_bytes, id, known);
  };
  co_return co_await run_on_writer(*request.writer_lane, request.writer, std::move(operation));
}

// Whether the receive may find something: a pending batch or a deliverable
// message past what it examined. Moves the examined position, and goes far
// enough past a batch that the seal and send which follow walk only what
// committed since. A failed look, or a subscription the reader no longer
// finds, answers yes: the seal then decides, as it always did.
asio::awaitable<bool> may_have_events(ReceiveRequest& request) {
  auto scan = co_await look_at_inbox(looker_of(request), request.claim.handle,
                                     request.examined_through,
                                     delivery_look_ahead(request.max_events, request.max_bytes));
  if (!scan || !scan->found) co_return true;
  request.examined_through = scan->examined_through;
  request.label = std::move(scan->label);
  co_return scan->has_events();
}

// Whether the labels of the commits since the examined position (its own, or
// the further one another look of the subscription reached) rule them all
// out, with no look in the store. Sound only while nothing was pending
// or deliverable at the last look: a batch can only be sealed from a
// deliverable message, so none can have appeared without one of those
// commits. Every turn that goes on waiting leaves the receive in that state.
asio::awaitable<bool> commits_bring_nothing(ReceiveRequest& request) {
  if (!request.label) co_return false;
  const std::int64_t examined =
      std::max(request.examined_through, request.examined->quiet_through(request.claim.handle));
  const auto through = request.signals->commits_without_any_for(
      request.claim.stream_id, static_cast<std::uint64_t>(examined), *request.label);
  if (!through) co_return false;
  request.examined_through = static_cast<std::int64_t>(*through);
  co_await note_ruled_out(looker_of(request), request.claim.subscription_id, request.claim.handle,
                          UndeliverableRun{examined, request.examined_through});
  co_return true;
}

// The finished result for a seal's outcome; `ended_by` is reported for a
// newly sealed batch.
asio::awaitable<Result<Json>> send_receive_batch(const ReceiveRequest& request,
                                                 const SealOutcome& outcome, WaitEnd ended_by) {
  PendingBatch batch;
  if (const auto* pending = std::get_if<SealOutcome::Pending>(&outcome.value)) {
    batch = pending->batch;
    ended_by = WaitEnd::pending_batch;
  } else if (const auto* sealed = std::get_if<SealOutcome::Sealed>(&outcome.value)) {
    batch = sealed->batch;
  } else if (std::holds_alternative<SealOutcome::Superseded>(outcome.value)) {
    co_return superseded_result(request);
  } else {
    co_return no_wait_result_json(request.claim.handle, request.max_events, request.max_bytes,
                                  request.wait, request.claim.ack_result);
  }
  auto operation = [claim = request.claim, batch = std::move(batch), ended_by,
                    next = NextReceiveSettings{.max_events = request.max_events,
                                               .max_bytes = request.max_bytes,
                                               .wait = request.wait},
                    id = request.request_id, with_result_type = request.with_result_type,
                    known = request.examined->known(request.claim.handle)](StoreWriter& store) {
    return store.send_pending_batch(claim, batch, ended_by, next, id, with_result_type, known);
  };
  auto sent = co_await run_on_writer(*request.writer_lane, request.writer, std::move(operation));
  if (!sent) co_return fail(std::move(sent).error());
  co_return to_json(*sent);
}

// A finished result, or nothing when nothing is deliverable and the receive
// may wait.
asio::awaitable<Result<std::optional<Json>>> receive_attempt(const ReceiveRequest& request,
                                                             WaitEnd ended_by) {
  auto sealed = co_await seal_receive_batch(request);
  if (!sealed) co_return fail(std::move(sealed).error());
  if (request.wait && std::holds_alternative<SealOutcome::Empty>(sealed->value)) {
    co_return std::optional<Json>();
  }
  auto sent = co_await send_receive_batch(request, *sealed, ended_by);
  if (!sent) co_return fail(std::move(sent).error());
  co_return std::optional<Json>(std::move(*sent));
}

// The receivers that a claim's store task subscribes for the receive.
struct ClaimSignals {
  LabelCommitReceiver commits;
  TakeoverReceiver takeovers;
};

ApiError acknowledge_only_misuse() {
  return new_api_error(ErrorCode::invalid_arguments,
                       "max_events 0 only acknowledges: pass ack, and neither max_bytes nor wait");
}

// The acknowledge-only form: no takeover, no signal.
asio::awaitable<Result<ReceiveOutcome>> acknowledge_only(const Queue& queue,
                                                         const ReceiveArgs& args) {
  if (!args.ack || args.max_bytes || args.wait) co_return fail(acknowledge_only_misuse());
  auto claim = [handle = args.handle, ack = *args.ack](StoreWriter& store) {
    return store.claim_receive(handle, std::string_view(ack), false);
  };
  auto claimed = co_await run_on_writer(queue, std::move(claim));
  if (!claimed) co_return fail(std::move(claimed).error());
  if (!claimed->ack_result) co_return fail(internal_error("the acknowledgement was not applied"));
  const ReceiveResult acked = ReceiveAcked{.ack_result = std::move(*claimed->ack_result)};
  ReceiveOutcome outcome{ReceiveOutcome::Done{to_json(acked)}};
  co_return std::move(outcome);
}

}  // namespace

asio::awaitable<Result<ReceiveOutcome>> queue_receive(const Queue& queue, const Json& arguments,
                                                      const RequestId& request_id,
                                                      bool with_result_type) {
  auto args = deserialize_receive_args(arguments);
  if (!args) co_return fail(invalid_arguments_error(args.error()));
  if (args->max_events == 0) co_return co_await acknowledge_only(queue, *args);
  if (!args->max_bytes) {
    co_return fail(ErrorCode::invalid_arguments,
                   "max_bytes is required when max_events is at least 1");
  }
  if (*args->max_bytes == 0) co_return fail(ErrorCode::invalid_arguments, "max_bytes must be at least 1");

  auto claim = [handle = args->handle, ack = args->ack](StoreWriter& store) {
    return store.claim_receive(
        handle, ack ? std::optional<std::string_view>(*ack) : std::nullopt, true);
  };
  // Raised, then subscribe to commits, then to takeovers: the commit receiver
  // exists before the first look at the store, and the takeover receiver has
  // already seen this receive's own raise. The store task does all three once
  // the claim committed and before the lane runs the next write: an older
  // waiting receive ends even if this request is cancelled meanwhile, and no
  // delete can slip in between and leave a channel behind for a subscription
  // that is gone.
  auto watched = std::make_shared<std::optional<ClaimSignals>>();
  auto announce = [signals = queue.signals(), watched](const Result<ClaimOutcome>& claimed) {
    if (!claimed) return;
    signals->raise_takeover_signal(claimed->handle, claimed->owner_generation);
    watched->emplace(ClaimSignals{.commits = signals->watch_commits_for(
                                      claimed->stream_id, claimed->label, claimed->handle,
                                      claimed->subscription_id),
                                  .takeovers = signals->watch_takeover_signal(claimed->handle)});
  };
  auto claimed = co_await run_on_writer(queue, std::move(claim), std::move(announce));
  if (!claimed) co_return fail(std::move(claimed).error());

  const auto& signals = queue.signals();
  auto commits = std::move((*watched)->commits);
  auto takeovers = std::move((*watched)->takeovers);
  auto request = std::make_shared<ReceiveRequest>(ReceiveRequest{
      .claim = std::move(*claimed),
      .max_events = args->max_events,
      .max_bytes = std::min(*args->max_bytes, kResultByteLimit),
      .wait = args->wait.value_or(true),
      .request_id = request_id,
      .with_result_type = with_result_type,
      .writer = queue.writer(),
      .reader = queue.reader(),
      .signals = signals,
      .examined = queue.examined(),
      .writer_lane = &queue.writer_lane(),
      .reader_lane = &queue.reader_lane(),
      .commits = std::move(commits),
      .takeovers = std::move(takeovers),
  });

  // Every receive looks on the reader first, so that its seal and send walk
  // nothing that a look found undeliverable; one that may wait and finds
  // nothing pending or deliverable waits without a write of its own.
  const bool may_have = co_await may_have_events(*request);
  if (request->wait && !may_have) {
    ReceiveOutcome wait{ReceiveOutcome::Wait{std::move(request)}};
    co_return std::move(wait);
  }
  auto attempt = co_await receive_attempt(*request, WaitEnd::backlog);
  if (!attempt) co_return fail(std::move(attempt).error());
  if (*attempt) {
    ReceiveOutcome done{ReceiveOutcome::Done{std::move(**attempt)}};
    co_return std::move(done);
  }
  ReceiveOutcome wait{ReceiveOutcome::Wait{std::move(request)}};
  co_return std::move(wait);
}

asio::awaitable<Result<Json>> wait_for_commit(std::shared_ptr<ReceiveRequest> request,
                                              CancellationToken cancellation) {
  auto& receive = *request;
  const auto guard = receive.signals->enter_receive_wait(receive.claim.handle);
  if (cancellation.is_cancelled()) co_return fail(cancelled_error());
  // A newer receive may have claimed between this one's claim and now.
  if (receive.takeovers.borrow_and_update() != receive.claim.owner_generation) {
    co_return superseded_result(receive);
  }
  for (;;) {
    // Priority: the request's cancellation, then takeover, then commit.
    const auto ready = co_await first_ready(cancellation, receive.takeovers, receive.commits);
    if (ready == 0) co_return fail(cancelled_error());
    if (ready == 1) {
      // Changed (a retirement first raises to the largest value) or closed.
      if (!receive.takeovers.has_changed() ||
          receive.takeovers.borrow_and_update() != receive.claim.owner_generation) {
        co_return superseded_result(receive);
      }
      continue;
    }
    if (!receive.commits.has_changed()) co_return fail(internal_error("the commit signal closed"));
    // Marked seen before the look: a commit during it, or during the
    // attempt, wakes the next turn.
    receive.commits.borrow_and_update();
    if (co_await commits_bring_nothing(receive)) continue;
    const bool worth_sealing = co_await may_have_events(receive);
    if (cancellation.is_cancelled()) co_return fail(cancelled_error());
    if (!worth_sealing) continue;
    auto sealed = co_await seal_receive_batch(receive);
    if (cancellation.is_cancelled()) co_return fail(cancelled_error());
    if (!sealed) co_return fail(std::move(sealed).error());
    if (std::holds_alternative<SealOutcome::Empty>(sealed->value)) continue;
    auto sent = co_await send_receive_batch(receive, *sealed, WaitEnd::commit);
    if (cancellation.is_cancelled()) co_return fail(cancelled_error());
    co_return std::move(sent);
  }
}

}  // namespace tolvarine
