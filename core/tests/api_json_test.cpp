/*
 * Tests the JSON layer. compact writes object keys in byte order, keeps integer and floating
 * number forms apart, and escapes only quote, backslash and control characters. parse_json rejects
 * malformed text, trailing values, bad UTF-8 and nesting past its depth limit.
 */
#include "api/json.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvarine {
namespace {

TEST(CompactJson, SortsKeysAndKeepsNumberForms) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Byte order puts "Z" before "z" and the multibyte key last. 1.0 stays a float, the uint64
  // maximum stays exact, and 1e20 comes back as 1e+20. U+2028 and <>& are left unescaped.
  const Case cases[] = {
      {R"({ "b": 1, "a": [ 1.0, 10.0, -1, 18446744073709551615 ] })",
       R"({"a":[1.0,10.0,-1,18446744073709551615],"b":1})"},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
      {R"(1e20)", R"(1e+20)"},
      {R"("a\"b\\c\u0001")", R"("a\"b\\c\u0001")"},
      {R"("\u2028<>&")", "\"\u2028<>&\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(compact(*parsed), c.expected) << c.input;
  }
}

TEST(ParseJson, RefusesBadTextAndDeepNesting) {
  EXPECT_FALSE(parse_json("").has_value());
  EXPECT_FALSE(parse_json("{").has_value());
  EXPECT_FALSE(parse_json("[1] [2]").has_value());
  EXPECT_FALSE(parse_json("\"\xff\"").has_value());

  // 128 nested arrays parse and 129 do not, so the depth limit is exactly 128 levels.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  EXPECT_FALSE(parse_json(deep).has_value());

  // Brackets inside strings are text, not nesting.
  const std::string quoted = "\"" + std::string(1000, '[') + "\\\"\"";
  EXPECT_TRUE(parse_json(quoted).has_value());

  // A 4 MiB body of brackets is refused without recursing.
  const std::string hostile(4 * 1024 * 1024, '[');
  EXPECT_FALSE(parse_json(hostile).has_value());
}

}  // namespace
}  // namespace tolvarine
