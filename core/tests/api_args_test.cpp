/*
 * Checks, row by row, the exact text with which each of the five argument readers refuses a JSON
 * value, or the exact record it reads. Each reader is wrapped to one signature that returns an
 * Outcome, so one table of Cases can mix readers. run_cases parses each input, runs its reader and
 * compares either the refusal text or the whole record. The stream and subscription readers
 * dispatch on `action`, while follow, publish and receive take no such member.
 */
#include "api/args.h"

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace tolvarine {
namespace {

using Record = std::variant<StreamArgs, SubscriptionArgs, FollowArgs, PublishArgs, ReceiveArgs>;
// A refusal text, or the record read.
using Outcome = std::variant<std::string, Record>;

// A refusal moves into the string alternative. A record is wrapped first in Record and then in
// Outcome, so the records of every reader compare through one variant.
template <class T>
Outcome outcome_of(ArgRead<T> read) {
  if (!read) return std::move(read).error();
  return Record(std::move(*read));
}

// There is one wrapper per reader, all with the same signature, so a Case can hold any of them as
// a plain function pointer.
Outcome read_stream(const Json& j) { return outcome_of(deserialize_stream_args(j)); }
Outcome read_subscription(const Json& j) { return outcome_of(deserialize_subscription_args(j)); }
Outcome read_follow(const Json& j) { return outcome_of(deserialize_follow_args(j)); }
Outcome read_publish(const Json& j) { return outcome_of(deserialize_publish_args(j)); }
Outcome read_receive(const Json& j) { return outcome_of(deserialize_receive_args(j)); }

// One row of a table: the reader to run, the JSON text fed to it (which must parse) and either the
// expected refusal text or the expected record.
struct Case {
  Outcome (*read)(const Json&);
  const char* input;
  Outcome expected;
};

// Rows run in order. A parse failure or an unexpected record ends the test at once; other
// mismatches are reported and the loop goes on.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto input = parse_json(c.input);
    ASSERT_TRUE(input.has_value()) << c.input;
    const Outcome actual = c.read(*input);
    // An expected refusal must come back as a string. ASSERT_NE stops the test before a null got
    // could be dereferenced when a record came back instead.
    if (const auto* refusal = std::get_if<std::string>(&c.expected)) {
      const auto* got = std::get_if<std::string>(&actual);
      ASSERT_NE(got, nullptr) << c.input << ": read a record, expected refusal " << *refusal;
      EXPECT_EQ(*got, *refusal) << c.input;
    } else {
      // For an expected record, any refusal is reported with its text. The whole variant, record
      // type included, is then compared with ==. A mismatch names only the input, not the values.
      const auto* got = std::get_if<std::string>(&actual);
      EXPECT_EQ(got, nullptr) << c.input << ": refused with " << (got ? *got : "");
      EXPECT_TRUE(actual == c.expected) << c.input << ": a different record";
    }
  }
}

// refused and record build the two kinds of expected Outcome, so each row reads plainly as one or
// the other.
Outcome refused(const char* text) { return std::string(text); }
Outcome record(Record r) { return Outcome(std::move(r)); }

// The largest u64, 18446744073709551615, is the highest `limit` and `max_events` the readers
// accept. One more is read as floating point and refused.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

using SC = SubscriptionArgs::Create;
// sub and str wrap one variant into its args type, as in sub(SC{...}). The parameter is `auto`, so
// either accepts any variant of its type.
SubscriptionArgs sub(auto variant) { return SubscriptionArgs{std::move(variant)}; }
StreamArgs str(auto variant) { return StreamArgs{std::move(variant)}; }

