/*
 * Exercises the queue's tool operations end to end through the fixture: stream and subscription
 * actions, acknowledging, inbox addresses, following, the description subscription, and opening a
 * queue file. Each operation is an awaitable that `run` drives to a `Result`, so a test reads its
 * JSON answer or its error code and message directly. Failure cases swap in `DelegatingStore`
 * subclasses with `replace_queue` before calling any operation; these wrap real writer or reader
 * connections and throw, fail or hold chosen calls. Every other call reaches the real store
 * unchanged.
 */
#include "queue/operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/inbox_address.h"
#include "api/panic.h"
#include "api/wire_size.h"
#include "queue/inbox.h"
#include "support/delegating_store.h"
#include "support/queue_fixture.h"

namespace tolvarine::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Shorthands that run the stream and subscription tools synchronously, and that build an inbox
// address by putting `kInboxUriPrefix` in front of a subscription handle.
class QueueOperationsTest : public QueueTest {
 protected:
  Result<Json> stream(const Json& arguments) { return run(queue_stream(queue(), arguments)); }
  Result<Json> subscription(const Json& arguments) {
    return run(queue_subscription(queue(), arguments));
  }
  static std::string address_of(std::string_view handle) {
    return std::string(kInboxUriPrefix) + std::string(handle);
  }
};

