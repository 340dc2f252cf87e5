/*
 * Runs each case through both is_valid_agent_name and require_agent_name, so the two must agree. A
 * name is valid at 1 to 128 bytes of valid UTF-8 with no control character, where U+0080 to U+009F
 * count as control. An invalid name gets a 400 PlainTextAnswer with a fixed message.
 */
#include "http/agent_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvarine {
namespace {

// Concatenates `piece` `times` times; a count of 0 or less gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(AgentName, OneTo128BytesWithoutControlCharacters) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"", false},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat("\xc3\xa9", 64), true},   // 64 characters, 128 bytes
      {repeat("\xc3\xa9", 65), false},  // 65 characters, 130 bytes
      {repeat("a", 127) + "\xc3\xa9", false},  // the bytes count, not the characters
      {repeat("\xf0\x9f\x98\x80", 32), true},
      {"code reviewer", true},
      {"Jos\xc3\xa9 \xe6\x9d\x8e", true},
      {"a/b%20c?d#e", true},
      {"\xc2\xa0\xe2\x80\x8b", true},  // invisible, but no control characters
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"\x1f", false},
      {"\x7f", false},
      {"a\xc2\x80", false},  // U+0080
      {"a\xc2\x9f", false},  // U+009F
      {"a\xc2\xa0", true},   // U+00A0, the first character past the C1 controls
      {"\xff", false},       // not UTF-8
      {"a\xc3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_agent_name(c.name), c.valid) << c.name;
    const auto refusal = require_agent_name(c.name);
    if (c.valid) {
      EXPECT_FALSE(refusal.has_value()) << c.name;
    } else {
      // ASSERT stops this case before *refusal could read an empty optional.
      ASSERT_TRUE(refusal.has_value()) << c.name;
      EXPECT_EQ(*refusal,
                (PlainTextAnswer{400, "an agent name is 1 to 128 bytes, without control characters", ""}));
    }
  }
}

}  // namespace
}  // namespace tolvarine
