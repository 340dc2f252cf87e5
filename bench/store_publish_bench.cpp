// Publishing through the store against the ceiling of the same disk: plain
// single-row "BEGIN IMMEDIATE"/INSERT/COMMIT transactions on a file with the
// same settings (WAL, synchronous FULL). Each publish is one durable
// transaction, so the plain insert rate bounds it; the ratio says how much of
// that the store's extra work (idempotency record, stream row, lookups) costs.
//
// Usage: store_publish_bench [messages per run]   (default 2000)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/json.h"
#include "store/store_connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvarine::Json;

constexpr int kRounds = 3;

std::string payload_of(int n) {
  return tolvarine::compact(Json{{"n", n}, {"kind", "status"}, {"text", std::string(80, 't')}});
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "store_publish_bench: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// Messages per second of plain one-row transactions.
double plain_insert_rate(const std::string& path, int messages) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        db, "open");
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; CREATE TABLE IF NOT "
                     "EXISTS plain (id INTEGER PRIMARY KEY, payload TEXT NOT NULL) STRICT",
                     nullptr, nullptr, nullptr),
        db, "prepare");
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db, "begin");
  check(sqlite3_prepare_v2(db, "INSERT INTO plain (payload) VALUES (?1)", -1, &insert, nullptr),
        db, "insert");
  check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db, "commit");
  const auto start = Clock::now();
  for (int n = 0; n < messages; ++n) {
    const std::string payload = payload_of(n);
    check(sqlite3_step(begin), db, "begin");
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, payload.data(), static_cast<int>(payload.size()),
                      SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
    check(sqlite3_step(commit), db, "commit");
    sqlite3_reset(commit);
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  return messages / elapsed.count();
}

// Messages per second of publish_event, keys never repeated.
double publish_rate(const std::string& path, int messages, int round) {
  auto writer = tolvarine::open_writer(path);
  if (!writer) {
    std::fprintf(stderr, "store_publish_bench: %s\n", writer.error().c_str());
    std::exit(1);
  }
  const std::string stream = "bench-" + std::to_string(round);
  if (!(*writer)->create_stream(stream)) std::exit(1);
  std::vector<std::uint8_t> digest(32);
  const auto start = Clock::now();
  for (int n = 0; n < messages; ++n) {
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(n + i);
    auto outcome = (*writer)->publish_event(tolvarine::PublishRequest{
        .stream = stream,
        .idempotency_key = "key-" + std::to_string(n),
        .payload = payload_of(n),
        .request_digest = digest,
    });
    if (!outcome) {
      std::fprintf(stderr, "store_publish_bench: %s\n", outcome.error().message.c_str());
      std::exit(1);
    }
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  return messages / elapsed.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::string folder = (std::filesystem::temp_directory_path() / "tolvarine-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("store_publish_bench: mkdtemp");
    return 1;
  }
  // Alternate the two so that a change in the disk's pace affects both alike.
  std::vector<double> plain;
  std::vector<double> store;
  for (int round = 0; round < kRounds; ++round) {
    plain.push_back(plain_insert_rate(folder + "/plain.db", messages));
    store.push_back(publish_rate(folder + "/store.db", messages, round));
  }
  std::filesystem::remove_all(folder);

  const double plain_rate = median(plain);
  const double store_rate = median(store);
  std::printf("plain insert transactions: %.0f/s (median of %d runs of %d)\n", plain_rate,
              kRounds, messages);
  std::printf("publish_event: %.0f/s (median of %d runs of %d)\n", store_rate, kRounds, messages);
  std::printf("bench store-publish-ratio: %.2f (goal >= 0.8)\n", store_rate / plain_rate);
  return 0;
}