// "b" is created before "a", yet a one-item page lists "a" first, so listing follows name order
// and not creation order. `next_after` names the last stream of a page and is null on the last
// page.
TEST_F(QueueOperationsTest, StreamsAreCreatedOnceAndListedByPage) {
  EXPECT_EQ(stream({{"action", "create"}, {"name", "b"}}).value(),
            (Json{{"status", "created"}, {"stream", "b"}}));
  stream({{"action", "create"}, {"name", "a"}}).value();
  auto again = stream({{"action", "create"}, {"name", "a"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::stream_exists);

  EXPECT_EQ(stream({{"action", "list"}, {"limit", 1}}).value(),
            (Json{{"status", "listed"}, {"streams", {"a"}}, {"next_after", "a"}}));
  EXPECT_EQ(stream({{"action", "list"}, {"after", "a"}}).value(),
            (Json{{"status", "listed"}, {"streams", {"b"}}, {"next_after", nullptr}}));

  // Each refused call is paired with the exact message it must produce, and every one carries
  // `invalid_arguments`.
  struct Case {
    Json arguments;
    std::string message;
  };
  // The third case has both an empty `after` and a zero `limit`, and it must report `after`.
  const Case refusals[] = {
      {{{"action", "create"}, {"name", ""}}, "name must be 1 to 128 bytes, without control characters"},
      {{{"action", "list"}, {"limit", 0}}, "limit must be 1 to 100"},
      {{{"action", "list"}, {"after", ""}, {"limit", 0}},
       "after must be 1 to 128 bytes, without control characters"},
  };
  for (const auto& c : refusals) {
    auto refused = stream(c.arguments);
    ASSERT_FALSE(refused) << compact(c.arguments);
    EXPECT_EQ(refused.error().code, ErrorCode::invalid_arguments);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // An unknown action only has its message prefix checked, because the text after the prefix is
  // not fixed here.
  auto unknown = stream({{"action", "drop"}});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("invalid arguments: "));
}

// No stream is named anywhere in this test, so every action here must fall back to "agents".
// Recovering an existing label returns the same handle and the new metadata.
TEST_F(QueueOperationsTest, SubscriptionActionsDefaultToTheAgentsStream) {
  make_stream("agents");
  const Json created = subscription({{"action", "create"}, {"label", "ann"}}).value();
  EXPECT_EQ(created.at("status"), "created");
  EXPECT_EQ(created.at("stream"), "agents");
  const Json recovered =
      subscription({{"action", "recover"}, {"label", "ann"}, {"metadata", {{"role", "x"}}}}).value();
  EXPECT_EQ(recovered.at("handle"), created.at("handle"));
  EXPECT_EQ(recovered.at("metadata"), (Json{{"role", "x"}}));

  const Json listed = subscription({{"action", "list"}}).value();
  EXPECT_EQ(listed.at("stream"), "agents");
  ASSERT_EQ(listed.at("subscriptions").size(), 1u);
  // `waiting` is false because no receive is parked on this subscription.
  EXPECT_EQ(listed.at("subscriptions").at(0).at("waiting"), false);

  // A 1100-byte string in the metadata already serializes to more than the 1024-byte limit.
  auto oversized = subscription({{"action", "create"},
                                 {"label", "big"},
                                 {"metadata", {{"pad", std::string(1100, 'p')}}}});
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message, "metadata must serialize to at most 1024 bytes");

  EXPECT_EQ(subscription({{"action", "delete"}, {"label", "ann"}}).value(),
            (Json{{"status", "deleted"}, {"stream", "agents"}, {"label", "ann"}}));
  // A second delete of the same label finds nothing to delete.
  auto gone = subscription({{"action", "delete"}, {"label", "ann"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::subscription_not_found);
}

// The queue cuts the rows after the reader is released: pages still fit,
// page through every subscription once, and stop at an entry too large.
TEST_F(QueueOperationsTest, SubscriptionListsAreCutToPagesThatFit) {
  make_stream("s");
  std::set<std::string> made;
  // Thirty entries of about 1000 bytes each cannot fit one result even at `limit` 100, so the
  // queue must cut the pages itself. Labels agent-10 to agent-39 all have two digits, so name
  // order equals creation order.
  for (int n = 0; n < 30; ++n) {
    const std::string label = "agent-" + std::to_string(10 + n);
    subscription({{"action", "create"},
                  {"stream", "s"},
                  {"label", label},
                  {"metadata", {{"about", std::string(1000, 'a')}}}})
        .value();
    made.insert(label);
  }
  std::set<std::string> seen;
  Json after = nullptr;
  int pages = 0;
  // Each page must fit the wire limit and repeat no label. Its `next_after` must be its own last
  // label, so the next request resumes exactly after it.
  do {
    Json arguments{{"action", "list"}, {"stream", "s"}, {"limit", 100}};
    if (!after.is_null()) arguments["after"] = after;
    const Json page = subscription(arguments).value();
    EXPECT_LE(tool_result_wire_bytes(page, placeholder_request_id(), true), kResultByteLimit);
    ASSERT_FALSE(page.at("subscriptions").empty());
    for (const auto& entry : page.at("subscriptions")) {
      EXPECT_TRUE(seen.insert(entry.at("label").get<std::string>()).second);
    }
    after = page.at("next_after");
    if (!after.is_null()) {
      EXPECT_EQ(after, page.at("subscriptions").back().at("label"));
    }
    ++pages;
  } while (!after.is_null());
  EXPECT_EQ(seen, made);
  // At least four pages proves the cut happened well below the requested limit of 100.
  EXPECT_GE(pages, 4);

  // SQLite's printf with precision 20000 on `%c` repeats the character, giving one entry too large
  // for any page on its own. That is reported as an internal error with no details, since no page
  // could ever carry it.
  side().exec("UPDATE subscriptions SET metadata = json_object('pad', printf('%.20000c', 'x')) "
              "WHERE label = 'agent-10'");
  auto stuck = subscription({{"action", "list"}, {"stream", "s"}});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().code, ErrorCode::internal);
  EXPECT_EQ(stuck.error().message, "a subscription discovery entry exceeds the result byte limit");
  EXPECT_FALSE(stuck.error().details);
  // Metadata that is not JSON fails the whole listing, and the parser's message follows the
  // prefix.
  side().exec("UPDATE subscriptions SET metadata = 'nope' WHERE label = 'agent-10'");
  auto unreadable = subscription({{"action", "list"}, {"stream", "s"}});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("stored subscription metadata is not JSON: "));
  auto missing = subscription({{"action", "list"}, {"stream", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::stream_not_found);
}

// With nothing pending, acknowledging answers `empty` and commits nothing.
TEST_F(QueueOperationsTest, TheAckToolAcknowledgesThePendingBatchAsItStood) {
  const auto stream_id = make_stream("s");
  const std::string me = make_subscription("s", "me");
  const Json empty{{"status", "empty"}};
  EXPECT_EQ(run(queue_ack(queue(), me)).value(), empty);

  must_publish("s", "one", {{"n", 1}});
  const RequestId id(std::uint64_t{1});
  // Showing the pending batch gives it a `batch_id`, which the acknowledgement must echo back.
  const Json shown = run(pending_description_batch(queue(), me, id, 16384, false)).value();
  ASSERT_TRUE(shown.contains("batch_id"));

  // The signal watch is taken before the acknowledgement, so any commit signal the acknowledgement
  // sent would show up as a change.
  auto commits = signals().watch_commit_signal(stream_id);
  const Json acked = run(queue_ack(queue(), me)).value();
  // The answer carries the outcome and the batch exactly as it was shown. A second acknowledgement
  // then finds nothing, because the batch is gone.
  EXPECT_EQ(acked, (Json{{"status", "acked"},
                         {"ack_result", {{"batch_id", shown.at("batch_id")}, {"outcome", "committed"}}},
                         {"acknowledged_batch", shown}}));
  EXPECT_EQ(run(queue_ack(queue(), me)).value(), empty);
  // Acknowledging commits no message, so it wakes nobody.
  EXPECT_FALSE(commits.has_changed());

  // A handle of valid shape that no subscription owns.
  auto unknown = run(queue_ack(queue(), "sub_00000000000000000000000000000000"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::subscription_not_found);
}

TEST_F(QueueOperationsTest, InboxAddressesResolveOnlyForExistingSubscriptions) {
  const auto stream_id = make_stream("s");
  const std::string me = make_subscription("s", "me");
  const std::string unknown_handle = "sub_0123456789abcdef0123456789abcdef";
  // A wrong scheme, a batch-style id, an extra path segment and an unknown handle must all fail
  // the same way. The lookup, the existence check and the resource read each give the same message
  // for all four.
  const std::string not_addresses[] = {
      "other://inbox/" + me,
      std::string(kInboxUriPrefix) + "bat_0123",
      std::string(kInboxUriPrefix) + me + "/x",
      address_of(unknown_handle),
  };
  for (const auto& text : not_addresses) {
    auto target = run(lookup_inbox(queue(), text));
    ASSERT_FALSE(target) << text;
    EXPECT_EQ(target.error().code, ErrorCode::subscription_not_found);
    EXPECT_EQ(target.error().message, "no subscription has an inbox at that address");
    EXPECT_FALSE(inbox_exists(queue(), text)) << text;
    auto read = run(read_inbox_resource(queue(), text, RequestId(std::uint64_t{1}), false));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, "no subscription has an inbox at that address");
  }

  const auto target = run(lookup_inbox(queue(), address_of(me))).value();
  EXPECT_EQ(target.address, address_of(me));
  EXPECT_EQ(target.stream_id, stream_id);
  EXPECT_TRUE(inbox_exists(queue(), address_of(me)));

  // After one publish, reading the resource returns the inbox as JSON text under the same URI.
  // This is the first delivery of that event, and `ttlMs` is 0.
  must_publish("s", "one");
  const auto read =
      run(read_inbox_resource(queue(), address_of(me), RequestId(std::uint64_t{1}), true)).value();
  EXPECT_EQ(read.at("contents").at(0).at("uri"), address_of(me));
  const Json inbox = *parse_json(read.at("contents").at(0).at("text").get<std::string>());
  EXPECT_EQ(inbox.at("status"), "events");
  EXPECT_EQ(inbox.at("delivery_attempt"), 1);
  EXPECT_EQ(read.at("ttlMs"), 0);
}

// Before any follow, the agent has no binding. Following then creates a subscription whose label
// is the agent's name and records it as that agent's binding.
TEST_F(QueueOperationsTest, FollowingBindsAnAgentToItsOwnSubscription) {
  EXPECT_EQ(run(followed_subscription(queue(), "ann")).value(), std::nullopt);
  const Json followed = run(queue_follow(queue(), Json{{"stream", "s"}}, "ann")).value();
  EXPECT_EQ(followed.at("status"), "following");
  EXPECT_EQ(followed.at("agent"), "ann");
  EXPECT_EQ(followed.at("label"), "ann");
  const auto binding = run(followed_subscription(queue(), "ann")).value();
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->stream, "s");
  EXPECT_EQ(binding->label, "ann");
  EXPECT_EQ(binding->handle, followed.at("handle"));

  // The agent name is checked like a label, and arguments other than the expected ones are refused
  // outright.
  auto nameless = run(queue_follow(queue(), Json{{"stream", "s"}}, ""));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message, "agent must be 1 to 128 bytes, without control characters");
  auto extra = run(queue_follow(queue(), Json{{"stream", "s"}, {"x", 1}}, "ann"));
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().message.starts_with("invalid arguments: "));
}

