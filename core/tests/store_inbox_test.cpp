// Inbox reads: the resource read, the bounded read of tool lists (sealing or
// extending) and the read of the pending batch as it stands.
#include <gtest/gtest.h>

#include <string>

#include "api/inbox_address.h"
#include "support/store_fixture.h"

namespace tolvarine {
namespace {

using testing::error_text;

// The request id used by every read unless a test passes another.
const RequestId kId{std::uint64_t{3}};

class StoreInboxTest : public testing::StoreTest {
 protected:
  // Each test gets stream "s" with one subscription, "me", read from the earliest event. Its inbox
  // address is the prefix followed by the handle.
  void SetUp() override {
    make_stream("s");
    handle_ = make_subscription("s", "me", StartAt::earliest);
    address_ = std::string(kInboxUriPrefix) + handle_;
  }

  // The InboxRead inside a resource result.
  Json read_text(const ServerResult& result) {
    EXPECT_EQ(result["contents"].size(), 1u);
    EXPECT_EQ(result["contents"][0]["uri"], address_);
    EXPECT_EQ(result["contents"][0]["mimeType"], "application/json");
    return *parse_json(result["contents"][0]["text"].get<std::string>());
  }
  // On failure this returns an empty Json, so later checks fail without ending the test.
  Json resource_read(const RequestId& id = kId, bool newest = true) {
    auto result = writer().read_inbox(handle_, address_, id, newest, {});
    EXPECT_TRUE(result) << error_text(result.error());
    return result ? read_text(*result) : Json();
  }
  Json bounded(bool extend, std::uint64_t max_bytes = 16384) {
    auto result = writer().read_inbox_bounded(handle_, kId, max_bytes, extend, {});
    EXPECT_TRUE(result) << error_text(result.error());
    return result ? *result : Json();
  }
  Json pending() {
    auto result = writer().read_inbox_pending(handle_, {});
    EXPECT_TRUE(result) << error_text(result.error());
    return result ? *result : Json();
  }
  std::int64_t column(const std::string& sql) { return side().integer(sql); }

  std::string handle_;
  std::string address_;
};

// The stored payload comes back with its keys in sorted order. Only the read with newest set
// carries ttlMs. A second read returns the same batch at attempt 2, and nothing is acknowledged or
// committed, nor is ownership or last_active_at touched.
TEST_F(StoreInboxTest, AResourceReadSealsAndRedeliversWithoutAcknowledging) {
  must_publish({.stream = "s", .key = "1", .payload = *parse_json(R"({"b":1,"a":0})")});
  side().exec("UPDATE subscriptions SET last_active_at = 'before'");

  auto result = writer().read_inbox(handle_, address_, kId, true, {});
  ASSERT_TRUE(result) << error_text(result.error());
  EXPECT_EQ((*result)["ttlMs"], 0);
  EXPECT_EQ((*result)["cacheScope"], "private");
  const Json first = read_text(*result);
  EXPECT_EQ(first["status"], "events");
  EXPECT_EQ(first["delivery_attempt"], 1);
  EXPECT_EQ(first["ack_after_handling"], first["batch_id"]);
  EXPECT_EQ(first["events"][0]["payload"], *parse_json(R"({"a":0,"b":1})"));
  EXPECT_EQ(first["has_more"], false);

  auto older = writer().read_inbox(handle_, address_, kId, false, {});
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->contains("ttlMs"));
  const Json second = read_text(*older);
  EXPECT_EQ(second["batch_id"], first["batch_id"]);
  EXPECT_EQ(second["delivery_attempt"], 2);

  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 0);
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches WHERE acked_at IS NULL"), 1);
  EXPECT_EQ(column("SELECT owner_generation FROM subscriptions"), 0);
  EXPECT_EQ(side().text("SELECT last_active_at FROM subscriptions"), "before");

  // The bounded and pending reads show the same batch without the attempt.
  const Json shown = pending();
  EXPECT_EQ(shown["batch_id"], first["batch_id"]);
  EXPECT_FALSE(shown.contains("delivery_attempt"));
  EXPECT_FALSE(bounded(false).contains("delivery_attempt"));
  // After two resource reads, one pending read and one bounded read, the batch records 3 attempts.
  EXPECT_EQ(column("SELECT attempts FROM batches"), 3);
}

// Events from "me" itself, or addressed to "you", are not deliverable. The sealing reads (bounded
// and resource) move committed_sequence past them, while the pending read leaves it at 0. No batch
// is ever created.
TEST_F(StoreInboxTest, NothingDeliverableIsEmptyAndCommitsThroughExceptAsIs) {
  must_publish({.stream = "s", .key = "own", .from = "me"});
  EXPECT_EQ(pending(), *parse_json(R"({"status":"empty"})"));
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 0);
  EXPECT_EQ(bounded(false), *parse_json(R"({"status":"empty"})"));
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 1);

  must_publish({.stream = "s", .key = "other", .to = "you"});
  EXPECT_EQ(bounded(true), *parse_json(R"({"status":"empty"})"));
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 2);

  must_publish({.stream = "s", .key = "again", .from = "me"});
  EXPECT_EQ(resource_read(), *parse_json(R"({"status":"empty"})"));
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 3);
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches"), 0);
}

