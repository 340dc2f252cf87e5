// Opening the database file, its schema and pragmas, the mapping of SQLite
// failures, transactions that fail half-way and contention with another
// process.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "store/storage_error.h"
#include "store/transaction.h"
#include "support/store_fixture.h"

namespace tolvarine {
namespace {

using testing::SideConnection;
using testing::StoreTest;
using testing::TempDir;
using testing::error_text;

TEST(OpenWriter, CreatesTheEightTablesAndTheIndex) {
  TempDir dir;
  const std::string path = dir.file("fresh.db");
  ASSERT_FALSE(std::filesystem::exists(path));
  auto writer = testing::must_open_writer(path);
  SideConnection side(path);
  for (const char* table : {"streams", "events", "publishes", "subscriptions", "batches",
                            "batch_aliases", "agents", "agent_subscriptions"}) {
    EXPECT_EQ(side.integer(std::string("SELECT strict FROM pragma_table_list WHERE name = '") +
                           table + "'"),
              1)
        << table;
  }
  // The count covers every table in the schema, not only the eight listed above, so a new table
  // must be added both to that list and to this number.
  EXPECT_EQ(side.integer("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table'"), 8);
  // The index must exist under this exact name and must be partial on acked_at IS NULL, so
  // uniqueness is enforced only among batches that are not yet acknowledged.
  EXPECT_EQ(side.integer("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = "
                         "'batches_one_pending' AND sql LIKE '%WHERE acked_at IS NULL'"),
            1);
  // wr = 1 marks tables declared WITHOUT ROWID; exactly five of the eight must be so.
  EXPECT_EQ(side.integer("SELECT COUNT(*) FROM pragma_table_list WHERE wr = 1"), 5);
  // This is read from a separate connection, so WAL mode has to be recorded in the database file
  // itself and not only set on the writer's connection.
  EXPECT_EQ(side.text("PRAGMA journal_mode"), "wal");
}

TEST(OpenWriter, ReopeningKeepsEveryRowAndChangesNoSchema) {
  TempDir dir;
  const std::string path = dir.file("kept.db");
  std::string schema;
  {
    // This block scope closes the writer and the side connection before the second open, so the
    // reopen really starts from the file on disk.
    auto writer = testing::must_open_writer(path);
    ASSERT_TRUE(writer->create_stream("kept"));
    ASSERT_TRUE(writer->follow_stream("ann", "kept"));
    SideConnection side(path);
    schema = *side.text("SELECT group_concat(sql, ';') FROM sqlite_schema");
  }
  auto writer = testing::must_open_writer(path);
  auto reader = testing::must_open_reader(path);
  auto streams = reader->list_streams(std::nullopt, 10);
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->names, std::vector<std::string>{"kept"});
  auto binding = reader->agent_binding("ann");
  // agent_binding returns a Result holding an optional: the outer check asserts the query
  // succeeded, the inner one asserts a binding was found.
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->stream, "kept");
  SideConnection side(path);
  // The schema SQL text is compared as a whole, so any open-time step that rewrites a CREATE
  // statement, even one that means the same, fails this test.
  EXPECT_EQ(side.text("SELECT group_concat(sql, ';') FROM sqlite_schema"), schema);
}

TEST(OpenWriter, ReadsBackWalAndSynchronousFull) {
  TempDir dir;
  auto writer = testing::must_open_writer(dir.file("pragmas.db"));
  sqlite3* db = writer->database().handle();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA foreign_keys", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // Foreign-key enforcement must be on for this connection; the test of deleting a referenced row
  // depends on it.
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  sqlite3_finalize(stmt);
}

TEST(OpenWriter, RefusesOpenFailuresWithTheirTexts) {
  TempDir dir;
  // ":memory:" opens, but such a database reports journal mode memory, so the writer fails at the
  // prepare step rather than at the open.
  auto memory = open_writer(":memory:");
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error(),
            "cannot prepare :memory:: SQLite kept journal mode memory instead of WAL");

  const std::string missing = dir.file("no/such/folder/q.db");
  auto unopened = open_writer(missing);
  ASSERT_FALSE(unopened);
  // A folder that does not exist fails at the open step, and the message appends SQLite's own text
  // to the path.
  EXPECT_EQ(unopened.error(), "cannot open " + missing + ": unable to open database file");

  const std::string garbage = dir.file("garbage.db");
  {
    std::FILE* file = std::fopen(garbage.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // A file of 4096 'x' bytes has no valid database header. SQLite only notices this when the
    // first statement runs, which is why the error names the prepare step.
    const std::string junk(4096, 'x');
    std::fwrite(junk.data(), 1, junk.size(), file);
    std::fclose(file);
  }
  auto not_a_database = open_writer(garbage);
  ASSERT_FALSE(not_a_database);
  EXPECT_EQ(not_a_database.error(),
            "cannot prepare " + garbage + ": file is not a database");
}

