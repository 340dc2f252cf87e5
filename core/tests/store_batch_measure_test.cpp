// The measure taken by addition while sealing must equal the full measure of
// every prefix of the batch, which remains the reference.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "api/ids.h"
#include "api/wire_size.h"
#include "store/batch_measure.h"

namespace tolvarine {
namespace {

// Builds an envelope whose message id is "msg_" followed by 32 copies of one letter chosen by
// sequence % 6, so every id has the same length; the payload is dereferenced from parse_json, so
// each literal handed in must parse.
EventEnvelope event(std::uint64_t sequence, const char* payload) {
  return EventEnvelope{
      .message_id = "msg_" + std::string(32, static_cast<char>('a' + sequence % 6)),
      .sequence = sequence,
      .published_at = "2025-01-02T03:04:05.678Z",
      .payload = *parse_json(payload),
  };
}

TEST(BatchMeasure, EqualsTheFullMeasureOfEveryPrefix) {
  // The batches run from empty through scalars, strings that need escaping, control characters,
  // multi-byte UTF-8, the largest uint64 sequence, deep nesting and a long payload, so each way an
  // event's size can grow is compared against the full measure.
  const std::vector<std::vector<EventEnvelope>> batches = {
      {},
      {event(1, "{}")},
      {event(1, "null"), event(2, "0"), event(3, "[]"), event(4, "\"\"")},
      {event(7, R"({"text":"quotes \" and backslashes \\ and / slashes"})"),
       event(8, R"({"ctl":"\u0000\u0001\b\f\n\r\t\u001f\u007f"})"),
       event(9, R"({"utf8":"é ✓ 𝄞 \u2028\u2029"})")},
      {event(18446744073709551615u, R"({"n":[1.5,-0.0,1e300,-9223372036854775808]})"),
       event(10, R"({"nested":{"z":{"y":[{"x":[[[]]]}]}},"a":true})")},
      {event(1, R"({"big":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})"),
       event(2, R"("\"\"\"\"\"\"")"), event(3, R"([{"to":"agent-1","from":"ann"}])"),
       event(4, "12345678901234567890"), event(5, "false")},
  };
  // Ids differ in type and length (unsigned zero, a negative signed value, long strings, one
  // holding quotes) because the id is written into the result and its encoding changes the byte
  // count.
  const RequestId ids[] = {RequestId(std::uint64_t{0}), RequestId(std::int64_t{-7}),
                           RequestId(std::string(64, 'i')), RequestId(std::string(90, 'j')),
                           RequestId(std::string("with \"quotes\" and a long tail ") +
                                     std::string(60, 'q'))};
  const std::string handles[] = {"sub_" + std::string(32, '1'), "sub_short"};
  // Every combination is checked: 6 batches × 5 ids × 2 handles gives 60 runs, each starting from
  // a fresh measure.
  for (const auto& batch : batches) {
    for (const auto& id : ids) {
      for (const auto& handle : handles) {
        const std::string batch_id = "bat_" + std::string(32, 'b');
        BatchMeasure measure(batch_id, handle, id);
        // Before any add, bytes() must already equal the measure of an empty batch, the base that
        // each add builds on.
        EXPECT_EQ(measure.bytes(),
                  batch_result_wire_bytes(batch_id, std::span<const EventEnvelope>(), handle, id));
        for (std::size_t n = 1; n <= batch.size(); ++n) {
          // add returns the running total, so the nth add must equal the full measure of the first
          // n events; the message names the prefix whose totals differ.
          EXPECT_EQ(measure.add(batch[n - 1]),
                    batch_result_wire_bytes(batch_id, std::span(batch.data(), n), handle, id))
              << "prefix of " << n << " events";
        }
      }
    }
  }
}

// How far a look goes ahead for a delivery rests on this floor: the shortest
// event there can be (the shortest payload, sequence and timestamp, an id
// that never needs escaping) still adds at least kLeastEventBytes.
TEST(BatchMeasure, NoEventAddsLessThanTheLeastEventBytes) {
  // The id is digits only, the sequence is zero and the payload is the number 0, which makes this
  // the smallest event the test can build.
  const EventEnvelope shortest{.message_id = "msg_" + std::string(32, '0'),
                               .sequence = 0,
                               .published_at = "2025-01-02T03:04:05.678Z",
                               .payload = Json(0)};
  BatchMeasure measure("bat_" + std::string(32, 'b'), "sub_x", RequestId(std::uint64_t{0}));
  std::uint64_t before = measure.bytes();
  // Three adds check the first event and the ones after it, since each increment, not the total,
  // is compared with the floor.
  for (int n = 0; n < 3; ++n) {
    const std::uint64_t after = measure.add(shortest);
    EXPECT_GE(after - before, kLeastEventBytes) << "event " << n;
    before = after;
  }
}

TEST(BatchMeasure, AnEventThatCannotBeWrittenFailsEveryBoundFromThenOn) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<EventEnvelope> batch = {event(1, "{}"), event(2, "{}"), event(3, "{}")};
  // The middle payload holds the byte \xff, which is not valid UTF-8, so that event cannot be
  // written.
  batch[1].payload = Json(std::string("bad \xff utf-8"));
  BatchMeasure measure("bat_x", "sub_x", RequestId(std::uint64_t{1}));
  EXPECT_LT(measure.add(batch[0]), kMax);
  // The failing add returns the uint64 maximum, the same value the full measure gives for the
  // prefix that holds the bad event, so any byte bound compared with it fails.
  EXPECT_EQ(measure.add(batch[1]), kMax);
  EXPECT_EQ(batch_result_wire_bytes("bat_x", std::span(batch.data(), 2), "sub_x",
                                    RequestId(std::uint64_t{1})),
            kMax);
  // The failure sticks: a later good event still yields the maximum, so the total can never drop
  // back under a bound.
  EXPECT_EQ(measure.add(batch[2]), kMax);
}

}  // namespace
}  // namespace tolvarine
