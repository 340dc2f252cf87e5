// Streams, subscriptions, follow and ensure in the store.
#include <gtest/gtest.h>

#include <string>

#include "support/store_fixture.h"

namespace tolvarine {
namespace {

using testing::error_text;

// Adds two helpers over the StoreTest fixture. One reads a subscription's committed position
// straight from the subscriptions table through side(). The other pulls the label out of a
// creation result.
class StoreStreamsTest : public testing::StoreTest {
 protected:
  // Pastes the handle into the query text as a quoted literal and returns committed_sequence for
  // that row. The handles passed in here are the ones the store returned.
  std::int64_t committed(std::string_view handle) {
    return side().integer("SELECT committed_sequence FROM subscriptions WHERE handle = '" +
                          std::string(handle) + "'");
  }
  // The EXPECT is non-fatal, so a failed creation is reported with its error text before the label
  // is read. std::get throws std::bad_variant_access if the success value holds another
  // alternative.
  std::string label_of(const Result<SubscriptionResult>& result) {
    EXPECT_TRUE(result) << error_text(result.error());
    return std::get<SubscriptionCreated>(*result).label;
  }
};

// The publish between the two calls gives the stream one message. The final last_sequence check of
// 1 then shows that the refused second creation left the existing stream and its counter as they
// were.
TEST_F(StoreStreamsTest, CreatingAStreamTwiceFails) {
  auto first = writer().create_stream("jobs");
  ASSERT_TRUE(first);
  EXPECT_EQ(compact(to_json(*first)), R"({"status":"created","stream":"jobs"})");
  must_publish({.stream = "jobs", .key = "k"});
  auto second = writer().create_stream("jobs");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::stream_exists);
  EXPECT_EQ(second.error().message, "a stream named jobs already exists");
  // A stream_exists error carries only a code and a message, no details.
  EXPECT_FALSE(second.error().details);
  EXPECT_EQ(side().integer("SELECT last_sequence FROM streams WHERE name = 'jobs'"), 1);
}

// agent-01 on s and agent-1 on stream other do not occupy the number 1 for s, so the first
// unlabelled subscription still gets agent-1. After agent-2 is deleted, the next creation fills
// that gap with 2, and the one after continues at 4.
TEST_F(StoreStreamsTest, UnlabelledSubscriptionsTakeTheSmallestFreeAgentLabel) {
  make_stream("s");
  make_stream("other");
  make_subscription("s", "agent-01");
  make_subscription("other", "agent-1");
  // The three nullopts leave label, start_at and metadata to the store's defaults.
  auto create = [&] { return writer().create_subscription("s", std::nullopt, std::nullopt, std::nullopt); };
  EXPECT_EQ(label_of(create()), "agent-1");
  EXPECT_EQ(label_of(create()), "agent-2");
  EXPECT_EQ(label_of(create()), "agent-3");
  ASSERT_TRUE(writer().delete_subscription("s", "agent-2"));
  EXPECT_EQ(label_of(create()), "agent-2");
  EXPECT_EQ(label_of(create()), "agent-4");
}

// An unlabelled subscription without start_at starts at the newest sequence, 3 after publishing a,
// b and c. A labelled one without start_at starts at 0. An explicit start_at decides in both
// cases. On an empty stream, earliest gives 0.
TEST_F(StoreStreamsTest, StartPositionsFollowLabelAndStartAt) {
  make_stream("empty");
  EXPECT_EQ(committed(make_subscription("empty", std::nullopt, StartAt::earliest)), 0);
  make_stream("s");
  for (const char* key : {"a", "b", "c"}) must_publish({.stream = "s", .key = key});
  struct Case {
    std::optional<std::string_view> label;
    std::optional<StartAt> start_at;
    // Expected committed_sequence right after creation.
    std::int64_t committed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3},       {"named", std::nullopt, 0},
      {std::nullopt, StartAt::earliest, 0}, {"late", StartAt::latest, 3},
      {"early", StartAt::earliest, 0},
  };
  for (const auto& c : cases) {
    // The label, or "(none)", is streamed into the failure message so a failing row can be told
    // apart.
    EXPECT_EQ(committed(make_subscription("s", c.label, c.start_at)), c.committed)
        << c.label.value_or("(none)");
  }
}