TEST(OpenReader, NeverCreatesAFile) {
  TempDir dir;
  const std::string path = dir.file("absent.db");
  auto reader = open_reader(path);
  ASSERT_FALSE(reader);
  // The reader's message carries the word "reader" and, unlike the writer's open, leaves no file
  // behind on failure.
  EXPECT_EQ(reader.error(), "cannot open reader " + path + ": unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StorageError, MapsPrimaryCodesAndKeepsTheExtendedOne) {
  struct Case {
    int extended;
    ErrorCode code;
  };
  // The mapping goes by the primary code: extended codes such as BUSY_SNAPSHOT, READONLY_DBMOVED,
  // IOERR_FSYNC and CONSTRAINT_UNIQUE land where their primary code does. LOCKED counts as busy,
  // and anything unlisted is internal.
  const Case cases[] = {
      {SQLITE_BUSY, ErrorCode::storage_busy},
      {SQLITE_BUSY_SNAPSHOT, ErrorCode::storage_busy},
      {SQLITE_LOCKED, ErrorCode::storage_busy},
      {SQLITE_FULL, ErrorCode::storage_full},
      {SQLITE_READONLY, ErrorCode::storage_unavailable},
      {SQLITE_READONLY_DBMOVED, ErrorCode::storage_unavailable},
      {SQLITE_IOERR_FSYNC, ErrorCode::storage_unavailable},
      {SQLITE_CANTOPEN, ErrorCode::storage_unavailable},
      {SQLITE_ERROR, ErrorCode::internal},
      {SQLITE_NOMEM, ErrorCode::internal},
      {SQLITE_INTERRUPT, ErrorCode::internal},
      {SQLITE_CORRUPT, ErrorCode::internal},
      {SQLITE_NOTFOUND, ErrorCode::internal},
      {SQLITE_CONSTRAINT_UNIQUE, ErrorCode::internal},
      {SQLITE_NOTADB, ErrorCode::internal},
  };
  for (const auto& c : cases) {
    const ApiError error = storage_error(StorageFailure{c.extended, "why"});
    EXPECT_EQ(error.code, c.code) << c.extended;
    EXPECT_EQ(error.message, "storage failed: why");
    // The details hold the extended code exactly as it was passed, not the primary code it was
    // mapped by.
    EXPECT_EQ(error.details, Json::parse(R"({"sqlite_extended_code":)" +
                                         std::to_string(c.extended) + "}"));
  }
  // An access error carries no SQLite code, so it is internal and has no details at all.
  const ApiError access = access_error(kNoRowsText);
  EXPECT_EQ(access.code, ErrorCode::internal);
  EXPECT_EQ(access.message, "storage failed: Query returned no rows");
  EXPECT_FALSE(access.details.has_value());
}

TEST(StorageError, UsesTheConnectionsTextOnlyForItsOwnCode) {
  TempDir dir;
  auto writer = testing::must_open_writer(dir.file("texts.db"));
  sqlite3* db = writer->database().handle();
  // This fails with SQLITE_ERROR and leaves "no such table: nowhere" as the connection's last
  // message.
  ASSERT_NE(sqlite3_exec(db, "SELECT * FROM nowhere", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite_failure(db, SQLITE_ERROR).text, "no such table: nowhere");
  // When the code passed differs from the connection's own last error, sqlite_failure falls back
  // to SQLite's generic text for that code.
  EXPECT_EQ(sqlite_failure(db, SQLITE_BUSY).text, sqlite3_errstr(SQLITE_BUSY));
}

class StoreFailureTest : public StoreTest {};

TEST_F(StoreFailureTest, AUniqueViolationIsInternalWithItsExtendedCode) {
  make_stream("s");
  const std::string handle = make_subscription("s", "a");
  const auto id = subscription_id(handle);
  // The side connection inserts a batch with no acked_at, so it counts as pending for this
  // subscription.
  side().exec("INSERT INTO batches (batch_id, subscription_id, first_sequence, last_sequence, "
              "sealed_at) VALUES ('bat_x', " + std::to_string(id) + ", 1, 1, 't')");
  // A second pending batch for the same subscription breaks batches_one_pending.
  Database& db = writer().database();
  // Inserting a second pending batch breaks the partial unique index. 2067 is SQLite's extended
  // code for a UNIQUE constraint failure.
  auto inserted = db.execute("INSERT INTO batches (batch_id, subscription_id, first_sequence, "
                             "last_sequence, sealed_at) VALUES ('bat_y', ?1, 2, 2, 't')",
                             id);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().code, ErrorCode::internal);
  EXPECT_EQ(inserted.error().details, Json::parse(R"({"sqlite_extended_code":2067})"));
  EXPECT_EQ(inserted.error().message,
            "storage failed: UNIQUE constraint failed: batches.subscription_id");
}

TEST_F(StoreFailureTest, DeletingAReferencedRowFailsAsInternal) {
  make_stream("s");
  make_subscription("s", "a");
  // The subscription still references the stream, so with foreign keys on the delete fails. 787 is
  // SQLite's extended code for a foreign-key constraint failure.
  auto deleted = writer().database().execute("DELETE FROM streams WHERE name = 's'");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code, ErrorCode::internal);
  EXPECT_EQ(deleted.error().details, Json::parse(R"({"sqlite_extended_code":787})"));
}

