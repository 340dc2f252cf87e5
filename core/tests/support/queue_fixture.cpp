/*
 * Builds the QueueTest fixture, a queue opened over queue.db in its own temporary folder, plus
 * helpers that drive it the way the tool calls do. Each helper builds the JSON arguments, runs the
 * queue coroutine to completion through run(), and turns an unexpected error into a gtest failure.
 * After a failure it returns a placeholder value (empty string, 0, -1 ids, null Json or nullptr)
 * so the test body can continue. A receive either finishes at once or hands back a request; that
 * request goes to start_wait, and its future goes to result_of. The side connection opens lazily,
 * and replace_queue swaps the queue's stores while keeping the same runtime lanes.
 */
#include "support/queue_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/inbox_address.h"
#include "queue/operations.h"

namespace tolvarine::testing {

// path_ is built from dir_ and the queue from runtime_, which works only because the header
// declares dir_, path_, runtime_ and queue_ in that order. Throwing here keeps any test body from
// running on a queue that failed to open.
QueueTest::QueueTest() : path_(dir_.file("queue.db")), runtime_(4) {
  auto opened = open_queue(path_, runtime_.store_lanes());
  if (!opened) throw std::runtime_error(opened.error());
  queue_ = std::move(*opened);
}

QueueTest::~QueueTest() = default;

SideConnection& QueueTest::side() {
  // Opened on first use, so tests that never inspect the file hold no extra connection.
  if (!side_) side_ = std::make_unique<SideConnection>(path_);
  return *side_;
}

std::unique_ptr<StoreConnection> QueueTest::open_writer_connection() { return must_open_writer(path_); }
std::unique_ptr<StoreConnection> QueueTest::open_reader_connection() { return must_open_reader(path_); }

// Assigning queue_ drops only the fixture's reference. Anything still holding the old queue
// through shared_queue() keeps it alive.
void QueueTest::replace_queue(std::unique_ptr<StoreWriter> writer,
                              std::unique_ptr<StoreReader> reader,
                              std::uint64_t restart_log_above) {
  queue_ = new_queue(std::move(writer), std::move(reader), runtime_.store_lanes(),
                     restart_log_above);
}

std::int64_t QueueTest::make_stream(std::string_view name) {
  const Json arguments{{"action", "create"}, {"name", name}};
  auto created = run(queue_stream(*queue_, arguments));
  EXPECT_TRUE(created) << error_text(created.error());
  // The id is read back from the streams table rather than from the create result. If creation
  // failed, EXPECT_TRUE records the failure but continues, and integer() then finds no row and
  // returns -1.
  return side().integer("SELECT id FROM streams WHERE name = '" + std::string(name) + "'");
}

std::string QueueTest::make_subscription(std::string_view stream, std::string_view label) {
  // Starting at the earliest message lets the subscription see messages published before it was
  // made.
  const Json arguments{
      {"action", "create"}, {"stream", stream}, {"label", label}, {"start_at", "earliest"}};
  auto created = run(queue_subscription(*queue_, arguments));
  if (!created) {
    ADD_FAILURE() << error_text(created.error());
    return std::string();
  }
  return created->at("handle").get<std::string>();
}

InboxTarget QueueTest::target_of(std::string_view handle) {
  // The inbox address is kInboxUriPrefix followed directly by the handle. On a failed lookup, the
  // returned target keeps that address with -1 ids and an empty label.
  const std::string address = std::string(kInboxUriPrefix) + std::string(handle);
  auto target = run(lookup_inbox(*queue_, address));
  if (!target) {
    ADD_FAILURE() << error_text(target.error());
    return InboxTarget{.address = address, .subscription_id = -1, .stream_id = -1, .label = {}};
  }
  return *target;
}

Result<PublishOutput> QueueTest::publish(const Json& arguments) {
  return run(queue_publish(*queue_, arguments));
}

std::uint64_t QueueTest::must_publish(std::string_view stream, std::string_view key,
                                      const Json& payload) {
  const Json arguments{{"stream", stream}, {"idempotency_key", key}, {"payload", payload}};
  auto published = publish(arguments);
  if (!published) {
    ADD_FAILURE() << error_text(published.error());
    return 0;
  }
  // On success the sequence comes from the publish result's JSON. 0 is returned only after a
  // recorded failure.
  return published->result.at("sequence").get<std::uint64_t>();
}

Result<ReceiveOutcome> QueueTest::receive(const Json& arguments) {
  // Every receive from this fixture uses the same request id, 7.
  const RequestId id(std::uint64_t{7});
  return run(queue_receive(*queue_, arguments, id, false));
}

Json QueueTest::receive_done(const Json& arguments) {
  auto outcome = receive(arguments);
  if (!outcome) {
    ADD_FAILURE() << error_text(outcome.error());
    return Json();
  }
  // A receive outcome is either Done, holding the result, or Wait, holding the request that will
  // finish later. This helper accepts only Done.
  if (auto* done = std::get_if<ReceiveOutcome::Done>(&outcome->value)) return done->result;
  ADD_FAILURE() << "the receive waits";
  return Json();
}

std::shared_ptr<ReceiveRequest> QueueTest::receive_waiting(const Json& arguments) {
  auto outcome = receive(arguments);
  if (!outcome) {
    ADD_FAILURE() << error_text(outcome.error());
    return nullptr;
  }
  if (auto* wait = std::get_if<ReceiveOutcome::Wait>(&outcome->value)) return wait->request;
  // Shows the finished result compactly, so the failure message says what the receive returned
  // instead of waiting.
  ADD_FAILURE() << "the receive finished: "
                << compact(std::get<ReceiveOutcome::Done>(outcome->value).result);
  return nullptr;
}

QueueTest::Started<Result<Json>> QueueTest::start_wait(std::shared_ptr<ReceiveRequest> request,
                                                 CancellationToken cancellation) {
  // The wait runs on the runtime's executor as its own task. The caller gets a future it can
  // collect later with result_of or take, both of which wait only within a bound.
  return start(wait_for_commit(std::move(request), std::move(cancellation)));
}

Json QueueTest::result_of(Started<Result<Json>>& wait) {
  auto result = take(wait, "a waiting receive");
  if (!result) {
    ADD_FAILURE() << error_text(result.error());
    return Json();
  }
  return *result;
}

bool QueueTest::is_waiting(std::string_view handle) {
  // Checks the handle against the set the queue's signals report through waiting_subscription_ids.
  return signals().waiting_subscription_ids().contains(handle);
}

void wait_until(const std::function<bool()>& condition, const char* what) {
  // Polls with yield instead of sleeping, so it notices the change at once. Past the deadline it
  // aborts the whole process, so a hang shows up as a crash with a message rather than a stuck
  // suite.
  const auto deadline = std::chrono::steady_clock::now() + test_support::generous_bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%s did not happen within the bound\n", what);
      // Flushed before abort, which skips normal stdio cleanup.
      std::fflush(stderr);
      std::abort();
    }
    std::this_thread::yield();
  }
}

}  // namespace tolvarine::testing
