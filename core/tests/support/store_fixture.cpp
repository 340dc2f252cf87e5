/*
 * Provides the store tests' plumbing on one database file. TempDir makes a unique folder with
 * mkdtemp and removes it recursively on destruction, and must_open_writer and must_open_reader
 * turn failed opens into exceptions. SideConnection runs raw SQLite against the same file without
 * waiting on locks. StoreTest opens writer, reader and side connection in that order and reopens
 * them in the same order. The helpers report problems through gtest and return sentinels (-1, 0,
 * empty string, nullopt) so the test keeps running.
 */
#include "support/store_fixture.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <system_error>

namespace tolvarine::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern lives in a writable
  // std::string and is passed through data().
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvarine-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing. A folder that cannot be removed is
  // left behind silently.
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<StoreConnection> must_open_writer(const std::string& path) {
  auto opened = open_writer(path);
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

std::unique_ptr<StoreConnection> must_open_reader(const std::string& path) {
  auto opened = open_reader(path);
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

SideConnection::SideConnection(const std::string& path) {
  // Only SQLITE_OPEN_READWRITE is passed, without SQLITE_OPEN_CREATE, so the file must already
  // exist. Both fixtures open this connection only after the store has opened the file.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open side connection: " + std::string(sqlite3_errmsg(db_)));
  }
  // With a busy timeout of 0, any lock held by the store makes a statement here return SQLITE_BUSY
  // at once instead of waiting. try_exec lets tests observe that.
  sqlite3_busy_timeout(db_, 0);
}

SideConnection::~SideConnection() { sqlite3_close_v2(db_); }

void SideConnection::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  // EXPECT rather than ASSERT, so the test continues after failed SQL. sqlite3_free on a null
  // message does nothing.
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
  sqlite3_free(message);
}

void SideConnection::store_messages_for(std::string_view stream, std::string_view recipient,
                                        std::int64_t count) {
  const std::string name(stream);
  // The recursive CTE yields k = 1..count, and each k becomes one event. Its sequence is
  // last_sequence + k, its message id is formatted from the stream id and that sequence, and it
  // gets a fixed timestamp and an empty payload. For example, last_sequence 10 and count 3 insert
  // sequences 11, 12 and 13.
  exec("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
       std::to_string(count) +
       ") INSERT INTO events (stream_id, sequence, message_id, published_at, payload, "
       "recipient_label) SELECT s.id, s.last_sequence + k, printf('msg_%016x%016x', s.id, "
       "s.last_sequence + k), '2026-01-01T00:00:00.000Z', '{}', '" +
       std::string(recipient) + "' FROM n, streams s WHERE s.name = '" + name + "'");
  // This must run after the insert, which reads the old last_sequence. In the example the counter
  // becomes 13, so the next publish continues after the stored messages.
  exec("UPDATE streams SET last_sequence = last_sequence + " + std::to_string(count) +
       " WHERE name = '" + name + "'");
}

// Returns the raw result code without failing the test, for expecting errors such as SQLITE_BUSY.
int SideConnection::try_exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

std::int64_t SideConnection::integer(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db_);
  // -1 is what a test sees when the query returned no row.
  std::int64_t value = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  } else {
    ADD_FAILURE() << "no row from " << sql;
  }
  sqlite3_finalize(stmt);
  return value;
}

std::optional<std::string> SideConnection::text(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db_);
  std::optional<std::string> value;
  // Returns nullopt both for no row and for a NULL first column; the two cases are not told apart.
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return value;
}

// path_ depends on dir_ being built first, and the side connection opens last, after the store
// connections.
StoreTest::StoreTest() : path_(dir_.file("queue.db")) {
  writer_ = must_open_writer(path_);
  reader_ = must_open_reader(path_);
  side_ = std::make_unique<SideConnection>(path_);
}

void StoreTest::reopen() {
  // Closes in the reverse of opening order, then reopens writer, reader and side connection in the
  // constructor's order.
  side_.reset();
  reader_.reset();
  writer_.reset();
  writer_ = must_open_writer(path_);
  reader_ = must_open_reader(path_);
  side_ = std::make_unique<SideConnection>(path_);
}

void StoreTest::make_stream(std::string_view name) {
  auto created = writer_->create_stream(name);
  ASSERT_TRUE(created) << error_text(created.error());
}

std::string StoreTest::make_subscription(std::string_view stream,
                                         std::optional<std::string_view> label,
                                         std::optional<StartAt> start_at) {
  // Subscriptions made here never carry metadata.
  auto created = writer_->create_subscription(stream, label, start_at, std::nullopt);
  if (!created) {
    ADD_FAILURE() << error_text(created.error());
    return std::string();
  }
  // std::get throws std::bad_variant_access if the create call returns any alternative other than
  // SubscriptionCreated.
  return std::get<SubscriptionCreated>(*created).handle;
}

Result<PublishOutcome> StoreTest::publish(const Publish& request) {
  const std::string payload = compact(request.payload);
  // Joins the compact payload with sender, recipient and ack, using "-" for an absent one and NUL
  // separators so adjacent fields cannot run together. For example, payload {} with from "a" and
  // nothing else gives the bytes {}, NUL, a, NUL, -, NUL, -. The stream and key are passed beside
  // the digest, not inside it.
  const std::string digest_text = payload + '\0' + request.from.value_or("-") + '\0' +
                                  request.to.value_or("-") + '\0' + request.ack.value_or("-");
  return writer_->publish_event(PublishRequest{
      .stream = request.stream,
      .idempotency_key = request.key,
      .payload = payload,
      .request_digest = std::vector<std::uint8_t>(digest_text.begin(), digest_text.end()),
      .sender_label = request.from,
      .recipient_label = request.to,
      .ack = request.ack,
  });
}

std::uint64_t StoreTest::must_publish(const Publish& request) {
  auto outcome = publish(request);
  if (!outcome) {
    ADD_FAILURE() << error_text(outcome.error());
    return 0;
  }
  return outcome->result.sequence;
}

std::int64_t StoreTest::subscription_id(std::string_view handle) {
  // Resolves through the reader connection; -1 follows a recorded failure.
  auto found = reader_->subscription_by_handle(handle);
  if (!found) {
    ADD_FAILURE() << error_text(found.error());
    return -1;
  }
  return found->subscription_id;
}

// Serializes the error through error_to_json, then compacts it to one line.
std::string error_text(const ApiError& error) { return compact(error_to_json(error)); }

}  // namespace tolvarine::testing
