/*
 * Tests id generation: new_id returns the prefix followed by 32 lowercase hex digits, for a total
 * length of kIdBytes. It can fail, which is why each result is checked with has_value first.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/ids.h"

namespace tolvarine {
namespace {

TEST(NewId, IsPrefixAnd32LowerCaseHexDigits) {
  for (std::string_view prefix : {kSubscriptionIdPrefix, kBatchIdPrefix, kMessageIdPrefix}) {
    auto id = new_id(prefix);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), kIdBytes);
    EXPECT_TRUE(id->starts_with(prefix)) << *id;
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << *id;
  }
}

TEST(NewId, DrawsFreshBytesEveryCall) {
  auto first = new_id("bat_");
  auto second = new_id("bat_");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // 128 random bits: equal ids would mean the source repeats itself.
  EXPECT_NE(*first, *second);
}

// Each byte becomes two hex digits, high nibble first, so 0x0a gives "0a" and 0xf0 gives "f0". The
// twelve zero bytes at indexes 3 to 14 give 24 zeros before the final "ff".
TEST(IdFromBytes, WritesHighNibbleFirst) {
  std::array<std::uint8_t, kIdRandomBytes> bytes{};
  bytes[0] = 0x0a;
  bytes[1] = 0xf0;
  bytes[2] = 0x9b;
  bytes[15] = 0xff;
  EXPECT_EQ(id_from_bytes("bat_", bytes), "bat_0af09b000000000000000000000000ff");
}

// placeholder_id has the same layout with every digit zero.
TEST(PlaceholderId, IsPrefixAnd32Zeros) {
  EXPECT_EQ(placeholder_id("msg_"), "msg_00000000000000000000000000000000");
  EXPECT_EQ(placeholder_id("sub_").size(), kIdBytes);
}

}  // namespace
}  // namespace tolvarine
