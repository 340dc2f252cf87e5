/*
 * Exercises publish() against stream "s": idempotent replays, sender and recipient labels taken
 * from the arguments or the payload, the order of argument checks, the result size limit, and
 * acknowledging a batch inside a publish. The helpers build arguments with args and unwrap the
 * expected outcome with must or refused. On the other outcome they record a non-fatal failure and
 * return a default value, so one bad case does not stop the rest of a test. Stored rows are read
 * back through side() to show what a call wrote or did not write.
 */
#include "queue/publish.h"

#include <gtest/gtest.h>

#include "api/wire_size.h"
#include "support/queue_fixture.h"

namespace tolvarine::testing {
namespace {

class QueuePublishTest : public QueueTest {
 protected:
  // Every call built by args targets "s", so this is the stream whose signal and rows the tests
  // watch.
  QueuePublishTest() : stream_id_(make_stream("s")) {}

  // Json::update lets keys in extra replace the base ones. That is how a case points at another
  // stream (e.g. "nowhere") or adds from, to and ack.
  static Json args(std::string_view key, Json payload, Json extra = Json::object()) {
    Json arguments{{"stream", "s"}, {"idempotency_key", key}, {"payload", std::move(payload)}};
    arguments.update(extra);
    return arguments;
  }

  // The empty PublishOutput returned after a failure keeps the test running. Later expectations
  // then fail against its empty fields instead of touching a missing value.
  PublishOutput must(const Json& arguments) {
    auto published = publish(arguments);
    if (!published) {
      ADD_FAILURE() << error_text(published.error());
      return PublishOutput{};
    }
    return std::move(*published);
  }

  // Counterpart of must for calls that should be refused. An unexpected success is reported with
  // its compact result.
  ApiError refused(const Json& arguments) {
    auto published = publish(arguments);
    if (published) {
      ADD_FAILURE() << "published " << compact(published->result);
      return ApiError{};
    }
    return std::move(published).error();
  }