// Covers the two readers that pick their variant by `action`: streams, with create and list, and
// subscriptions, with create, recover, delete and list.
TEST(TaggedArgs, ReadOrRefuseExactly) {
  // S reads stream arguments and U reads subscription arguments.
  const auto S = read_stream;
  const auto U = read_subscription;
  // Some rules the rows fix. A required or defaulted string given null is refused: the
  // subscription `stream` reads as "agents" when absent but is refused when null. Other optional
  // members given null read as absent. `action` must match exactly, with case and spaces counted.
  // An unknown action lists two choices as "`a` or `b`" and more as "one of". A u64 given as a
  // float is a type refusal, while a negative one is a value refusal. `limit` 0 is read as 0.
  // `start_at` takes null or {} as its unit.
  const std::vector<Case> cases = {
      // The action is resolved before any other member is looked at.
      {S, R"({})", refused("missing field `action`")},
      {U, R"({})", refused("missing field `action`")},
      {S, R"({"aaa": 1, "name": 5})", refused("missing field `action`")},
      {S, R"({"action": "remove", "name": 5})",
       refused("unknown variant `remove`, expected `create` or `list`")},
      {U, R"({"action": "remove"})",
       refused("unknown variant `remove`, expected one of `create`, `recover`, `delete`, `list`")},
      {S, R"({"action": "Create", "name": "a"})",
       refused("unknown variant `Create`, expected `create` or `list`")},
      {S, R"({"action": " create"})",
       refused("unknown variant ` create`, expected `create` or `list`")},
      {S, R"({"action": 5})", refused("invalid type: integer `5`, expected variant identifier")},
      {U, R"({"action": null, "label": 5})",
       refused("invalid type: null, expected variant identifier")},
      {S, R"({"Action": "x", "action": "create", "name": "a"})",
       refused("unknown field `Action`, expected `name`")},

      // Among the other members the smallest key is reported, and missing
      // fields only after every member was read.
      {S, R"({"action": "create"})", refused("missing field `name`")},
      {S, R"({"action": "create", "name": 5, "zzz": 1})",
       refused("invalid type: integer `5`, expected a string")},
      {S, R"({"action": "create", "aaa": 1, "name": 5})",
       refused("unknown field `aaa`, expected `name`")},
      {U, R"({"action": "create", "label": 5, "metadata": 5})",
       refused("invalid type: integer `5`, expected a string")},
      {U, R"({"action": "recover", "metadata": 5})",
       refused("invalid type: integer `5`, expected a map")},
      {U, R"({"action": "delete"})", refused("missing field `label`")},
      {U, R"({"action": "recover"})", refused("missing field `label`")},

      // Field lists are the variant's own.
      {S, R"({"action": "list", "name": "x"})",
       refused("unknown field `name`, expected `after` or `limit`")},
      {U, R"({"action": "create", "foo": 1})",
       refused("unknown field `foo`, expected one of `stream`, `label`, `start_at`, `metadata`")},
      {U, R"({"action": "recover", "label": "a", "start_at": "latest"})",
       refused("unknown field `start_at`, expected one of `stream`, `label`, `metadata`")},
      {U, R"({"action": "delete", "label": "a", "metadata": {}})",
       refused("unknown field `metadata`, expected `stream` or `label`")},
      {U, R"({"action": "list", "label": "a"})",
       refused("unknown field `label`, expected one of `stream`, `after`, `limit`")},

      // Records read, with the stream default and null as absent.
      {S, R"({"action": "create", "name": ""})", record(str(StreamArgs::Create{""}))},
      {S, R"({"action": "create", "name": null})",
       refused("invalid type: null, expected a string")},
      {S, R"({"action": "list"})", record(str(StreamArgs::List{}))},
      {S, R"({"action": "list", "limit": null, "after": null})", record(str(StreamArgs::List{}))},
      {S, R"({"action": "list", "after": "c", "limit": 2})",
       record(str(StreamArgs::List{"c", 2}))},
      {U, R"({"action": "create"})", record(sub(SC{"agents"}))},
      {U, R"({"action": "create", "label": null, "start_at": null, "metadata": null})",
       record(sub(SC{"agents"}))},
      {U, R"({"action": "create", "stream": null})",
       refused("invalid type: null, expected a string")},
      {U, R"({"action": "list"})", record(sub(SubscriptionArgs::List{"agents"}))},
      {U, R"({"action": "delete", "label": "x", "stream": "s"})",
       record(sub(SubscriptionArgs::Delete{"s", "x"}))},
      {U, R"({"action": "recover", "label": "a", "metadata": {"k": [1]}})",
       record(sub(SubscriptionArgs::Recover{"agents", "a", Json{{"k", {1}}}}))},

      // Unsigned 64-bit integers: only JSON integers from 0 up.
      {S, R"({"action": "list", "limit": "10"})",
       refused(R"(invalid type: string "10", expected u64)")},
      {S, R"({"action": "list", "limit": 10.0})",
       refused("invalid type: floating point `10.0`, expected u64")},
      {S, R"({"action": "list", "limit": 5e0})",
       refused("invalid type: floating point `5.0`, expected u64")},
      {S, R"({"action": "list", "limit": -1})",
       refused("invalid value: integer `-1`, expected u64")},
      {S, R"({"action": "list", "limit": 18446744073709551616})",
       refused("invalid type: floating point `1.8446744073709552e+19`, expected u64")},
      {S, R"({"action": "list", "limit": true})",
       refused("invalid type: boolean `true`, expected u64")},
      {U, R"({"action": "list", "limit": []})", refused("invalid type: sequence, expected u64")},
      {S, R"({"action": "list", "limit": 0})", record(str(StreamArgs::List{{}, 0}))},
      {S, R"({"action": "list", "limit": 18446744073709551615})",
       record(str(StreamArgs::List{{}, kMaxU64}))},

      // Start positions: a name, or a one-member map whose value is a unit.
      {U, R"({"action": "create", "start_at": "earliest"})",
       record(sub(SC{"agents", {}, StartAt::earliest}))},
      {U, R"({"action": "create", "start_at": {"latest": null}})",
       record(sub(SC{"agents", {}, StartAt::latest}))},
      {U, R"({"action": "create", "start_at": {"earliest": {}}})",
       record(sub(SC{"agents", {}, StartAt::earliest}))},
      {U, R"({"action": "create", "start_at": "soon"})",
       refused("unknown variant `soon`, expected `earliest` or `latest`")},
      {U, R"({"action": "create", "start_at": {"Latest": 1}})",
       refused("unknown variant `Latest`, expected `earliest` or `latest`")},
      {U, R"({"action": "create", "start_at": {}})",
       refused("invalid value: map, expected map with a single key")},
      {U, R"({"action": "create", "start_at": {"earliest": null, "latest": null}})",
       refused("invalid value: map, expected map with a single key")},
      {U, R"({"action": "create", "start_at": {"latest": 1}})",
       refused("invalid type: integer `1`, expected unit")},
      {U, R"({"action": "create", "start_at": {"latest": []}})",
       refused("invalid type: sequence, expected unit")},
      {U, R"({"action": "create", "start_at": {"latest": {"a": null}}})",
       refused("invalid type: map, expected unit")},
      {U, R"({"action": "create", "start_at": 0})",
       refused("invalid type: integer `0`, expected string or map")},
      {U, R"({"action": "create", "start_at": ["latest"]})",
       refused("invalid type: sequence, expected string or map")},

      // Metadata is an object, kept whole; {} is present.
      {U, R"({"action": "create", "metadata": []})",
       refused("invalid type: sequence, expected a map")},
      {U, R"({"action": "create", "metadata": "x"})",
       refused(R"(invalid type: string "x", expected a map)")},
      {U, R"({"action": "create", "metadata": {}})",
       record(sub(SC{"agents", {}, {}, Json::object()}))},
  };
  run_cases(cases);
}

