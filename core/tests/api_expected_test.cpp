/*
 * Exercises Expected: half returns a value for even input and an Unexpected string for odd input,
 * and a default-built void Expected is truthy. The move test checks that an rvalue value() can
 * hand out a move-only unique_ptr.
 */
#include "api/expected.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tolvarine {
namespace {

Expected<int, std::string> half(int n) {
  if (n % 2 != 0) return Unexpected(std::string("odd"));
  return n / 2;
}

TEST(Expected, HoldsValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");

  Expected<void, std::string> done;
  EXPECT_TRUE(done);
  Expected<void, std::string> failed = Unexpected(std::string("no"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

TEST(Expected, MovesOnlyValuesOut) {
  Expected<std::unique_ptr<int>, std::string> boxed = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(boxed).value();
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace tolvarine
