#include "api/quoted_form.h"

#include <gtest/gtest.h>

namespace tolvarine {
namespace {

TEST(QuotedForm, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text, 'single' quotes", R"("plain text, 'single' quotes")"},
      {"\"\\", R"("\"\\")"},
      {std::string("\t\n\r\0", 4), R"("\t\n\r\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85\xc2\x9f", R"("\u{85}\u{9f}")"},                 // C1 controls
      {"a\xc2\xa0" "b", R"("a\u{a0}b")"},                         // no-break space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},      // line and paragraph separators
      {"\xc2\xad\xe2\x80\x8b\xef\xbb\xbf", R"("\u{ad}\u{200b}\u{feff}")"},  // format characters
      {"\xee\x80\x80", R"("\u{e000}")"},                          // private use
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},                    // unassigned
      {"e\xcc\x81 \xe2\x83\x9d", R"("e\u{301} \u{20dd}")"},       // combining marks
      {"\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \xc3\xa9", "\"\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \xc3\xa9\""},
      {"\xff" "a\xe2\x82", "\"\xef\xbf\xbd" "a\xef\xbf\xbd\""},   // ill-formed bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_form(c.text), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace tolvarine
