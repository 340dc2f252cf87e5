// The wire-size measure against the bytes that are sent: for a receive
// result and a publish result, in a session of each protocol era (the older
// one sends no "resultType"), the measure is the length of the written
// answer plus 8, and a receive's max_bytes admits exactly that.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/wire_size.h"
#include "mcp/jsonrpc.h"
#include "support/agent_fixture.h"
#include "support/tool_steps.h"

namespace tolvarine::testing {
namespace {

struct Era {
  const char* version;
  bool with_result_type;
  Json meta;  // what the session's requests carry
};

class WireSize : public AgentTest, public ::testing::WithParamInterface<bool> {
 protected:
  Era era() const {
    if (GetParam()) return Era{"2026-07-28", true, modern_meta()};
    return Era{"2025-06-18", false, nullptr};
  }

  // The bytes the transport writes for this answer.
  static std::uint64_t sent_bytes(const Reply& reply) { return write_answer(reply.id, reply.answer).body.size(); }
};

// A payload that exercises the writer: floats, escapes, non-ASCII text.
// A result carries its value twice, once as escaped text: each 'x' of the
// filler adds 2 bytes to a measure, each line feed 5.
Json awkward_payload(std::size_t filler, std::size_t line_feeds = 0) {
  return Json{{"f", 0.1}, {"g", -2.5e-300}, {"h", 1e20}, {"t", "\u00e9\u2028\"\\\n\t\u001b"},
              {"fill", std::string(filler, 'x') + std::string(line_feeds, '\n')}};
}

// An awkward payload whose widest receive result measures exactly `bytes`.
Json payload_measuring(std::uint64_t bytes) {
  for (std::size_t line_feeds : {0, 1}) {
    const std::uint64_t base = message_result_wire_bytes(awkward_payload(0, line_feeds));
    if (base <= bytes && (bytes - base) % 2 == 0) return awkward_payload((bytes - base) / 2, line_feeds);
  }
  return nullptr;
}

TEST_P(WireSize, TheMeasureOfAResultIsItsSentBytesPlusEight) {
  const Era e = era();
  auto session = open_session(base_agent(), e.version);
  const std::string handle = create_subscription(*session, "bob");

  Reply published = session->call("publish", publish_arguments("agents", "k1", awkward_payload(6000)), e.meta);
  Json result = published.result();
  EXPECT_EQ(result.contains("resultType"), e.with_result_type);
  ASSERT_EQ(result["isError"], false) << result.dump();
  EXPECT_EQ(tool_result_wire_bytes(result["structuredContent"], published.id, e.with_result_type),
            sent_bytes(published) + 8);

  // A receive's bound admits the result exactly when its measure fits. The
  // batch is handed out first as new ("backlog"), then again as pending, the
  // form measured here.
  Reply sealed = session->call("receive", receive_arguments(handle, false), e.meta);
  ASSERT_EQ(sealed.result()["structuredContent"]["status"], "events");
  Reply first = session->call("receive", receive_arguments(handle, false), e.meta);
  Json received = first.result()["structuredContent"];
  ASSERT_EQ(received["wait"]["ended_by"], "pending_batch") << received.dump();
  const std::uint64_t needed = sent_bytes(first) + 8;
  EXPECT_EQ(tool_result_wire_bytes(received, first.id, e.with_result_type), needed);
  ASSERT_GE(needed, 10000u);  // so every bound below has as many digits as 16384

  Reply fits = session->call("receive", receive_arguments(handle, false, Json{{"max_bytes", needed}}), e.meta);
  Json again = fits.result()["structuredContent"];
  EXPECT_EQ(again.value("delivery_attempt", 0), 3) << again.dump();
  EXPECT_EQ(sent_bytes(fits) + 8, needed);

  Reply short_by_one =
      session->call("receive", receive_arguments(handle, false, Json{{"max_bytes", needed - 1}}), e.meta);
  Json refused = short_by_one.result()["structuredContent"];
  EXPECT_EQ(refused["code"], "batch_exceeds_bounds") << refused.dump();
  EXPECT_EQ(refused["details"]["required_bytes"], needed);
  EXPECT_EQ(refused["details"]["max_bytes"], needed - 1);
}

TEST_P(WireSize, AMessageThatPublishAdmitsFitsAReceiveAtTheLimit) {
  const Era e = era();
  auto session = open_session(base_agent(), e.version);
  const std::string handle = create_subscription(*session, "bob");

  const Json at_limit = payload_measuring(kResultByteLimit);
  const Json over_limit = payload_measuring(kResultByteLimit + 1);
  ASSERT_EQ(message_result_wire_bytes(at_limit), kResultByteLimit);
  ASSERT_EQ(message_result_wire_bytes(over_limit), kResultByteLimit + 1);

  Json too_large = tool_error(*session, "publish", publish_arguments("agents", "big", over_limit), e.meta);
  EXPECT_EQ(too_large["code"], "message_too_large");
  EXPECT_EQ(too_large["details"], (Json{{"limit_bytes", 16384}, {"result_bytes", 16385}}));

  succeed(*session, "publish", publish_arguments("agents", "fits", at_limit), e.meta);
  Reply delivered = session->call("receive", receive_arguments(handle, false), e.meta);
  Json received = delivered.result()["structuredContent"];
  ASSERT_EQ(received["status"], "events") << received.dump();
  EXPECT_EQ(received["events"][0]["payload"], at_limit);
  EXPECT_LE(sent_bytes(delivered) + 8, kResultByteLimit);
}

INSTANTIATE_TEST_SUITE_P(BothEras, WireSize, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Newest" : "Older"; });

}  // namespace
}  // namespace tolvarine::testing