// Preparing twice with the same agent and label returns the handle made the first time. A label
// with a newline is refused by the label rule.
TEST_F(QueueOperationsTest, TheDescriptionSubscriptionIsPreparedOnceAndKept) {
  const auto handle = run(prepare_description_subscription(queue(), "desk", "board")).value();
  EXPECT_EQ(run(prepare_description_subscription(queue(), "desk", "board")).value(), handle);
  auto refused = run(prepare_description_subscription(queue(), "desk", "a\nb"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "label must be 1 to 128 bytes, without control characters");
}

// A store whose chosen operations throw once, as a broken invariant would.
class ThrowingStore : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;
  // `std::exchange` clears each flag as it fires, so only the first matching call throws and later
  // calls reach the real store.
  bool throw_on_create = false;
  bool throw_on_list = false;

  Result<StreamResult> create_stream(std::string_view name) override {
    if (std::exchange(throw_on_create, false)) throw std::runtime_error("disk on fire");
    return DelegatingStore::create_stream(name);
  }
  Result<StreamRows> list_streams(std::optional<std::string_view> after,
                                  std::uint64_t limit) override {
    if (std::exchange(throw_on_list, false)) panic("a reader invariant");
    return DelegatingStore::list_streams(after, limit);
  }
};

// A writer exception comes back as `internal` with its `what()` text after "the storage task
// failed: ". A reader `panic` comes back after "the reader task failed: panicked: ". The identical
// retries then succeed, which shows both lanes still serve calls afterwards.
TEST_F(QueueOperationsTest, AFailedStoreTaskIsAnInternalErrorAndTheConnectionGoesOn) {
  auto writer = std::make_unique<ThrowingStore>(open_writer_connection());
  auto reader = std::make_unique<ThrowingStore>(open_reader_connection());
  writer->throw_on_create = true;
  reader->throw_on_list = true;
  replace_queue(std::move(writer), std::move(reader));

  auto failed = stream({{"action", "create"}, {"name", "a"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::internal);
  EXPECT_EQ(failed.error().message, "the storage task failed: disk on fire");
  EXPECT_FALSE(failed.error().details);
  EXPECT_TRUE(stream({{"action", "create"}, {"name", "a"}}));

  auto unread = stream({{"action", "list"}});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "the reader task failed: panicked: a reader invariant");
  EXPECT_EQ(stream({{"action", "list"}}).value().at("streams"), Json::array({"a"}));
}

// A reader whose handle lookups break down, one way or the other.
class BrokenLookupStore : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;
  // Selects how every handle lookup fails: with a `storage_busy` result, or by throwing.
  enum class Breakdown { storage_error, exception } breakdown = Breakdown::storage_error;

  // Ignores the handle, so every subscription lookup on this reader fails.
  Result<SubscriptionRef> subscription_by_handle(std::string_view) override {
    if (breakdown == Breakdown::exception) throw std::runtime_error("disk on fire");
    return fail(ErrorCode::storage_busy, "storage failed: database is locked");
  }
};

