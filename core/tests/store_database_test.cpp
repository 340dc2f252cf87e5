// The thin layer over SQLite: cached statements, their leases and errors.
#include <gtest/gtest.h>

#include "store/try.h"
#include "support/store_fixture.h"

namespace tolvarine {
namespace {

// Gives the tests the writer's Database, whose statement cache is what they probe.
class StoreDatabaseTest : public testing::StoreTest {
 protected:
  Database& db() { return writer().database(); }
};

// The inner query leases the same SQL text while the outer lease is still stepping. Outer a pairs
// with b and c, b pairs with c, and c pairs with nothing. The second round reuses the statements
// returned after the first.
TEST_F(StoreDatabaseTest, TheSameTextCanBeLentTwiceAtOnce) {
  for (const char* name : {"a", "b", "c"}) make_stream(name);
  const char* sql = "SELECT name FROM streams WHERE name > ?1 ORDER BY name";
  for (int round = 0; round < 2; ++round) {
    auto outer = db().query(sql, "");
    ASSERT_TRUE(outer);
    std::string pairs;
    for (;;) {
      auto row = outer->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      auto inner = db().query(sql, outer->text(0));
      ASSERT_TRUE(inner);
      for (;;) {
        auto inner_row = inner->step();
        ASSERT_TRUE(inner_row);
        if (!*inner_row) break;
        pairs += outer->text(0) + inner->text(0) + " ";
      }
    }
    EXPECT_EQ(pairs, "ab ac bc ");
  }
}

// Once the first lease's scope ends, the same text comes back with no bound parameter, so ?1
// compares as NULL and the count is 0.
TEST_F(StoreDatabaseTest, AReturnedLeaseStartsAfreshWithoutBindings) {
  make_stream("a");
  {
    auto first = db().query("SELECT COUNT(*) FROM streams WHERE name = ?1", "a");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->step_row());
    EXPECT_EQ(first->int64(0), 1);
  }
  auto again = db().prepare("SELECT COUNT(*) FROM streams WHERE name = ?1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->step_row());
  EXPECT_EQ(again->int64(0), 0);  // ?1 is NULL again
}

// A stepped but unfinished read keeps its snapshot, so a TRUNCATE checkpoint cannot complete
// (non-zero) while the lease lives, and it completes once the lease is returned.
TEST_F(StoreDatabaseTest, AnUnfinishedReadGivesItsSnapshotBackWithTheLease) {
  for (const char* name : {"a", "b"}) make_stream(name);
  const auto checkpoint_blocked = [&] {
    return side().integer("PRAGMA wal_checkpoint(TRUNCATE)") != 0;
  };
  {
    auto unfinished = reader().database().query("SELECT name FROM streams");
    ASSERT_TRUE(unfinished);
    ASSERT_TRUE(unfinished->step_row());
    make_stream("c");
    EXPECT_TRUE(checkpoint_blocked());
  }
  EXPECT_FALSE(checkpoint_blocked());
}

TEST_F(StoreDatabaseTest, StatementErrorsAreStorageErrors) {
  // A syntax error becomes an internal error that carries SQLite's message and extended code.
  auto bad = db().prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::internal);
  EXPECT_EQ(bad.error().message, R"(storage failed: near "SELEC": syntax error)");
  EXPECT_EQ(bad.error().details, Json::parse(R"({"sqlite_extended_code":1})"));

  auto none = db().query("SELECT 1 WHERE 0");
  ASSERT_TRUE(none);
  // Asking for a row where there is none is an error without details, unlike the statement error
  // above.
  auto missing = none->step_row();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "storage failed: Query returned no rows");
  EXPECT_FALSE(missing.error().details);
}

}  // namespace
}  // namespace tolvarine