  std::int64_t stream_id_;
};

TEST_F(QueuePublishTest, AReplayIsTheSameMessageAndRaisesNoSecondSignal) {
  // The watch is taken before the first publish, so the rise from 0 to 1 shows as a change.
  auto commits = signals().watch_commit_signal(stream_id_);
  const auto first = must(args("k", *parse_json(R"({"b": [1, 2], "a": {"y": 1, "x": null}})")));
  EXPECT_EQ(first.result.at("status"), "published");
  EXPECT_EQ(first.result.at("sequence"), 1);
  ASSERT_TRUE(first.commit);
  EXPECT_EQ(first.commit->stream_id, stream_id_);
  EXPECT_EQ(first.commit->sequence, 1u);
  EXPECT_TRUE(commits.has_changed());
  EXPECT_EQ(commits.borrow_and_update(), 1u);
  // The payload is stored compact with keys sorted at every level. The replay below, written in
  // that form, is therefore the same payload as the first one.
  EXPECT_EQ(side().text("SELECT payload FROM events"), R"({"a":{"x":null,"y":1},"b":[1,2]})");

  const auto replay = must(args("k", *parse_json(R"({"a":{"x":null,"y":1},"b":[1,2]})")));
  EXPECT_EQ(replay.result, first.result);
  // A replay carries no commit, so nothing raises the stream's signal a second time.
  EXPECT_FALSE(replay.commit);
  EXPECT_FALSE(commits.has_changed());

  // An integer and a fraction are different payloads.
  must(args("number", 1));
  // Json keeps 1 and 1.0 as different number kinds, so the key "number" now names a different
  // payload.
  const auto conflict = refused(args("number", 1.0));
  EXPECT_EQ(conflict.code, ErrorCode::idempotency_conflict);
  EXPECT_EQ(conflict.message,
            "the idempotency key number was already used on stream s for a different payload");
}

// Argument labels win over the payload's "from" and "to". A broadcast word ("ALL" as argument,
// "Broadcast" in the payload) leaves no recipient label from that source. A trailing space makes
// "all " an ordinary label. Non-string or empty payload values, and a payload that is not an
// object, give no label.
TEST_F(QueuePublishTest, LabelsComeFromTheArgumentsElseThePayload) {
  struct Case {
    const char* key;
    Json payload;
    Json extra;
    std::optional<std::string> sender;
    std::optional<std::string> recipient;
  };
  const Case cases[] = {
      {"plain", {{"text", "hi"}}, Json::object(), std::nullopt, std::nullopt},
      {"payload", {{"from", "ann"}, {"to", "bob"}}, Json::object(), "ann", "bob"},
      {"arguments", {{"from", "ann"}, {"to", "bob"}}, {{"from", "cat"}, {"to", "dan"}}, "cat", "dan"},
      {"broadcast-argument", {{"to", "bob"}}, {{"to", "ALL"}}, std::nullopt, "bob"},
      {"broadcast-payload", {{"to", "Broadcast"}}, Json::object(), std::nullopt, std::nullopt},
      {"spaced-word", {{"to", "all "}}, Json::object(), std::nullopt, "all "},
      {"unusable", {{"from", 5}, {"to", ""}}, Json::object(), std::nullopt, std::nullopt},
      {"not-an-object", Json::array({"from", "ann"}), Json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto output = must(args(c.key, c.payload, c.extra));
    EXPECT_EQ(output.sender, c.sender) << c.key;
    EXPECT_EQ(output.recipient, c.recipient) << c.key;
    // The row is found by the sequence in the result, so the stored label columns are checked
    // against the very message just published.
    const std::string row = " FROM events WHERE sequence = " +
                            std::to_string(output.result.at("sequence").get<std::uint64_t>());
    EXPECT_EQ(side().text("SELECT sender_label" + row), c.sender) << c.key;
    EXPECT_EQ(side().text("SELECT recipient_label" + row), c.recipient) << c.key;
  }

  // The digest takes the resolved labels: the payload's sender passed again as
  // the argument is the same request; the boundaries between labels count.
  const auto labelled = must(args("retry", {{"from", "ann"}}));
  // The argument repeats the sender the payload already gave, so the resolved labels match and the
  // call is a replay with no commit.
  const auto retried = must(args("retry", {{"from", "ann"}}, {{"from", "ann"}}));
  EXPECT_EQ(retried.result, labelled.result);
  EXPECT_FALSE(retried.commit);
  // "a"+"bc" and "ab"+"c" join to the same text. The conflict shows the digest keeps the two
  // labels apart.
  must(args("split", nullptr, {{"from", "a"}, {"to", "bc"}}));
  EXPECT_EQ(refused(args("split", nullptr, {{"from", "ab"}, {"to", "c"}})).code,
            ErrorCode::idempotency_conflict);
}

// Each case is invalid in its own field and also in every later one. For example, the third case
// has both a tab in from and an empty to, and from is the field reported. So the message shows
// which check ran first: stream, idempotency_key, from, to, ack.
TEST_F(QueuePublishTest, ChecksRunInOrderAndStoreNothing) {
  struct Case {
    Json arguments;
    std::string message;
  };
  // 129 bytes, one more than the 128-byte maximum.
  const std::string long_name(129, 'n');
  const Case cases[] = {
      {{{"stream", ""}, {"idempotency_key", ""}, {"payload", 1}},
       "stream must be 1 to 128 bytes, without control characters"},
      {{{"stream", "s"}, {"idempotency_key", long_name}, {"payload", 1}},
       "idempotency_key must be 1 to 128 bytes, without control characters"},
      {{{"stream", "s"}, {"idempotency_key", "k"}, {"payload", 1}, {"from", "a\tb"}, {"to", ""}},
       "from must be 1 to 128 bytes, without control characters"},
      {{{"stream", "s"}, {"idempotency_key", "k"}, {"payload", 1}, {"to", ""}},
       "to must be 1 to 128 bytes, without control characters"},
      {{{"stream", "s"}, {"idempotency_key", "k"}, {"payload", 1}, {"ack", long_name}},
       "ack must be 1 to 128 bytes, without control characters"},
  };
  for (const auto& c : cases) {
    const auto error = refused(c.arguments);
    EXPECT_EQ(error.code, ErrorCode::invalid_arguments) << compact(c.arguments);
    EXPECT_EQ(error.message, c.message);
  }
  const auto unknown = refused({{"stream", "s"}, {"idempotency_key", "k"}, {"payload", 1}, {"x", 1}});
  EXPECT_TRUE(unknown.message.starts_with("invalid arguments: ")) << unknown.message;
  const auto missing = refused(args("k", 1, {{"stream", "nowhere"}}));
  EXPECT_EQ(missing.code, ErrorCode::stream_not_found);
  // No refused call, including the unknown stream, stored an event.
  EXPECT_EQ(side().integer("SELECT count(*) FROM events"), 0);
}

TEST_F(QueuePublishTest, AMessageMayFillAResultToTheLimitButNotBeyond) {
  // The payload appears twice in a result (as structured content and inside
  // the text content), so a letter costs two bytes; a control character's
  // escapes cost an odd number, which reaches the limit exactly.
  std::string fits;
  // With plain letters the result size moves in steps of two. A leading \x01 escapes to an odd
  // number of bytes, so one of the two probes can land exactly on the limit.
  for (const std::string lead : {"", "\x01"}) {
    const std::string probe = lead + std::string(1000, 'x');
    // Starts below the limit. The room left after the 1000-letter probe is halved because each
    // letter costs two bytes, then two letters are taken off for margin.
    std::string text = probe + std::string((kResultByteLimit - message_result_wire_bytes(Json(probe))) / 2 - 2, 'x');
    while (message_result_wire_bytes(Json(text + 'x')) <= kResultByteLimit) text += 'x';
    // Only a text whose result is exactly kResultByteLimit bytes is kept.
    if (message_result_wire_bytes(Json(text)) == kResultByteLimit) fits = text;
  }
  ASSERT_FALSE(fits.empty());
  // One more letter costs fewer than four bytes, so over is only just past the limit.
  ASSERT_LT(message_result_wire_bytes(Json(fits + 'x')), kResultByteLimit + 4);

  const std::string over = fits + "x";
  const auto over_bytes = message_result_wire_bytes(Json(over));
  // The refusal reports the size the result would need, and the same number appears as an unsigned
  // value in details.
  const auto too_large = refused(args("over", over));
  EXPECT_EQ(too_large.code, ErrorCode::message_too_large);
  EXPECT_EQ(too_large.message, "a result carrying this message needs " +
                                   std::to_string(over_bytes) +
                                   " bytes, more than the 16384-byte limit");
  EXPECT_EQ(too_large.details, (Json{{"limit_bytes", 16384}, {"result_bytes", over_bytes}}));
  ASSERT_TRUE(too_large.details);
  EXPECT_TRUE(too_large.details->at("result_bytes").is_number_unsigned());

  // The refused message stored nothing, so the fitting one gets sequence 1.
  EXPECT_EQ(must(args("fits", fits)).result.at("sequence"), 1);
}

// With from "me" and an ack, the publish commits the pending batch of the subscription labelled
// "me". Its handle comes back as acked_handle. A replay of the same publish repeats the result but
// neither acks nor commits again.
TEST_F(QueuePublishTest, APublishCanAcknowledgeTheSendersBatch) {
  const std::string me = make_subscription("s", "me");
  must(args("first", {{"text", "for me"}}));
  // max_events 1 makes the batch hold just the one message.
  const Json receive_args{{"handle", me}, {"max_events", 1}, {"max_bytes", 16384}};
  const std::string batch = receive_done(receive_args).at("batch_id");

  const auto reply = must(args("reply", {{"text", "done"}}, {{"from", "me"}, {"ack", batch}}));
  EXPECT_EQ(reply.acked_handle, me);
  EXPECT_EQ(reply.result.at("ack_result"), (Json{{"batch_id", batch}, {"outcome", "committed"}}));
  ASSERT_TRUE(reply.commit);

  const auto replay = must(args("reply", {{"text", "done"}}, {{"from", "me"}, {"ack", batch}}));
  EXPECT_FALSE(replay.acked_handle);
  EXPECT_FALSE(replay.commit);
}

}  // namespace
}  // namespace tolvarine::testing