// `inbox_exists` turns any lookup failure into false, while `lookup_inbox` passes the store's
// error code through.
TEST_F(QueueOperationsTest, AnInboxWhoseLookupBreaksDownDoesNotExist) {
  make_stream("s");
  const std::string address = address_of(make_subscription("s", "me"));
  ASSERT_TRUE(inbox_exists(queue(), address));
  auto reader = std::make_unique<BrokenLookupStore>(open_reader_connection());
  auto& broken = *reader;
  replace_queue(open_writer_connection(), std::move(reader));

  EXPECT_FALSE(inbox_exists(queue(), address));
  auto target = run(lookup_inbox(queue(), address));
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().code, ErrorCode::storage_busy);

  // Throwing is the case where a held reader mutex could stay locked, so the check is repeated
  // right after it.
  broken.breakdown = BrokenLookupStore::Breakdown::exception;
  EXPECT_FALSE(inbox_exists(queue(), address));
  // The reader's mutex was released on the way out.
  EXPECT_FALSE(inbox_exists(queue(), address));
}

// A store that holds each publish until the test lets it go.
class HeldPublishStore : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;
  // Each promise can be set once, so this store serves a single publish. A second publish would
  // throw `std::future_error` from `set_value` on `entered`.
  std::promise<void> entered;
  std::promise<void> release;

  Result<PublishOutcome> publish_event(const PublishRequest& request) override {
    entered.set_value();
    release.get_future().wait();
    return DelegatingStore::publish_event(request);
  }
};