// Even with a deliverable event, the pending read shows empty when no batch is sealed, and it
// seals none.
TEST_F(StoreInboxTest, ThePendingReadSealsNothing) {
  must_publish({.stream = "s", .key = "1"});
  EXPECT_EQ(pending(), *parse_json(R"({"status":"empty"})"));
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches"), 0);
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 0);
}

// Extending seals sequences 1 to 2 under a new id. The old id stays as an alias that reaches
// sequence 1. The three bounded reads count as 3 attempts.
TEST_F(StoreInboxTest, ExtendingMovesThePendingBatchToANewIdAndKeepsTheOldOne) {
  must_publish({.stream = "s", .key = "1"});
  const Json first = bounded(false);
  must_publish({.stream = "s", .key = "2"});
  EXPECT_EQ(bounded(false)["batch_id"], first["batch_id"]);  // mode 1 never extends

  const Json extended = bounded(true);
  EXPECT_NE(extended["batch_id"], first["batch_id"]);
  EXPECT_EQ(extended["ack_after_handling"], extended["batch_id"]);
  EXPECT_EQ(extended["events"].size(), 2u);
  EXPECT_EQ(side().text("SELECT batch_id || ' ' || last_sequence FROM batch_aliases"),
            first["batch_id"].get<std::string>() + " 1");
  EXPECT_EQ(side().text("SELECT first_sequence || '-' || last_sequence || ' ' || attempts FROM "
                        "batches"),
            "1-2 3");

  // Nothing newer: the batch keeps its id and no alias is written.
  EXPECT_EQ(bounded(true)["batch_id"], extended["batch_id"]);
  // The alias count stays at 1.
  EXPECT_EQ(column("SELECT COUNT(*) FROM batch_aliases"), 1);
}

// With a 2000-byte bound, the 3000-byte event does not fit. The batch keeps its id, reports
// has_more, and writes no alias.
TEST_F(StoreInboxTest, AnExtensionTakesOnlyWhatFitsTheBound) {
  must_publish({.stream = "s", .key = "1"});
  const Json first = bounded(false, 2000);
  must_publish({.stream = "s", .key = "big", .payload = std::string(3000, 'x')});
  const Json same = bounded(true, 2000);
  EXPECT_EQ(same["batch_id"], first["batch_id"]);
  EXPECT_EQ(same["events"].size(), 1u);
  EXPECT_EQ(same["has_more"], true);
  EXPECT_EQ(column("SELECT COUNT(*) FROM batch_aliases"), 0);

  // With room enough the big one joins.
  EXPECT_EQ(bounded(true, 16384)["events"].size(), 2u);
}

// A first event alone over the bound is refused with the bound in the details. No batch is sealed
// and nothing is committed.
TEST_F(StoreInboxTest, AnOversizedFirstMessageFailsTheSealingReads) {
  must_publish({.stream = "s", .key = "big", .payload = std::string(3000, 'x')});
  auto refused = writer().read_inbox_bounded(handle_, kId, 2000, false, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::batch_exceeds_bounds);
  EXPECT_EQ((*refused.error().details)["max_bytes"], 2000);
  EXPECT_FALSE(refused.error().details->contains("ack_result"));
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches"), 0);
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 0);
}

// A 16400-character request id alone pushes the resource result past the 16384-byte limit.
TEST_F(StoreInboxTest, AResourceResultOverTheLimitLeavesNothingBehind) {
  const RequestId huge(std::string(16400, 'i'));
  // No pending batch: sealing under that id fails, and nothing is sealed.
  must_publish({.stream = "s", .key = "1"});
  auto unsealed = writer().read_inbox(handle_, address_, huge, true, {});
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().code, ErrorCode::batch_exceeds_bounds);
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches"), 0);

  // A pending batch: the read is refused and no attempt is counted.
  EXPECT_EQ(resource_read()["delivery_attempt"], 1);
  auto refused = writer().read_inbox(handle_, address_, huge, true, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::batch_exceeds_bounds);
  // The required size exceeds the id's own length, since the id is part of the result that is
  // measured.
  const std::uint64_t required = (*refused.error().details)["required_bytes"];
  EXPECT_GT(required, 16400u);
  EXPECT_EQ(compact(*refused.error().details),
            R"({"max_bytes":16384,"required_bytes":)" + std::to_string(required) + "}");
  // The refused read did not raise the attempt count from 1.
  EXPECT_EQ(column("SELECT attempts FROM batches"), 1);

  // A long id alone, with nothing to deliver, stays within the limit.
  ASSERT_TRUE(publish({.stream = "s", .key = "ack", .from = "me", .ack = resource_read()["batch_id"]}));
  auto empty = writer().read_inbox(handle_, address_, RequestId(std::string(16000, 'i')), true, {});
  EXPECT_TRUE(empty) << error_text(empty.error());
}

// All three kinds of read report an unknown handle with the same code and message.
TEST_F(StoreInboxTest, UnknownHandlesHaveNoInbox) {
  const auto expect_missing = [](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::subscription_not_found);
    EXPECT_EQ(result.error().message, "no subscription has an inbox at that address");
  };
  expect_missing(writer().read_inbox("sub_x", "tolvarine://inbox/sub_x", kId, true, {}));
  expect_missing(writer().read_inbox_bounded("sub_x", kId, 16384, true, {}));
  expect_missing(writer().read_inbox_pending("sub_x", {}));
}

}  // namespace
}  // namespace tolvarine
