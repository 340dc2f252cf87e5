/*
 * Tests parse_inbox_uri. It accepts only the exact lowercase inbox prefix followed by a handle
 * that starts with sub_ and contains no slash. It returns that handle as a string_view into the
 * caller's text.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/inbox_address.h"

namespace tolvarine {
namespace {

TEST(ParseInboxUri, ReturnsTheHandleAsAViewIntoTheText) {
  struct Case {
    const char* uri;
    const char* handle;
  };
  const Case cases[] = {
      {"tolvarine://inbox/sub_0123456789abcdef0123456789abcdef",
       "sub_0123456789abcdef0123456789abcdef"},
      {"tolvarine://inbox/sub_", "sub_"},
      // Length, digits, escapes, queries and fragments are not examined.
      {"tolvarine://inbox/sub_x", "sub_x"},
      {"tolvarine://inbox/sub_%2Fa?b#c", "sub_%2Fa?b#c"},
  };
  for (const auto& c : cases) {
    // The uri is held in a named string so its buffer outlives the returned view and its address
    // can be compared.
    const std::string uri = c.uri;
    auto handle = parse_inbox_uri(uri);
    ASSERT_TRUE(handle.has_value()) << c.uri;
    EXPECT_EQ(*handle, c.handle);
    // The handle starts exactly where the prefix ends, which shows the view points into uri.
    EXPECT_EQ(handle->data(), uri.data() + kInboxUriPrefix.size());
  }
}

// Refused: empty or slash-bearing handles, a missing, wrong-case or different tag, a misspelled or
// wrong-case scheme or path, and leading text.
TEST(ParseInboxUri, RefusesOtherTexts) {
  const char* refused[] = {
      "",
      "tolvarine://inbox",
      "tolvarine://inbox/",
      "tolvarine://inbox/sub",
      "tolvarine://inbox/sub_a/b",
      "tolvarine://inbox/sub_/",
      "tolvarine://inbox//sub_a",
      "tolvarine://inbox/bat_0123",
      "tolvarine://inbox/Sub_a",
      "TOLVARINE://INBOX/sub_a",
      "tolvarine://Inbox/sub_a",
      " tolvarine://inbox/sub_a",
      "tolvarine:/inbox/sub_a",
      "sub_a",
  };
  for (const char* uri : refused) {
    EXPECT_FALSE(parse_inbox_uri(uri).has_value()) << uri;
  }
}

}  // namespace
}  // namespace tolvarine