// Cancellation must win the race: index 1 is the cancellation branch of the `||` operator.
TEST_F(QueueOperationsTest, APublishWhoseRequestWasCancelledStillCommitsAndWakesWaiters) {
  auto writer = std::make_unique<HeldPublishStore>(open_writer_connection());
  auto& held = *writer;
  replace_queue(std::move(writer), open_reader_connection());
  make_stream("s");
  const std::string me = make_subscription("s", "me");
  auto waiting = receive_waiting({{"handle", me}, {"max_events", 1}, {"max_bytes", 16384}});
  ASSERT_TRUE(waiting);
  // The receive is started before the publish, so it is already parked when the held publish
  // finally commits.
  auto wait = start_wait(waiting);

  CancellationToken request_cancelled;
  const Json arguments{{"stream", "s"}, {"idempotency_key", "k"}, {"payload", "hello"}};
  auto cancelled_publish = [&]() -> asio::awaitable<std::size_t> {
    auto publishing = queue_publish(queue(), arguments);
    auto cancelled = request_cancelled.cancelled();
    const auto first = co_await (std::move(publishing) || std::move(cancelled));
    co_return first.index();
  };
  auto raced = start(cancelled_publish());
  held.entered.get_future().wait();
  request_cancelled.cancel();
  EXPECT_EQ(take(raced), 1u);

  // Releasing the store after the request was cancelled still lets the publish commit. It also
  // still wakes the parked receive, which gets "hello".
  held.release.set_value();
  const Json woken = result_of(wait);
  EXPECT_EQ(woken.at("status"), "events");
  EXPECT_EQ(woken.at("events").at(0).at("payload"), "hello");
}

// The process's open descriptors that refer to `path` or its -wal and -shm
// files.
int descriptors_of(const std::string& path) {
  // Walks /proc/self/fd, so it counts only on Linux. Descriptors that fail to resolve are skipped.
  // A prefix match also counts the -wal and -shm files next to `path`.
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(path)) ++found;
  }
  return found;
}

// A folder that does not exist fails the first open, and the error starts with "cannot open ".
TEST(OpenQueue, ReportsTheStepThatFailed) {
  StoreLanes lanes;
  TempDir dir;
  auto missing_folder = open_queue(dir.file("absent/queue.db"), lanes);
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(missing_folder.error().starts_with("cannot open ")) << missing_folder.error();

  // The URI asks for read-write access: the read-write connection opens with
  // it, the read-only one is refused. The writer that did open is closed
  // again.
  const std::string path = dir.file("queue.db");
  auto no_reader = open_queue("file:" + path + "?mode=rwc", lanes);
  ASSERT_FALSE(no_reader);
  EXPECT_EQ(no_reader.error(), "cannot open reader file:" + path + "?mode=rwc: access mode not allowed: rwc");
  // The file exists because the read-write connection opened and created it. No descriptor is
  // left, so that writer was closed after the reader failed.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(descriptors_of(path), 0);

  // A plain path opens both connections, and they keep descriptors on the file while `opened`
  // holds the queue.
  auto opened = open_queue(path, lanes);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_GT(descriptors_of(path), 0);
}

}  // namespace
}  // namespace tolvarine::testing