// Covers the readers with a single shape. An `action` member is refused as an unknown field like
// any other.
TEST(PlainArgs, ReadOrRefuseExactly) {
  // F reads follow arguments, P publish arguments and R receive arguments.
  const auto F = read_follow;
  const auto P = read_publish;
  const auto R = read_receive;
  // Here too a type error in a member comes before any missing field. In {"ack": 5, "stream":
  // true}, the integer of `ack`, the smaller key, is reported, though `stream` is also wrong and
  // two required fields are missing. A payload of null is a present payload, whereas a null
  // `from`, `to`, `ack`, `max_bytes` or `wait` reads as absent. A null `max_events` is refused,
  // since that field is required. The record ReceiveArgs{"h", 1} is built from the handle and
  // max_events alone.
  const std::vector<Case> cases = {
      {F, R"({})", refused("missing field `stream`")},
      {F, R"({"stream": "s"})", record(FollowArgs{"s"})},
      {F, R"({"action": "follow", "stream": "s"})",
       refused("unknown field `action`, expected `stream`")},
      {F, R"({"stream": null})", refused("invalid type: null, expected a string")},

      {P, R"({})", refused("missing field `stream`")},
      {P, R"({"stream": "s", "payload": 1})", refused("missing field `idempotency_key`")},
      {P, R"({"stream": "s", "idempotency_key": "k"})", refused("missing field `payload`")},
      {P, R"({"stream": "s", "idempotency_key": "k", "payload": null})",
       record(PublishArgs{"s", "k", Json(nullptr)})},
      {P, R"({"stream": "s", "idempotency_key": "k", "payload": {"b": 1}, "from": "a",
              "to": "b", "ack": "bat_1"})",
       record(PublishArgs{"s", "k", Json{{"b", 1}}, "a", "b", "bat_1"})},
      {P, R"({"stream": "s", "idempotency_key": "k", "payload": 0, "from": null, "to": null,
              "ack": null})",
       record(PublishArgs{"s", "k", Json(0)})},
      {P, R"({"ack": 5, "stream": true})", refused("invalid type: integer `5`, expected a string")},
      {P, R"({"from": 5, "payload": 1})", refused("invalid type: integer `5`, expected a string")},
      {P, R"({"to": []})", refused("invalid type: sequence, expected a string")},
      {P, R"({"payload": 1, "zzz": 1})",
       refused("unknown field `zzz`, expected one of `stream`, `idempotency_key`, `payload`, "
               "`from`, `to`, `ack`")},
      {P, R"({"stream": "s", "action": "publish"})",
       refused("unknown field `action`, expected one of `stream`, `idempotency_key`, `payload`, "
               "`from`, `to`, `ack`")},

      {R, R"({})", refused("missing field `handle`")},
      {R, R"({"handle": "h"})", refused("missing field `max_events`")},
      {R, R"({"handle": "h", "max_events": 0})", record(ReceiveArgs{"h", 0})},
      {R, R"({"handle": "h", "max_events": 18446744073709551615, "max_bytes": 0, "wait": false,
              "ack": "bat_1"})",
       record(ReceiveArgs{"h", kMaxU64, 0, false, "bat_1"})},
      {R, R"({"handle": "h", "max_events": 1, "max_bytes": null, "wait": null, "ack": null})",
       record(ReceiveArgs{"h", 1})},
      {R, R"({"handle": "h", "max_events": 1.0})",
       refused("invalid type: floating point `1.0`, expected u64")},
      {R, R"({"handle": "h", "max_events": null})", refused("invalid type: null, expected u64")},
      {R, R"({"handle": "h", "max_events": -1})",
       refused("invalid value: integer `-1`, expected u64")},
      {R, R"({"handle": "h", "max_events": "5"})",
       refused(R"(invalid type: string "5", expected u64)")},
      {R, R"({"handle": "h", "max_events": 1, "max_bytes": -5})",
       refused("invalid value: integer `-5`, expected u64")},
      {R, R"({"max_events": 1, "wait": 1})",
       refused("invalid type: integer `1`, expected a boolean")},
      {R, R"({"handle": "h", "max_events": 1, "wait": "true"})",
       refused(R"(invalid type: string "true", expected a boolean)")},
      {R, R"({"handle": "h", "max_event": 1})",
       refused("unknown field `max_event`, expected one of `handle`, `max_events`, `max_bytes`, "
               "`wait`, `ack`")},
  };
  run_cases(cases);
}

