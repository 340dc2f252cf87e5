/*
 * Implements InboxTest's steps: each change runs the queue's subscription, stream or publish
 * operation on the runtime through run and turns an error result into a non-fatal test failure,
 * while positions are read straight from the database file over a fresh read-only SQLite
 * connection per query.
 */
#include "support/inbox_fixture.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/inbox_address.h"
#include "queue/inbox.h"
#include "queue/operations.h"
#include "queue/publish.h"

namespace tolvarine::testing {

// Returns "" when the creation fails, after reporting its message.
std::string InboxTest::subscribe(const std::string& label, const std::string& stream) {
  Json arguments{{"action", "create"}, {"stream", stream}, {"label", label}, {"start_at", "earliest"}};
  auto created = run(queue_subscription(*queue(), arguments));
  if (!created) {
    ADD_FAILURE() << created.error().message;
    return "";
  }
  return created->at("handle").get<std::string>();
}

void InboxTest::create_stream(const std::string& name) {
  Json arguments{{"action", "create"}, {"name", name}};
  auto created = run(queue_stream(*queue(), arguments));
  if (!created) ADD_FAILURE() << created.error().message;
}

void InboxTest::delete_subscription(const std::string& label, const std::string& stream) {
  Json arguments{{"action", "delete"}, {"stream", stream}, {"label", label}};
  auto deleted = run(queue_subscription(*queue(), arguments));
  if (!deleted) ADD_FAILURE() << deleted.error().message;
}

// Keys run key-0, key-1 and on within one fixture, so each call publishes a distinct message; from
// and to are sent only when given.
void InboxTest::publish(const std::optional<std::string>& from, const std::optional<std::string>& to,
                        const std::string& stream, Json payload) {
  Json arguments{{"stream", stream}, {"idempotency_key", "key-" + std::to_string(next_key_++)},
                 {"payload", std::move(payload)}};
  if (from) arguments["from"] = *from;
  if (to) arguments["to"] = *to;
  auto published = run(queue_publish(*queue(), arguments));
  if (!published) ADD_FAILURE() << published.error().message;
}

std::string InboxTest::address_of(const std::string& handle) { return std::string(kInboxUriPrefix) + handle; }

// Gives -1 when the inbox address cannot be looked up.
std::int64_t InboxTest::stream_id_of(const std::string& handle) {
  auto inbox = run(lookup_inbox(*queue(), address_of(handle)));
  if (!inbox) {
    ADD_FAILURE() << inbox.error().message;
    return -1;
  }
  return inbox->stream_id;
}

std::size_t InboxTest::commit_waiters(const std::string& handle) {
  return queue()->signals()->commit_waiter_count(stream_id_of(handle));
}

std::int64_t InboxTest::committed_sequence(const std::string& handle) {
  return column("SELECT committed_sequence FROM subscriptions WHERE handle = ?1", handle);
}

std::int64_t InboxTest::last_sequence(const std::string& stream) {
  return column("SELECT last_sequence FROM streams WHERE name = ?1", stream);
}

// The first column of the first row, with the parameter bound to ?1 as text copied by SQLite; -1
// when prepare fails or no row matches, which is reported with SQLite's message, and also,
// unreported, when the open fails.
std::int64_t InboxTest::column(const std::string& sql, const std::string& parameter) {
  sqlite3* db = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    }
    EXPECT_NE(value, -1) << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
  }
  // Runs on every path, closing the handle a failed open leaves too.
  sqlite3_close(db);
  return value;
}

}  // namespace tolvarine::testing