TEST_F(StoreStreamsTest, CreatedSubscriptionsCarryTheirMetadata) {
  make_stream("s");
  auto created = writer().create_subscription("s", "meta", std::nullopt,
                                              *parse_json(R"({"b":1,"a":{"d":2,"c":3}})"));
  ASSERT_TRUE(created);
  const auto& record = std::get<SubscriptionCreated>(*created);
  // A generated handle is 36 characters long and begins with sub_.
  EXPECT_EQ(record.handle.size(), 36u);
  EXPECT_EQ(record.handle.substr(0, 4), "sub_");
  EXPECT_EQ(side().text("SELECT metadata FROM subscriptions WHERE label = 'meta'"),
            R"({"a":{"c":3,"d":2},"b":1})");
  // The SQL comparison yields 1 only when both columns hold the same value, so creation stamps
  // created_at and last_active_at alike.
  EXPECT_EQ(side().integer("SELECT created_at = last_active_at FROM subscriptions"), 1);
  EXPECT_EQ(side().integer("SELECT owner_generation FROM subscriptions"), 0);
}

TEST_F(StoreStreamsTest, CreateRecoverAndDeleteReportMissingThings) {
  make_stream("s");
  make_subscription("s", "taken");
  // follow_stream makes a subscription labelled with the agent's name, so bot collides below just
  // like the plainly created label taken.
  ASSERT_TRUE(writer().follow_stream("bot", "s"));

  for (const char* label : {"taken", "bot"}) {
    auto exists = writer().create_subscription("s", label, std::nullopt, std::nullopt);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().code, ErrorCode::subscription_exists);
    EXPECT_EQ(exists.error().message,
              "stream s already has a subscription labelled " + std::string(label) +
                  "; recover it only if this is your own earlier subscription");
  }

  // ASSERT_FALSE inside a lambda returns only from the lambda, so each of the three calls below is
  // still checked after an earlier one fails.
  const auto expect_no_stream = [](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::stream_not_found);
    EXPECT_EQ(result.error().message, "no stream is named nope");
  };
  expect_no_stream(writer().create_subscription("nope", "x", std::nullopt, std::nullopt));
  expect_no_stream(writer().recover_subscription("nope", "x", std::nullopt));
  expect_no_stream(writer().delete_subscription("nope", "x"));

  const auto expect_no_label = [](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::subscription_not_found);
    EXPECT_EQ(result.error().message, "stream s has no subscription labelled ghost");
  };
  // create_subscription is absent here because the stream exists and ghost is free, so creating it
  // would succeed.
  expect_no_label(writer().recover_subscription("s", "ghost", std::nullopt));
  expect_no_label(writer().delete_subscription("s", "ghost"));
}

TEST_F(StoreStreamsTest, RecoveringReplacesOrReturnsTheStoredMetadata) {
  make_stream("s");
  const std::string handle = make_subscription("s", "plain");
  auto without = writer().recover_subscription("s", "plain", std::nullopt);
  ASSERT_TRUE(without);
  // The subscription was made without metadata, and recovering with nullopt adds none, so the JSON
  // has no metadata member.
  EXPECT_EQ(compact(to_json(*without)),
            R"({"handle":")" + handle + R"(","label":"plain","status":"recovered","stream":"s"})");

  // Metadata passed to recovery replaces what is stored. A later recovery with nullopt returns
  // that stored value and the same handle.
  auto with = writer().recover_subscription("s", "plain", *parse_json(R"({"role":"x"})"));
  ASSERT_TRUE(with);
  EXPECT_EQ(std::get<SubscriptionRecovered>(*with).metadata, *parse_json(R"({"role":"x"})"));
  auto again = writer().recover_subscription("s", "plain", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<SubscriptionRecovered>(*again).metadata, *parse_json(R"({"role":"x"})"));
  EXPECT_EQ(std::get<SubscriptionRecovered>(*again).handle, handle);
}

TEST_F(StoreStreamsTest, StoredMetadataThatIsNotJsonFailsRecoveryAndChangesNothing) {
  make_stream("s");
  make_subscription("s", "bad");
  // Writes text that is not JSON, plus a marker value, straight into the table. The marker still
  // being there at the end shows that the failed recovery did not update last_active_at.
  side().exec("UPDATE subscriptions SET metadata = '{oops', last_active_at = 'before'");
  auto recovered = writer().recover_subscription("s", "bad", std::nullopt);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().code, ErrorCode::internal);
  EXPECT_TRUE(recovered.error().message.starts_with("stored subscription metadata is not JSON: "))
      << recovered.error().message;
  EXPECT_EQ(side().text("SELECT last_active_at FROM subscriptions"), "before");
}