// The payload is the parsed value itself: member order and number kinds are
// what the stored text and the request digest are made from.
TEST(PlainArgs, PayloadKeepsValueAndNumberKinds) {
  // Each payload is placed as the last member of an otherwise complete publish argument object. It
  // must come back, compacted, as the very same text: 1.0 stays floating point and
  // 18446744073709551615 stays an integer.
  const char* payloads[] = {
      "null", "1.0", "-1", "18446744073709551615", R"({"a":2,"b":[1,1.5,"x"]})", R"("")",
  };
  for (const char* payload : payloads) {
    const std::string text =
        std::string(R"({"stream":"s","idempotency_key":"k","payload":)") + payload + "}";
    // The parse result is dereferenced without a check because every text built here is valid
    // JSON.
    auto read = deserialize_publish_args(*parse_json(text));
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(compact(read->payload), payload);
  }
  // An object given with `b` before `a` compacts with `a` first. The stored text therefore follows
  // the key order, not the order of the request.
  auto reordered = deserialize_publish_args(
      *parse_json(R"({"stream":"s","idempotency_key":"k","payload":{"b": 1, "a": 2}})"));
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(compact(reordered->payload), R"({"a":2,"b":1})");
}

// A reader given anything but an object refuses it before it looks for `action` or any field. The
// refusal names the value's kind, as for a sequence given to the stream reader and null given to
// the receive reader.
TEST(ArgRecords, RefuseArgumentsThatAreNoObject) {
  EXPECT_EQ(deserialize_stream_args(Json::array()).error(),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(deserialize_receive_args(Json(nullptr)).error(), "invalid type: null, expected a map");
}

}  // namespace
}  // namespace tolvarine
