/*
 * Table-driven checks of the queue's input validation: check_name's byte limit with its
 * control-character and UTF-8 rules, check_page's defaults and the order of its checks, and
 * check_metadata's size measure. It also covers how a publish picks its sender and recipient
 * labels, the two broadcast-word rules, and canonical_json's sorted, compact output. The local
 * stored_labels helper chains sender_label_of, drop_broadcast_to and recipient_label_of in the
 * order these tests expect a publish to store labels. Every failure checked here carries
 * ErrorCode::invalid_arguments and a message naming the field.
 */
#include "queue/validation.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvarine {
namespace {

// Concatenates `times` copies of piece; repeat(euro, 42) is 126 bytes because each euro sign is
// three bytes.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The limit counts bytes, not characters. Rejected are C0 controls (tab, NUL, 0x1f), DEL, the C1
// range U+0080 to U+009F, and malformed, truncated, overlong or surrogate-encoding UTF-8. A plain
// space, U+00A0 and four-byte characters pass.
TEST(CheckName, BytesAndControlCharacters) {
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    std::string text;
    bool passes;
  };
  // Two-byte é shows the edge: 126 'a' plus é is 128 bytes and passes, while 127 'a' plus é is 129
  // bytes and fails.
  const Case cases[] = {
      {"", false},
      {"a", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {repeat(euro, 42) + "ab", true},        // 128 bytes, 44 characters
      {repeat(euro, 43), false},              // 129 bytes, 43 characters
      {std::string(126, 'a') + "\u00e9", true},
      {std::string(127, 'a') + "\u00e9", false},  // the last character crosses 128
      {"a b", true},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\u0080", false},
      {"a\u0085", false},
      {"a\u009f", false},
      {"a\u00a0", true},
      {"\U0001f600", true},
      {"na\u00efve", true},
      // Malformed UTF-8 is no text.
      {"a\xff", false},
      {"a\xe2\x82", false},
      {"\xc0\x80", false},
      {"\xed\xa0\x80", false},
  };
  // Only pass or fail is compared here; the text is printed on a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(check_name("label", c.text).has_value(), c.passes) << c.text;
  }
  // The message is built from the field name given as the first argument, so one check serves
  // every name-like field, and no details are attached.
  auto failed = check_name("idempotency_key", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ErrorCode::invalid_arguments);
  EXPECT_EQ(failed.error().message,
            "idempotency_key must be 1 to 128 bytes, without control characters");
  EXPECT_FALSE(failed.error().details.has_value());
}

// An absent limit defaults to 100, and 1 and 100 are the inclusive bounds. uint64 max is rejected,
// not wrapped. The cursor is checked before the limit: an empty cursor with limit 0 reports the
// cursor's message.
TEST(CheckPage, CursorThenLimit) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string bad_after = "after must be 1 to 128 bytes, without control characters";
  const std::string bad_limit = "limit must be 1 to 100";
  struct Case {
    std::optional<std::string> after;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> expected;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 100, ""},
      {std::nullopt, 1, 1, ""},
      {"cursor", 100, 100, ""},
      {std::nullopt, 0, std::nullopt, bad_limit},
      {std::nullopt, 101, std::nullopt, bad_limit},
      {std::nullopt, kMax, std::nullopt, bad_limit},
      {"", 5, std::nullopt, bad_after},
      {"", 0, std::nullopt, bad_after},
      {"a\nb", std::nullopt, std::nullopt, bad_after},
  };
  for (const auto& c : cases) {
    auto page = check_page(c.after, c.limit);
    // A success holds the effective limit, which is why the defaulted case expects 100.
    if (c.expected.has_value()) {
      ASSERT_TRUE(page.has_value()) << page.error().message;
      EXPECT_EQ(*page, *c.expected);
    } else {
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error().code, ErrorCode::invalid_arguments);
      EXPECT_EQ(page.error().message, c.message);
    }
  }
}

TEST(CheckMetadata, MeasuresTheCompactText) {
  // {"k":"…"} is 8 bytes around the string's written form.
  EXPECT_TRUE(check_metadata(Json{{"k", std::string(1016, 'x')}}).has_value());
  // One more byte makes 1025 written bytes, just over the limit.
  auto too_big = check_metadata(Json{{"k", std::string(1017, 'x')}});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().code, ErrorCode::invalid_arguments);
  EXPECT_EQ(too_big.error().message, "metadata must serialize to at most 1024 bytes");

  // A line feed is written as two bytes, and the written form is what counts.
  EXPECT_TRUE(check_metadata(Json{{"k", std::string(508, '\n')}}).has_value());
  // Each line feed is written as \n, so 508 of them make 1016 bytes plus 8 (exactly 1024), while
  // 509 make 1026.
  EXPECT_FALSE(check_metadata(Json{{"k", std::string(509, '\n')}}).has_value());
  // An empty object is far under the limit and passes.
  EXPECT_TRUE(check_metadata(Json::object()).has_value());
}

// The labels a publish stores: the argument when given, else the payload's
// member; a `to` argument that is a broadcast word gives way to the payload.
struct StoredLabels {
  // Filled from the from argument when given, else from the payload.
  std::optional<std::string> sender;
  std::optional<std::string> recipient;
  bool operator==(const StoredLabels&) const = default;
};

// A from argument is used as given, with no broadcast or validity check here. A to argument first
// passes through drop_broadcast_to, which yields nothing for a broadcast word, and only then falls
// back to the payload's recipient.
StoredLabels stored_labels(std::optional<std::string> from, std::optional<std::string> to,
                           const Json& payload) {
  StoredLabels labels;
  labels.sender = from.has_value() ? from : sender_label_of(payload);
  labels.recipient = drop_broadcast_to(std::move(to));
  if (!labels.recipient.has_value()) labels.recipient = recipient_label_of(payload);
  return labels;
}

