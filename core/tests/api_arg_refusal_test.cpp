/*
 * Checks the text found_value gives for each kind of parsed JSON value, which the argument
 * refusals quote. Scalars and strings are named with their value; a sequence or a map is named by
 * kind alone.
 */
#include "api/arg_refusal.h"

#include <gtest/gtest.h>

namespace tolvarine {
namespace {

TEST(FoundValue, DescribesEachJsonKind) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // An integer past the u64 range, such as 18446744073709551616, parses as floating point. A
  // floating value keeps a decimal point or an exponent, so 5e0 shows as 5.0. Quotes and
  // backslashes are escaped, and tab, carriage return and newline get their short escapes.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"10.0", "floating point `10.0`"},
      {"5e0", "floating point `5.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e20", "floating point `1e+20`"},
      {"18446744073709551616", "floating point `1.8446744073709552e+19`"},
      {"[]", "sequence"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {R"({"a":1})", "map"},
      {R"("")", R"(string "")"},
      {R"("10")", R"(string "10")"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("t\tr\rn\n")", R"(string "t\tr\rn\n")"},
      // Other control characters never reach a client raw.
      {R"("\u001b[31m")", R"(string "\u{1b}[31m")"},
      {R"("\u0000\u007f\u0085\u009f")", R"(string "\u{0}\u{7f}\u{85}\u{9f}")"},
      // Printable non-ASCII stays as it is, including a C2 lead byte that
      // starts no control character.
      {R"("\u00a0é😀")", "string \"\u00a0é😀\""},
  };
  // Every input must parse before its description is compared; each failure names the input.
  for (const auto& c : cases) {
    auto value = parse_json(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    EXPECT_EQ(found_value(*value), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace tolvarine
