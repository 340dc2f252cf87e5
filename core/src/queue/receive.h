// Receiving at the queue level: the claim, one attempt to seal and send a
// batch, and the timer-free wait for commits.
//
// Every receive that asks for messages (max_events >= 1) takes the
// subscription over, even without waiting: its claim raises the owner
// generation, and from then on every later step of an older receive ends
// superseded. The acknowledge-only form (max_events 0, with ack) takes nothing
// over and disturbs no waiting receive. An acknowledgement applied by a claim
// stays, whatever happens later, and every result of the receive carries it.
//
// The request's JSON-RPC id and its newest-protocol flag are used only to
// measure results against max_bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "api/json.h"
#include "api/response.h"
#include "queue/queue.h"
#include "queue/signals.h"
#include "runtime/cancellation.h"
#include "store/records.h"

namespace tolvarine {

// One delivering receive after its claim, handed from step to step and into
// the wait.
struct ReceiveRequest {
  ClaimOutcome claim;
  std::uint64_t max_events;  // at least 1
  std::uint64_t max_bytes;   // 1 to 16384
  bool wait;
  RequestId request_id;
  bool with_result_type;
  std::shared_ptr<WriterSide> writer;
  std::shared_ptr<ReaderSide> reader;
  std::shared_ptr<QueueSignals> signals;
  std::shared_ptr<ExaminedPositions> examined;
  BlockingLane* writer_lane;
  BlockingLane* reader_lane;
  // Subscribed before the first look at the store: a commit after that look
  // still wakes the wait.
  LabelCommitReceiver commits;
  // Subscribed after this receive's own raise: it never wakes on it.
  TakeoverReceiver takeovers;
  // The wait's own position: nothing up to it was deliverable. Every look
  // starts past it and past what other looks of the subscription found.
  std::int64_t examined_through = 0;
  // The subscription's label, once a look in the store has found it: with
  // it, commits whose labels rule them out need no look.
  std::optional<std::string> label{};
};

struct ReceiveOutcome {
  struct Done {
    Json result;  // a ReceiveResult
  };
  // Nothing was deliverable and the receive may wait: run wait_for_commit.
  struct Wait {
    std::shared_ptr<ReceiveRequest> request;
  };
  std::variant<Done, Wait> value;
};

// Checks the arguments (ReceiveArgs; max_bytes required and at least 1 with
// max_events >= 1, lowered to 16384, wait true by default; max_events 0 only
// with ack and neither max_bytes nor wait), claims the subscription and makes
// the first attempt: the pending batch again (ended_by pending_batch), a new
// batch (backlog), superseded, or, when nothing is deliverable, empty
// (no_wait) or Wait.
asio::awaitable<Result<ReceiveOutcome>> queue_receive(const Queue& queue, const Json& arguments,
                                                      const RequestId& request_id,
                                                      bool with_result_type);

// Waits for a commit that brings this receive a batch (ended_by commit, or
// pending_batch), and ends superseded when a newer receive takes the
// subscription or it is deleted. A commit first is judged by the labels the
// commit signal holds, else by a look on the reader; only when the inbox has
// a pending batch or a deliverable message (or the look fails) does the
// writer seal and send, so a commit that brings nothing costs no write. Counts as a waiting receive on the
// subscription until it ends in any way, including being dropped. Looks at
// `cancellation` before anything else, every time it wakes: cancelled, it
// ends with request_cancelled "receive request was cancelled" (a store step
// already started runs to its end first). It also honours Asio's cancellation
// of the awaiting operation. A commit signal that closes gives internal "the
// commit signal closed".
asio::awaitable<Result<Json>> wait_for_commit(std::shared_ptr<ReceiveRequest> request,
                                              CancellationToken cancellation);

}  // namespace tolvarine
