// Publishing through the store against the ceiling of the same disk: plain
// single-row "BEGIN IMMEDIATE"/INSERT/COMMIT transactions on a file with the
// same settings (WAL, synchronous FULL). Each publish is one durable
// transaction, so the plain insert rate bounds it; the ratio says how much of
// that the store's extra work (idempotency record, stream row, lookups) costs.
//
// Usage: store_publish_bench [messages]   (default 4000 of each kind)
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
using Seconds = std::chrono::duration<double>;
using tolvarine::Json;

// The two kinds of transaction alternate in short blocks, so that a change in
// the disk's pace (other processes, write-back) falls on both alike.
constexpr int kBlock = 50;

std::string payload_of(int n) {
  return tolvarine::compact(Json{{"n", n}, {"kind", "status"}, {"text", std::string(80, 't')}});
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_publish_bench: %s\n", what.c_str());
  std::exit(1);
}

// Plain one-row transactions with statements prepared once: the ceiling.
class PlainInserts {
 public:
  explicit PlainInserts(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      die("cannot open " + path);
    }
    check(sqlite3_exec(db_,
                       "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; CREATE TABLE plain "
                       "(id INTEGER PRIMARY KEY, payload TEXT NOT NULL) STRICT",
                       nullptr, nullptr, nullptr));
    check(sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr));
    check(sqlite3_prepare_v2(db_, "INSERT INTO plain (payload) VALUES (?1)", -1, &insert_,
                             nullptr));
    check(sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr));
  }
  ~PlainInserts() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(insert_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }

  void insert(int n) {
    const std::string payload = payload_of(n);
    run(begin_);
    sqlite3_bind_text(insert_, 1, payload.data(), static_cast<int>(payload.size()),
                      SQLITE_TRANSIENT);
    run(insert_);
    run(commit_);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) die(sqlite3_errmsg(db_));
  }
  void run(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

void publish(tolvarine::StoreConnection& writer, int n) {
  std::vector<std::uint8_t> digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(n + i);
  auto outcome = writer.publish_event(tolvarine::PublishRequest{
      .stream = "bench",
      .idempotency_key = "key-" + std::to_string(n),
      .payload = payload_of(n),
      .request_digest = std::move(digest),
  });
  if (!outcome) die(outcome.error().message);
}

template <class Step>
Seconds timed_block(int first, Step step) {
  const auto start = Clock::now();
  for (int n = first; n < first + kBlock; ++n) step(n);
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = std::max(1, (argc > 1 ? std::atoi(argv[1]) : 4000) / kBlock);
  std::string folder = (std::filesystem::temp_directory_path() / "tolvarine-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) die("cannot make a temporary folder");
  Seconds plain_time{0};
  Seconds store_time{0};
  {
    PlainInserts plain(folder + "/plain.db");
    auto writer = tolvarine::open_writer(folder + "/store.db");
    if (!writer) die(writer.error());
    if (!(*writer)->create_stream("bench")) die("cannot create the stream");
    for (int block = 0; block < blocks; ++block) {
      const int first = block * kBlock;
      plain_time += timed_block(first, [&](int n) { plain.insert(n); });
      store_time += timed_block(first, [&](int n) { publish(**writer, n); });
    }
  }
  std::filesystem::remove_all(folder);

  const int messages = blocks * kBlock;
  const double plain_rate = messages / plain_time.count();
  const double store_rate = messages / store_time.count();
  std::printf("plain insert transactions: %.0f/s over %d\n", plain_rate, messages);
  std::printf("publish_event: %.0f/s over %d\n", store_rate, messages);
  std::printf("bench store-publish-ratio: %.2f (goal >= 0.8)\n", store_rate / plain_rate);
  return 0;
}