TEST_F(StoreFailureTest, AFailureHalfWayLeavesNothingOfTheOperation) {
  make_stream("s");
  const std::string handle = make_subscription("s", "reader", StartAt::earliest);
  must_publish({.stream = "s", .key = "k1"});
  auto claim = writer().claim_receive(handle, std::nullopt, true);
  ASSERT_TRUE(claim);
  auto sealed = writer().seal_next_batch(*claim, 10, 16384, RequestId(std::uint64_t{1}), {});
  ASSERT_TRUE(sealed);
  const auto& batch = std::get<SealOutcome::Sealed>(sealed->value).batch;

  // The last statement of a publish fails after the acknowledgement, the
  // event and the sequence were written.
  side().exec("CREATE TRIGGER refuse BEFORE INSERT ON publishes BEGIN "
              "SELECT RAISE(ABORT, 'refused'); END");
  // Each check below shows that the whole publish was rolled back: the sequence is still 1, there
  // is one event, the batch is still pending and committed_sequence is still 0.
  auto failed = publish({.stream = "s", .key = "k2", .ack = batch.batch_id});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::internal);
  EXPECT_EQ(failed.error().message, "storage failed: refused");
  EXPECT_EQ(side().integer("SELECT last_sequence FROM streams"), 1);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM batches WHERE acked_at IS NULL"), 1);
  EXPECT_EQ(side().integer("SELECT committed_sequence FROM subscriptions"), 0);

  // The connection goes on normally afterwards.
  side().exec("DROP TRIGGER refuse");
  // The same key and ack now succeed as a first publish, taking sequence 2. This shows the failed
  // attempt left no idempotency record behind.
  auto published = publish({.stream = "s", .key = "k2", .ack = batch.batch_id});
  ASSERT_TRUE(published) << error_text(published.error());
  EXPECT_EQ(published->result.sequence, 2u);
  EXPECT_EQ(published->acked_handle, handle);
}

TEST_F(StoreFailureTest, AnExceptionInsideATransactionRollsItBack) {
  make_stream("s");
  try {
    // The transaction object is destroyed while the exception unwinds. The checks after the catch
    // show that this rolls back the insert of 'lost'.
    auto transaction = WriteTransaction::begin(writer().database());
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(writer().database().execute(
        "INSERT INTO streams (name, created_at) VALUES ('lost', 't')"));
    throw std::runtime_error("abandoned");
  } catch (const std::runtime_error&) {
  }
  // Autocommit being true means no transaction was left open on the writer's connection.
  EXPECT_TRUE(writer().database().autocommit());
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM streams"), 1);
  EXPECT_TRUE(writer().create_stream("t"));
}

TEST_F(StoreFailureTest, AnotherWriterMakesWritesBusyWhileReadsGoOn) {
  make_stream("s");
  const std::string handle = make_subscription("s", "a");
  // BEGIN IMMEDIATE takes the database's write lock on the side connection and keeps it until the
  // ROLLBACK below.
  side().exec("BEGIN IMMEDIATE");

  auto busy = writer().create_stream("t");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, ErrorCode::storage_busy);
  EXPECT_EQ(busy.error().message, "storage failed: database is locked");
  // Code 5 is SQLITE_BUSY, which maps to storage_busy with SQLite's "database is locked" text.
  EXPECT_EQ(busy.error().details, Json::parse(R"({"sqlite_extended_code":5})"));
  auto busy_publish = publish({.stream = "s", .key = "k"});
  ASSERT_FALSE(busy_publish);
  EXPECT_EQ(busy_publish.error().code, ErrorCode::storage_busy);
  // claim_receive writes, so it meets the same lock as the publish and create_stream calls.
  auto busy_claim = writer().claim_receive(handle, std::nullopt, true);
  ASSERT_FALSE(busy_claim);
  EXPECT_EQ(busy_claim.error().code, ErrorCode::storage_busy);

  // In WAL mode readers are not blocked by another connection's write transaction, so listing and
  // lookup still succeed.
  auto streams = reader().list_streams(std::nullopt, 10);
  ASSERT_TRUE(streams) << error_text(streams.error());
  EXPECT_EQ(streams->names, std::vector<std::string>{"s"});
  auto found = reader().subscription_by_handle(handle);
  EXPECT_TRUE(found);

  side().exec("ROLLBACK");
  EXPECT_TRUE(writer().create_stream("t"));
}

}  // namespace
}  // namespace tolvarine
