// The reader operations: paging by count and by bytes, bindings, inbox checks
// and handle lookups.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/wire_size.h"
#include "store/listing_page.h"
#include "store/reads.h"
#include "support/store_fixture.h"

namespace tolvarine {
namespace {

using testing::error_text;

// Pages as the queue makes them: the rows read, then cut.
class StoreReadsTest : public testing::StoreTest {
 protected:
  // Fetches raw rows from the reader, then lets stream_page cut them to what fits the result byte
  // limit. On any failure the failure is recorded and an empty page is returned so the test can go
  // on.
  StreamListed streams_page(std::optional<std::string_view> after, std::uint64_t limit) {
    auto rows = reader().list_streams(after, limit);
    EXPECT_TRUE(rows) << error_text(rows.error());
    if (!rows) return StreamListed{};
    auto page = stream_page(std::move(*rows));
    EXPECT_TRUE(page) << error_text(page.error());
    // stream_page returns a variant of result kinds; the stream listing is expected to be the
    // StreamListed alternative.
    return page ? std::get<StreamListed>(*page) : StreamListed{};
  }
  // Unlike subscriptions_page, this returns the Result, so tests can inspect errors from either
  // the row query or the page cutting.
  Result<SubscriptionResult> listed_subscriptions(std::string_view stream,
                                                  std::optional<std::string_view> after,
                                                  std::uint64_t limit,
                                                  const HandleSet& waiting = {}) {
    // The waiting set is passed to the reader, which marks each listed handle found in it as
    // waiting.
    auto rows = reader().list_subscriptions(stream, after, limit, waiting);
    if (!rows) return fail(std::move(rows).error());
    return subscription_page(std::move(*rows));
  }
  SubscriptionListed subscriptions_page(std::string_view stream,
                                        std::optional<std::string_view> after,
                                        std::uint64_t limit,
                                        const HandleSet& waiting = {}) {
    auto page = listed_subscriptions(stream, after, limit, waiting);
    EXPECT_TRUE(page) << error_text(page.error());
    return page ? std::get<SubscriptionListed>(*page) : SubscriptionListed{};
  }
};

TEST_F(StoreReadsTest, StreamsPageByCountInByteOrder) {
  for (const char* name : {"d", "b", "a", "c"}) make_stream(name);
  struct Case {
    std::optional<std::string_view> after;
    std::uint64_t limit;
    std::vector<std::string> names;
    std::optional<std::string> next_after;
  };
  // after is an exclusive cursor that need not be an existing name ("bb" gives "c"), and "" starts
  // before every name. next_after is set only when rows remain past the page: limit 3 of 4 gives
  // "c", while limit 4 gives none.
  const Case cases[] = {
      {std::nullopt, 3, {"a", "b", "c"}, "c"},
      {"c", 3, {"d"}, std::nullopt},
      {std::nullopt, 4, {"a", "b", "c", "d"}, std::nullopt},
      {"bb", 1, {"c"}, "c"},
      {"d", 5, {}, std::nullopt},
      {"", 100, {"a", "b", "c", "d"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto page = streams_page(c.after, c.limit);
    EXPECT_EQ(page.streams, c.names) << c.after.value_or("(none)") << " " << c.limit;
    EXPECT_EQ(page.next_after, c.next_after) << c.after.value_or("(none)") << " " << c.limit;
  }
  make_stream("B");
  // The order is by bytes, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(streams_page(std::nullopt, 2).streams, (std::vector<std::string>{"B", "a"}));
}

TEST_F(StoreReadsTest, StreamPagesAreCutToTheLongestPrefixThatFits) {
  std::set<std::string> made;
  for (int i = 0; i < 150; ++i) {
    // Each name is 4 digits plus 124 'n', 128 bytes in all. Names are distinct, sort by number,
    // and are large enough that 100 of them exceed the byte limit.
    std::string name = std::to_string(1000 + i) + std::string(124, 'n');
    make_stream(name);
    made.insert(name);
  }
  std::set<std::string> seen;
  std::optional<std::string> after;
  int pages = 0;
  do {
    const auto page = streams_page(after, 100);
    ASSERT_FALSE(page.streams.empty());
    EXPECT_LE(result_wire_bytes(StreamResult(page)), kResultByteLimit);
    if (page.next_after) {
      EXPECT_EQ(page.next_after, page.streams.back());
      // One more entry would not have fitted.
      StreamListed longer = page;
      // The single entry right after the cursor is fetched to build a page one entry longer than
      // the one returned.
      longer.streams.push_back(*streams_page(page.next_after, 1).streams.begin());
      EXPECT_GT(result_wire_bytes(StreamResult(longer)), kResultByteLimit);
    }
    for (const auto& name : page.streams) EXPECT_TRUE(seen.insert(name).second) << name;
    after = page.next_after;
    ++pages;
  } while (after);
  EXPECT_EQ(seen, made);
  // The 150 names must span at least three pages, so every page here is cut by bytes rather than
  // by the count of 100.
  EXPECT_GE(pages, 3);
}

TEST_F(StoreReadsTest, SubscriptionsPageWithEntriesWaitingFlagsAndMetadata) {
  make_stream("s");
  make_subscription("s", "c");
  ASSERT_TRUE(writer().create_subscription("s", "a", std::nullopt, *parse_json(R"({"r":1})")));
  const std::string b = make_subscription("s", "b");
  make_stream("other");
  make_subscription("other", "z");

  // Labels sort as a, b, c, and limit 2 returns a and b with next_after "b". Only b is in the
  // waiting set. The subscription "z" on the other stream never appears.
  const auto first = subscriptions_page("s", std::nullopt, 2, {b});
  ASSERT_EQ(first.subscriptions.size(), 2u);
  EXPECT_EQ(first.stream, "s");
  EXPECT_EQ(first.next_after, "b");
  EXPECT_EQ(first.subscriptions[0].label, "a");
  EXPECT_EQ(first.subscriptions[0].metadata, *parse_json(R"({"r":1})"));
  EXPECT_FALSE(first.subscriptions[0].waiting);
  EXPECT_EQ(first.subscriptions[1].handle, b);
  EXPECT_TRUE(first.subscriptions[1].waiting);
  EXPECT_FALSE(first.subscriptions[1].metadata);
  // last_active_at has the same fixed 24-character length as published_at.
  EXPECT_EQ(first.subscriptions[1].last_active_at.size(), 24u);

  const auto rest = subscriptions_page("s", "b", 2);
  ASSERT_EQ(rest.subscriptions.size(), 1u);
  EXPECT_EQ(rest.subscriptions[0].label, "c");
  EXPECT_EQ(rest.next_after, std::nullopt);

  // An unknown stream is reported as such even when a cursor is given.
  auto missing = listed_subscriptions("nope", "zzz", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::stream_not_found);
  EXPECT_EQ(missing.error().message, "no stream is named nope");
}

TEST_F(StoreReadsTest, AnEntryTooLargeForAnyPageStopsPagingAtIt) {
  make_stream("s");
  for (const char* label : {"a", "b", "c"}) make_subscription("s", label);
  // b's metadata becomes a JSON object padded with 20000 'x', too large for any page on its own.
  side().exec("UPDATE subscriptions SET metadata = json_object('pad', printf('%.20000c', 'x')) "
              "WHERE label = 'b'");
  // The page stops before b, ending at a, so a cursor never skips an entry. The next page,
  // starting at b, then fails as internal rather than returning an empty page.
  const auto first = subscriptions_page("s", std::nullopt, 10);
  ASSERT_EQ(first.subscriptions.size(), 1u);
  EXPECT_EQ(first.next_after, "a");
  auto stuck = listed_subscriptions("s", "a", 10);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().code, ErrorCode::internal);
  EXPECT_EQ(stuck.error().message, "a subscription discovery entry exceeds the result byte limit");
  EXPECT_FALSE(stuck.error().details);
}

TEST_F(StoreReadsTest, ListedMetadataThatIsNotJsonFailsTheListing) {
  make_stream("s");
  make_subscription("s", "a");
  // The metadata column holds text that does not parse as JSON. The listing fails as internal, and
  // the parser's text follows the fixed prefix.
  side().exec("UPDATE subscriptions SET metadata = 'nope'");
  auto listed = listed_subscriptions("s", std::nullopt, 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, ErrorCode::internal);
  EXPECT_TRUE(listed.error().message.starts_with("stored subscription metadata is not JSON: "));
}

TEST_F(StoreReadsTest, InboxScanFollowsTheDeliverableRule) {
  make_stream("s");
  const std::string me = make_subscription("s", "me");
  const auto has = [&](const std::string& handle) {
    // The scan starts at position 0, with no known runs and no look-ahead; has_events covers both
    // a deliverable message and a pending batch.
    auto answer = reader().scan_inbox(handle, 0, {}, 0, std::nullopt);
    EXPECT_TRUE(answer) << error_text(answer.error());
    return answer && answer->has_events();
  };
  EXPECT_FALSE(has(me));
  // A handle that matches no subscription answers false rather than an error.
  EXPECT_FALSE(has("sub_00000000000000000000000000000000"));
  must_publish({.stream = "s", .key = "own", .from = "me"});
  must_publish({.stream = "s", .key = "for-you", .to = "you"});
  EXPECT_FALSE(has(me));
  // As the checks around it show, "me" gets neither its own messages nor those addressed to
  // another label, but does get one addressed to it.
  must_publish({.stream = "s", .key = "for-me", .from = "you", .to = "me"});
  EXPECT_TRUE(has(me));

  // A pending batch counts even when nothing newer exists.
  auto read = writer().read_inbox_bounded(me, RequestId(std::uint64_t{0}), 16384, false, {});
  // The read leaves a pending batch without committing it, which committed_sequence staying 0
  // confirms.
  ASSERT_TRUE(read);
  EXPECT_EQ(side().integer("SELECT committed_sequence FROM subscriptions"), 0);
  EXPECT_TRUE(has(me));
}

TEST_F(StoreReadsTest, InboxScanStartsPastTheExaminedPositionAndTheCommittedOne) {
  make_stream("s");
  const std::string me = make_subscription("s", "me");
  must_publish({.stream = "s", .key = "1-own", .from = "me"});
  must_publish({.stream = "s", .key = "2-for-you", .to = "you"});
  must_publish({.stream = "s", .key = "3-for-me", .from = "you", .to = "me"});
  must_publish({.stream = "s", .key = "4-for-all", .from = "you"});
  must_publish({.stream = "s", .key = "5-for-you", .to = "you"});
  struct Case {
    std::int64_t committed;
    std::int64_t examined;
    std::optional<std::int64_t> first_deliverable;
    std::int64_t examined_through;
  };
  // Of the five events, "me" gets 3 and 4. The scan starts past the larger of committed and
  // examined. examined_through stops just before the first deliverable found, e.g. 2 before 3 and
  // 3 before 4, or at the stream's end (5) when none is found.
  const Case cases[] = {
      {0, 0, 3, 2},  {0, 2, 3, 2},   {0, 3, 4, 3},
      {0, 4, std::nullopt, 5},
      // Past the stream's end (a position from before a restart is never
      // that, but the scan must not move backwards).
      {0, 9, std::nullopt, 9},
      // The stored position counts even when the examined one lags.
      {3, 0, 4, 3},  {4, 0, std::nullopt, 5}, {5, 1, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    side().exec("UPDATE subscriptions SET committed_sequence = " + std::to_string(c.committed));
    auto scan = reader().scan_inbox(me, c.examined, {}, 1, std::nullopt);
    ASSERT_TRUE(scan) << error_text(scan.error());
    SCOPED_TRACE("committed " + std::to_string(c.committed) + ", examined " +
                 std::to_string(c.examined));
    EXPECT_TRUE(scan->found);
    EXPECT_FALSE(scan->pending_batch);
    EXPECT_EQ(scan->first_deliverable, c.first_deliverable);
    EXPECT_EQ(scan->examined_through, c.examined_through);
    EXPECT_EQ(scan->has_events(), c.first_deliverable.has_value());
  }

  // A pending batch is reported whatever the positions.
  side().exec("UPDATE subscriptions SET committed_sequence = 0");
  ASSERT_TRUE(writer().read_inbox_bounded(me, RequestId(std::uint64_t{0}), 16384, false, {}));
  // With a batch pending, first_deliverable stays empty and examined_through stays at the 5 it was
  // given, yet has_events is still true.
  auto pending = reader().scan_inbox(me, 5, {}, 0, std::nullopt);
  ASSERT_TRUE(pending) << error_text(pending.error());
  EXPECT_TRUE(pending->pending_batch);
  EXPECT_FALSE(pending->first_deliverable);
  EXPECT_EQ(pending->examined_through, 5);
  EXPECT_TRUE(pending->has_events());

  // Unknown: the position stays where it was.
  auto unknown = reader().scan_inbox("sub_00000000000000000000000000000000", 4, {}, 1, std::nullopt);
  ASSERT_TRUE(unknown) << error_text(unknown.error());
  EXPECT_FALSE(unknown->found);
  EXPECT_EQ(unknown->examined_through, 4);
  EXPECT_FALSE(unknown->has_events());
}

// A look tells the runs it found to hold nothing deliverable, reaching back
// to the stored position or to the pending batch, and as far ahead as it was
// asked; what it is handed it does not read, and what it finds is the same.
TEST_F(StoreReadsTest, InboxScanTellsTheRunsBetweenDeliverableMessages) {
  make_stream("s");
  const std::string me = make_subscription("s", "me");
  // Deliverable to "me": 3, 7 and 9.
  const std::optional<std::string> to_you = "you";
  // Events 3, 7 and 9 go to everyone. Event 8 is from "me" to everyone, which "me" does not get.
  // All others go to "you".
  for (int n = 1; n <= 9; ++n) {
    const bool for_all = n == 3 || n == 7 || n == 9;
    must_publish({.stream = "s",
                  .key = std::to_string(n),
                  .from = n == 8 ? std::optional<std::string>("me") : std::nullopt,
                  .to = for_all || n == 8 ? std::nullopt : to_you});
  }
  using Runs = std::vector<UndeliverableRun>;
  struct Case {
    const char* name;
    UndeliverableRuns known;
    std::uint64_t look_ahead;
    std::optional<std::int64_t> first_deliverable;
    std::int64_t examined_through;
    Runs gaps;
  };
  // Each run {a, b} covers the sequences after a through b: {0, 2} is 1 and 2, {3, 6} is 4 to 6,
  // {7, 8} is 8. A look-ahead of 0 or 1 gives only the first run, and beyond 3 there are no more
  // runs because 9 is the last event.
  const Case quiet[] = {
      {"the first", {}, 1, 3, 2, Runs{{0, 2}}},
      {"none asked still the first", {}, 0, 3, 2, Runs{{0, 2}}},
      {"three", {}, 3, 3, 2, Runs{{0, 2}, {3, 6}, {7, 8}}},
      {"more than there are", {}, 5, 3, 2, Runs{{0, 2}, {3, 6}, {7, 8}}},
      {"stepping over what it knows", {{3, 6}}, 3, 3, 2, Runs{{0, 2}, {3, 6}, {7, 8}}},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.name);
    auto scan = reader().scan_inbox(me, 0, c.known, c.look_ahead, std::nullopt);
    ASSERT_TRUE(scan) << error_text(scan.error());
    EXPECT_FALSE(scan->pending_batch);
    EXPECT_EQ(scan->first_deliverable, c.first_deliverable);
    EXPECT_EQ(scan->examined_through, c.examined_through);
    EXPECT_EQ(scan->gaps, c.gaps);
  }

  // Nothing deliverable at all: the run reaches the stream's end.
  side().exec("UPDATE subscriptions SET committed_sequence = 9");
  // With committed_sequence at 9 nothing follows the stored position, so the scan is quiet,
  // reaches 9 and reports no runs.
  auto to_end = reader().scan_inbox(me, 0, {}, 1, std::nullopt);
  ASSERT_TRUE(to_end) << error_text(to_end.error());
  EXPECT_TRUE(to_end->quiet());
  EXPECT_EQ(to_end->examined_through, 9);
  EXPECT_TRUE(to_end->gaps.empty());
  side().exec("UPDATE subscriptions SET committed_sequence = 0");

  // With the batch [3] pending: through it, then past it as far as asked.
  auto claim = writer().claim_receive(me, std::nullopt, true);
  // Sealing one event makes a batch holding only sequence 3. Pending scans start from its end
  // (examined_through 0 reflects no read before it), and first_deliverable is the next one past
  // it, 7.
  ASSERT_TRUE(claim) << error_text(claim.error());
  ASSERT_TRUE(writer().seal_next_batch(*claim, 1, 16384, RequestId(std::uint64_t{1}), {}));
  const Case pending[] = {
      {"no further", {}, 0, std::nullopt, 0, Runs{}},
      {"the first past it", {}, 1, 7, 0, Runs{{3, 6}}},
      {"more than there are", {}, 5, 7, 0, Runs{{3, 6}, {7, 8}}},
  };
  for (const auto& c : pending) {
    SCOPED_TRACE(c.name);
    auto scan = reader().scan_inbox(me, 0, c.known, c.look_ahead, std::nullopt);
    ASSERT_TRUE(scan) << error_text(scan.error());
    EXPECT_TRUE(scan->pending_batch);
    EXPECT_EQ(scan->first_deliverable, c.first_deliverable);
    EXPECT_EQ(scan->examined_through, c.examined_through);
    EXPECT_EQ(scan->gaps, c.gaps);
  }
}

// A look reads no more than its span in one go, stopping where the next
// read goes on; the reads in a row find what one long read would.
TEST_F(StoreReadsTest, ALongLookGoesOnReadAfterRead) {
  make_stream("s");
  const std::string me = make_subscription("s", "me");
  // 2 * kLookSpan + 5 messages for "you" fill the stream. The single message for everyone that
  // follows lands at 2 * kLookSpan + 6, which is `mine`.
  side().store_messages_for("s", "you", 2 * kLookSpan + 5);
  must_publish({.stream = "s", .key = "for-me"});
  const std::int64_t mine = 2 * kLookSpan + 6;

  // Each read tells what it found and where the next goes on.
  UndeliverableRuns known;
  // Runs found so far are fed back as known, and resume_after is fed back as the place to go on.
  // The 10-read cap ends the loop if resume_after never empties.
  std::optional<std::int64_t> resume;
  std::vector<std::optional<std::int64_t>> stops;
  InboxScan scan;
  do {
    auto read = reader().scan_inbox(me, 0, known, 1, resume);
    ASSERT_TRUE(read) << error_text(read.error());
    scan = *read;
    for (const auto& gap : scan.gaps) known.add(gap);
    resume = scan.resume_after;
    stops.push_back(resume);
    if (resume) {
      EXPECT_FALSE(scan.quiet());
      EXPECT_EQ(scan.examined_through, *resume);
    }
  } while (resume && stops.size() < 10);
  // Each read covers kLookSpan sequences: stops at kLookSpan and 2 * kLookSpan, then the third
  // read finds `mine` and clears resume_after.
  EXPECT_EQ(stops, (std::vector<std::optional<std::int64_t>>{kLookSpan, 2 * kLookSpan, std::nullopt}));
  EXPECT_EQ(scan.first_deliverable, mine);
  // The runs from all reads are merged by add into one run covering 1 through mine - 1.
  EXPECT_EQ(known, (UndeliverableRuns{{0, mine - 1}}));

  // So with a pending batch: through it and past it.
  auto claim = writer().claim_receive(me, std::nullopt, true);
  ASSERT_TRUE(claim) << error_text(claim.error());
  ASSERT_TRUE(writer().seal_next_batch(*claim, 1, 16384, RequestId(std::uint64_t{1}), {}));
  // With a batch holding `mine` pending, kLookSpan + 1 more messages for "you" follow it, running
  // up to mine + kLookSpan + 1.
  side().store_messages_for("s", "you", kLookSpan + 1);
  auto first = reader().scan_inbox(me, 0, {}, 1, std::nullopt);
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_TRUE(first->pending_batch);
  // The first read starts from the batch end and stops kLookSpan - 1 past it, at mine - 1 +
  // kLookSpan. The second read, resumed there, reaches the stream's end, finds nothing deliverable
  // and clears resume_after.
  EXPECT_EQ(first->resume_after, mine - 1 + kLookSpan);
  EXPECT_EQ(first->gaps, (std::vector<UndeliverableRun>{{mine, mine - 1 + kLookSpan}}));
  auto rest = reader().scan_inbox(me, 0, {}, 1, first->resume_after);
  ASSERT_TRUE(rest) << error_text(rest.error());
  EXPECT_FALSE(rest->resume_after);
  EXPECT_FALSE(rest->first_deliverable);
  EXPECT_EQ(rest->gaps, (std::vector<UndeliverableRun>{{mine - 1 + kLookSpan, mine + kLookSpan + 1}}));
}

TEST_F(StoreReadsTest, TheLabelRuleInMemoryAgreesWithTheStore) {
  make_stream("s");
  const std::string me = make_subscription("s", "me");
  // All nine pairs of no label, "me" and "you" as sender and recipient are published. Each event
  // is scanned from just before its own sequence and compared with is_deliverable_to.
  const std::optional<std::string> labels[] = {std::nullopt, "me", "you"};
  int n = 0;
  for (const auto& sender : labels) {
    for (const auto& recipient : labels) {
      const auto sequence = static_cast<std::int64_t>(
          must_publish({.stream = "s", .key = std::to_string(++n), .from = sender, .to = recipient}));
      auto scan = reader().scan_inbox(me, sequence - 1, {}, 1, std::nullopt);
      ASSERT_TRUE(scan) << error_text(scan.error());
      EXPECT_EQ(scan->first_deliverable == sequence, is_deliverable_to(sender, recipient, "me"))
          << sender.value_or("(none)") << " to " << recipient.value_or("(all)");
    }
  }
}

TEST_F(StoreReadsTest, InboxScanGoesByTheHandleNotTheReusedRowId) {
  make_stream("s");
  const std::string old_handle = make_subscription("s", "old");
  const auto id = subscription_id(old_handle);
  ASSERT_TRUE(writer().delete_subscription("s", "old"));
  // The highest row id is handed out again after a delete.
  const std::string new_handle = make_subscription("s", "new", StartAt::earliest);
  // SQLite gives a new row the highest id plus one, so deleting the highest row lets its id
  // return. The assertion pins the test to that case.
  ASSERT_EQ(subscription_id(new_handle), id);
  must_publish({.stream = "s", .key = "for-new"});
  ASSERT_TRUE(
      writer().read_inbox_bounded(new_handle, RequestId(std::uint64_t{0}), 16384, false, {}));

  auto for_new = reader().scan_inbox(new_handle, 0, {}, 0, std::nullopt);
  ASSERT_TRUE(for_new) << error_text(for_new.error());
  EXPECT_TRUE(for_new->has_events());
  auto for_old = reader().scan_inbox(old_handle, 0, {}, 0, std::nullopt);
  ASSERT_TRUE(for_old) << error_text(for_old.error());
  // The old handle finds nothing even though its row id now belongs to a subscription with events,
  // so the scan resolves the handle itself.
  EXPECT_FALSE(for_old->found);
  EXPECT_FALSE(for_old->has_events());
}

TEST_F(StoreReadsTest, HandlesAndBindingsResolveUntilDeleted) {
  make_stream("s");
  const std::string handle = make_subscription("s", "a");
  auto found = reader().subscription_by_handle(handle);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->stream_id, side().integer("SELECT id FROM streams"));

  auto never = reader().agent_binding("nobody");
  // An unknown agent is a successful lookup with an empty binding, not an error.
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);

  ASSERT_TRUE(writer().delete_subscription("s", "a"));
  auto gone = reader().subscription_by_handle(handle);
  ASSERT_FALSE(gone);
  // After deletion, a handle lookup fails with subscription_not_found rather than returning an
  // empty result.
  EXPECT_EQ(gone.error().code, ErrorCode::subscription_not_found);
  EXPECT_EQ(gone.error().message, "no subscription has an inbox at that address");
}

}  // namespace
}  // namespace tolvarine