// Payload labels yield nothing when they are not strings, are empty, have control characters,
// exceed 128 bytes, or the payload is not an object. Payload broadcast words are dropped
// regardless of case. A trailing space ("all ") or a doubled star keeps the text as a label.
TEST(PublishLabels, ArgumentsThenPayload) {
  using L = std::optional<std::string>;
  const L none;
  const std::string long_label(129, 'x');
  struct Case {
    L from;
    L to;
    std::string payload;
    StoredLabels expected;
  };
  const Case cases[] = {
      {none, none, R"({"from":"a","to":"b"})", {"a", "b"}},
      {"x", "y", R"({"from":"a","to":"b"})", {"x", "y"}},
      {none, "ALL", R"({"to":"bob"})", {none, "bob"}},
      {none, "ALL", R"({})", {none, none}},
      {none, "*", R"({"to":"bob"})", {none, "bob"}},
      {none, "all ", R"({"to":"bob"})", {none, "all "}},
      {none, none, R"({"to":"Broadcast"})", {none, none}},
      {none, none, R"({"to":"bRoAdCaSt"})", {none, none}},
      {none, none, R"({"to":"*"})", {none, none}},
      {none, none, R"({"to":"all "})", {none, "all "}},
      {none, none, R"({"to":"**"})", {none, "**"}},
      {none, none, R"({"from":5,"to":null})", {none, none}},
      {none, none, R"({"from":"","to":""})", {none, none}},
      {none, none, R"({"from":"a\tb","to":"c\u0085"})", {none, none}},
      {none, none, R"({"from":")" + long_label + R"(","to":")" + long_label + R"("})",
       {none, none}},
      {none, none, R"(["from","to"])", {none, none}},
      {none, none, R"("from")", {none, none}},
      {none, none, R"(null)", {none, none}},
  };
  for (const auto& c : cases) {
    auto payload = parse_json(c.payload);
    ASSERT_TRUE(payload.has_value()) << c.payload;
    const auto labels = stored_labels(c.from, c.to, *payload);
    EXPECT_EQ(labels.sender, c.expected.sender) << c.payload;
    EXPECT_EQ(labels.recipient, c.expected.recipient) << c.payload;
  }
}

// The stored rule matches broadcast, all and * in any case; the event rule matches only their
// exact lowercase form. Neither trims spaces or accepts prefixes or plurals. A non-matching word
// comes back unchanged, and nullopt in gives nullopt out.
TEST(BroadcastWords, StoredRuleIgnoresCaseEventRuleDoesNot) {
  struct Case {
    const char* text;
    bool stored_broadcast;  // is_broadcast / drop_broadcast_to
    bool event_broadcast;   // drop_broadcast_recipient
  };
  const Case cases[] = {
      {"broadcast", true, true}, {"all", true, true},       {"*", true, true},
      {"Broadcast", true, false}, {"BROADCAST", true, false}, {"ALL", true, false},
      {"aLl", true, false},       {" all", false, false},     {"all ", false, false},
      {"**", false, false},       {"broadcasts", false, false}, {"al", false, false},
      {"", false, false},         {"bob", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_broadcast(c.text), c.stored_broadcast) << c.text;
    EXPECT_EQ(drop_broadcast_to(std::string(c.text)).has_value(), !c.stored_broadcast) << c.text;
    EXPECT_EQ(drop_broadcast_recipient(std::string(c.text)).has_value(), !c.event_broadcast)
        << c.text;
  }
  EXPECT_EQ(drop_broadcast_to("bob"), std::optional<std::string>("bob"));
  EXPECT_EQ(drop_broadcast_recipient("ALL"), std::optional<std::string>("ALL"));
  EXPECT_FALSE(drop_broadcast_to(std::nullopt).has_value());
  EXPECT_FALSE(drop_broadcast_recipient(std::nullopt).has_value());
}

TEST(CanonicalJson, SortedCompactAndEscaped) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"( { "b" : 1 ,
             "a" : [ {"z": null, "y": true} , false ] } )",
       R"({"a":[{"y":true,"z":null},false],"b":1})"},
      {R"({"ab":1,"a":2,"Z":3,"é":4,"":5})", R"({"":5,"Z":3,"a":2,"ab":1,"é":4})"},
      {R"("line\nfeed \u001b \b\f\r\t \" \\ / \u007f é \ud83d\ude00")",
       "\"line\\nfeed \\u001b \\b\\f\\r\\t \\\" \\\\ / \x7f \u00e9 \U0001f600\""},
      {R"([1.0, 10.0, 1e20, 0.1, -0.0, -1, 18446744073709551615])",
       R"([1.0,10.0,1e+20,0.1,-0.0,-1,18446744073709551615])"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.input);
    ASSERT_TRUE(value.has_value()) << c.input;
    EXPECT_EQ(canonical_json(*value), c.expected) << c.input;
    // The stored payload text is the same bytes.
    EXPECT_EQ(canonical_json(*value), compact(*value));
    // And it reads back to the same value.
    EXPECT_EQ(canonical_json(*parse_json(canonical_json(*value))), c.expected);
  }
  // Input member order and spacing do not change the canonical text.
  EXPECT_EQ(canonical_json(*parse_json(R"({"a": 1, "b": [2]})")),
            canonical_json(*parse_json(R"({"b":[2],"a":1})")));
}

}  // namespace
}  // namespace tolvarine