TEST_F(StoreStreamsTest, DeletingRemovesBatchesAliasesAndBindingsButNoMessages) {
  make_stream("s");
  const auto bot = writer().follow_stream("bot", "s");
  ASSERT_TRUE(bot);
  must_publish({.stream = "s", .key = "1"});
  // follow_stream for the same agent and stream returns the existing handle, so both reads go to
  // bot's subscription. The second read, with extend set after a further publish, leaves exactly
  // one batch_aliases row for the deletion to remove.
  auto first = writer().read_inbox_bounded(*writer().follow_stream("bot", "s"),
                                           RequestId(std::uint64_t{0}), 16384, false, {});
  ASSERT_TRUE(first);
  must_publish({.stream = "s", .key = "2"});
  auto extended = writer().read_inbox_bounded(*writer().follow_stream("bot", "s"),
                                              RequestId(std::uint64_t{0}), 16384, true, {});
  ASSERT_TRUE(extended);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM batch_aliases"), 1);

  auto deleted = writer().delete_subscription("s", "bot");
  ASSERT_TRUE(deleted) << error_text(deleted.error());
  EXPECT_EQ(compact(to_json(deleted->result)), R"({"label":"bot","status":"deleted","stream":"s"})");
  EXPECT_GT(deleted->subscription_id, 0);
  EXPECT_EQ(deleted->handle, *bot);
  // All subscription-side tables must be empty afterwards, while events keeps both published
  // messages.
  for (const char* table : {"subscriptions", "batches", "batch_aliases", "agents",
                            "agent_subscriptions"}) {
    EXPECT_EQ(side().integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM events"), 2);
  auto binding = reader().agent_binding("bot");
  ASSERT_TRUE(binding);
  // The lookup itself succeeds; it just finds no binding for bot.
  EXPECT_FALSE(*binding);

  // A new subscription under the label starts from its own start position.
  EXPECT_EQ(committed(make_subscription("s", "bot", StartAt::latest)), 2);
}

TEST_F(StoreStreamsTest, FollowingCreatesBindsAndRebinds) {
  // Following a stream that does not exist creates the stream along with the subscription.
  auto first = writer().follow_stream("bot", "fresh");
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM streams WHERE name = 'fresh'"), 1);
  must_publish({.stream = "fresh", .key = "1"});
  // The publish after following does not move the committed position off 0.
  EXPECT_EQ(committed(*first), 0);

  auto again = writer().follow_stream("bot", "fresh");
  ASSERT_TRUE(again);
  // Following the same stream again reuses the subscription and adds no row.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM subscriptions"), 1);

  make_stream("second");
  must_publish({.stream = "second", .key = "1"});
  // Following another stream makes a new subscription and moves the agent's binding to it. The
  // first subscription stays, which is why agent_subscriptions ends with 2 rows.
  auto other = writer().follow_stream("bot", "second");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ(committed(*other), 0);  // earliest: the stored message is deliverable
  auto binding = reader().agent_binding("bot");
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->stream, "second");
  EXPECT_EQ((*binding)->label, "bot");
  EXPECT_EQ((*binding)->handle, *other);

  // Following the first stream again rebinds to the old subscription.
  auto back = writer().follow_stream("bot", "fresh");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *first);
  binding = reader().agent_binding("bot");
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->handle, *first);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM agent_subscriptions"), 2);
}

// A subscription whose label equals the agent's name but that was made by make_subscription or
// ensure_subscription is not bound to that agent. follow_stream refuses it instead of taking it
// over, and writes no agents or agent_subscriptions rows.
TEST_F(StoreStreamsTest, AnAgentCannotFollowIntoAnUnboundSubscription) {
  make_stream("s");
  make_subscription("s", "bot");
  ASSERT_TRUE(writer().ensure_subscription("s", "desk"));
  for (const char* agent : {"bot", "desk"}) {
    auto followed = writer().follow_stream(agent, "s");
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().code, ErrorCode::subscription_exists);
    EXPECT_EQ(followed.error().message,
              "stream s already has an unbound subscription labelled " + std::string(agent) +
                  "; choose another stream or agent endpoint");
  }
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM agents"), 0);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM agent_subscriptions"), 0);
}

TEST_F(StoreStreamsTest, EnsureCreatesOrRecoversKeepingMetadata) {
  // Succeeds on a stream that was never created and starts the subscription at 0.
  auto fresh = writer().ensure_subscription("desc", "desk");
  ASSERT_TRUE(fresh) << error_text(fresh.error());
  EXPECT_EQ(committed(*fresh), 0);

  ASSERT_TRUE(writer().recover_subscription("desc", "desk", *parse_json(R"({"k":1})")));
  // A second ensure returns the same handle and keeps the metadata that recovery stored.
  auto existing = writer().ensure_subscription("desc", "desk");
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, *fresh);
  EXPECT_EQ(side().text("SELECT metadata FROM subscriptions"), R"({"k":1})");
}

}  // namespace
}  // namespace tolvarine
