// Rounds of SIGKILL against the real server while four clients publish with
// idempotency keys and two receive and acknowledge, each round killing it at
// a random moment and restarting it on the same database. After each restart
// the round is checked:
//   - the file passes integrity_check and the stream's sequences run 1..N
//     without a gap, matching the stream's last sequence;
//   - every publish that got an answer is stored with the id and sequence it
//     was answered with, and no key is stored twice;
//   - republishing every key ever sent (answered or not) answers an answered
//     key with its first id and sequence, and afterwards the stream holds
//     exactly one message per key;
//   - a batch that the client held without acknowledging comes again (same
//     id, same messages, a higher delivery attempt), and a batch whose
//     acknowledgement went unanswered is either delivered again or counted
//     acknowledged: each subscription sees every sequence, in order, with
//     nothing skipped.
// After the last round every message is received and acknowledged by both.
//
// Usage: kill_rounds_bench [rounds]   (default 20)
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "mcp_session.h"
#include "plain_inserts.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

using tolvarine::Json;
using Clock = std::chrono::steady_clock;

constexpr int kPublishers = 4;
constexpr int kReceivers = 2;
constexpr const char* kStream = "faults";

[[noreturn]] void die(const std::string& what) { bench::die("kill_rounds_bench", what); }

// The database on the disk: these figures are about durable commits.
struct TempDir : bench::ShmFolder {
  TempDir() : ShmFolder(false) {}
};

// What went wrong in the round being run; empty when it passed.
class Faults {
 public:
  void add(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 8) list_.push_back(what);
    ++count_;
  }
  // The faults so far, emptied.
  std::vector<std::string> take(std::size_t& count) {
    std::lock_guard lock(mutex_);
    count = count_;
    count_ = 0;
    return std::exchange(list_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
  std::size_t count_ = 0;
};

struct Stored {
  std::string message_id;
  std::uint64_t sequence = 0;
  bool operator==(const Stored&) const = default;
};

// Every key sent so far, with its payload, and the answers received.
class Ledger {
 public:
  void sent(const std::string& key, const Json& payload) {
    std::lock_guard lock(mutex_);
    payloads_.emplace(key, payload);
  }
  void answered(const std::string& key, Stored stored, Faults& faults) {
    std::lock_guard lock(mutex_);
    auto [at, fresh] = answers_.emplace(key, stored);
    if (!fresh && !(at->second == stored)) {
      faults.add(key + " answered " + stored.message_id + "@" + std::to_string(stored.sequence) + ", earlier " +
                 at->second.message_id + "@" + std::to_string(at->second.sequence));
    }
  }
  std::map<std::string, Json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::map<std::string, Stored> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> payloads_;
  std::map<std::string, Stored> answers_;
};

Json publish_arguments(const std::string& key, const Json& payload) {
  return Json{{"stream", kStream}, {"idempotency_key", key}, {"payload", payload}};
}

// A publish whose answer is recorded; false once the connection broke.
bool publish(bench::McpSession& session, const std::string& key, const Json& payload, Ledger& ledger,
             Faults& faults) {
  auto result = session.try_call("publish", publish_arguments(key, payload));
  if (!result) return false;
  const Json& content = result->at("structuredContent");
  if (result->value("isError", true)) {
    faults.add("publish " + key + " refused: " + tolvarine::compact(content));
    return true;
  }
  ledger.answered(key, Stored{content.at("message_id"), content.at("sequence")}, faults);
  return true;
}

// One publisher: keys "p{n}-{count}" until the server goes away.
void publisher(bench::McpSession& session, int n, int& count, Ledger& ledger, Faults& faults) {
  for (;;) {
    const std::string key = "p" + std::to_string(n) + "-" + std::to_string(count++);
    const Json payload{{"key", key}, {"pad", std::string(count % 5 * 60, 'x')}};
    ledger.sent(key, payload);
    if (!publish(session, key, payload, ledger, faults)) return;
  }
}

struct Batch {
  std::string id;
  std::vector<std::uint64_t> sequences;
  std::uint64_t attempt = 0;
};

// One receiver's view of its subscription, carried across restarts.
class Receiver {
 public:
  explicit Receiver(std::string handle) : handle_(std::move(handle)) {}

  // Receives and acknowledges until the server goes away (wait true), or
  // until nothing is left (wait false). While the server runs, each batch is
  // held a random moment (its handling) before it is acknowledged.
  void run(bench::McpSession& session, bool wait, std::mt19937& random, const std::atomic<bool>& dead,
           Faults& faults) {
    while (step(session, wait, faults, dead)) {
      if (held_ && wait) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 80));
    }
  }

  // The first receive after a restart, without waiting: a held batch must
  // come again. False when the server went away.
  // True when it delivered a batch again (one held, or one whose answer was
  // lost).
  bool check_redelivery(bench::McpSession& session, Faults& faults) {
    const std::atomic<bool> alive{false};
    ended_by_.clear();
    step(session, false, faults, alive, true);
    return ended_by_ == "pending_batch";
  }

  std::uint64_t acked_through() const { return acked_through_; }
  // Holds a batch whose acknowledgement never went out.
  bool awaiting_redelivery() const { return held_ && !ack_sent_; }

 private:
  // One receive; false when the connection broke or nothing was left. A
  // request sent once the server is `dead` never reached it.
  bool step(bench::McpSession& session, bool wait, Faults& faults, const std::atomic<bool>& dead,
            bool after_restart = false) {
    Json arguments{{"handle", handle_}, {"max_events", 8}, {"max_bytes", 16384}, {"wait", wait}};
    // A batch is acknowledged on the receive after it was handled, but not on
    // the first receive after a restart while its acknowledgement was never
    // sent: that receive must bring it again.
    const bool acking = held_ && (ack_sent_ || !after_restart);
    if (acking) arguments["ack"] = held_->id;
    const bool reachable = !dead.load();
    auto result = session.try_call("receive", arguments);
    if (!result) {
      if (acking && reachable) ack_sent_ = true;
      return false;
    }
    const Json& content = result->at("structuredContent");
    const std::string where = handle_.substr(0, 12) + ": ";
    if (result->value("isError", true)) {
      faults.add(where + "receive refused: " + tolvarine::compact(content));
      return false;
    }
    if (acking) {
      const Json outcome = content.value("ack_result", Json());
      if (!outcome.is_object() || outcome.value("batch_id", "") != held_->id ||
          (outcome.value("outcome", "") != "committed" && outcome.value("outcome", "") != "already_acked")) {
        faults.add(where + "acknowledgement of " + held_->id + " answered " + tolvarine::compact(content));
      }
      acked_through_ = held_->sequences.back();
      held_.reset();
      ack_sent_ = false;
    }
    const std::string status = content.value("status", "");
    if (status == "empty") return false;
    if (status != "events") {
      faults.add(where + "receive answered " + tolvarine::compact(content).substr(0, 200));
      return false;
    }
    Batch batch{content.at("batch_id"), {}, content.at("delivery_attempt")};
    ended_by_ = content.at("wait").value("ended_by", "");
    for (const auto& event : content.at("events")) batch.sequences.push_back(event.at("sequence"));
    if (held_) {
      // Only a receive without an acknowledgement gets here holding a batch.
      if (batch.id != held_->id || batch.sequences != held_->sequences || batch.attempt <= held_->attempt ||
          ended_by_ != "pending_batch") {
        faults.add(where + "held batch " + held_->id + " came back as " + batch.id + " attempt " +
                   std::to_string(batch.attempt) + " ended by " + ended_by_);
      }
    } else {
      for (std::size_t i = 0; i < batch.sequences.size(); ++i) {
        if (batch.sequences[i] != acked_through_ + 1 + i) {
          faults.add(where + "batch " + batch.id + " has sequence " + std::to_string(batch.sequences[i]) +
                     " where " + std::to_string(acked_through_ + 1 + i) + " was due");
          break;
        }
      }
      if (batch.sequences.empty()) faults.add(where + "batch " + batch.id + " without events");
    }
    held_ = std::move(batch);
    return !held_->sequences.empty();
  }

  std::string handle_;
  std::optional<Batch> held_;
  bool ack_sent_ = false;
  std::string ended_by_;            // of the last batch received           // the held batch's acknowledgement went out unanswered
  std::uint64_t acked_through_ = 0; // every sequence up to here was acknowledged
};

// The database as the server left it, read with a connection of our own.
class Inspection {
 public:
  explicit Inspection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      die("cannot open " + path + " to inspect it");
    }
  }
  ~Inspection() { sqlite3_close(db_); }
  Inspection(const Inspection&) = delete;
  Inspection& operator=(const Inspection&) = delete;

  std::string integrity() {
    std::string verdict;
    each("PRAGMA integrity_check", [&](sqlite3_stmt* row) { verdict += text(row, 0); });
    return verdict;
  }
  std::int64_t last_sequence() {
    std::int64_t last = -1;
    each("SELECT last_sequence FROM streams WHERE name = 'faults'",
         [&](sqlite3_stmt* row) { last = sqlite3_column_int64(row, 0); });
    return last;
  }
  // Sequence order: the stored key, id and sequence of every message.
  struct Row {
    std::string key;
    Stored stored;
  };
  std::vector<Row> messages() {
    std::vector<Row> rows;
    each("SELECT e.sequence, e.message_id, e.payload FROM events e JOIN streams s ON s.id = e.stream_id "
         "WHERE s.name = 'faults' ORDER BY e.sequence",
         [&](sqlite3_stmt* row) {
           auto payload = tolvarine::parse_json(text(row, 2));
           rows.push_back(Row{payload ? payload->value("key", "") : "",
                              Stored{text(row, 1), static_cast<std::uint64_t>(sqlite3_column_int64(row, 0))}});
         });
    return rows;
  }

 private:
  static std::string text(sqlite3_stmt* row, int column) {
    const auto* bytes = sqlite3_column_text(row, column);
    return bytes ? reinterpret_cast<const char*>(bytes) : "";
  }
  template <typename F>
  void each(const char* sql, F&& on_row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) on_row(stmt);
    if (rc != SQLITE_DONE) die(std::string("inspection failed: ") + sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
  }

  sqlite3* db_ = nullptr;
};

// The file against the answers: gapless, each key once, every answer there.
// With `complete`, every key sent must be stored as well.
void inspect(const std::string& path, const Ledger& ledger, bool complete, Faults& faults) {
  Inspection file(path);
  if (auto verdict = file.integrity(); verdict != "ok") faults.add("integrity_check: " + verdict);
  const auto rows = file.messages();
  std::map<std::string, Stored> by_key;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].stored.sequence != i + 1) {
      faults.add("sequence " + std::to_string(rows[i].stored.sequence) + " stored where " + std::to_string(i + 1) +
                 " was due");
      break;
    }
    if (!by_key.emplace(rows[i].key, rows[i].stored).second) faults.add("key " + rows[i].key + " stored twice");
  }
  if (file.last_sequence() != static_cast<std::int64_t>(rows.size())) {
    faults.add("last_sequence " + std::to_string(file.last_sequence()) + " over " + std::to_string(rows.size()) +
               " messages");
  }
  for (const auto& [key, stored] : ledger.answers()) {
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      faults.add("answered publish " + key + " is missing");
    } else if (!(found->second == stored)) {
      faults.add("answered publish " + key + " stored as " + found->second.message_id + "@" +
                 std::to_string(found->second.sequence));
    }
  }
  if (complete && by_key.size() != ledger.payloads().size()) {
    faults.add(std::to_string(by_key.size()) + " keys stored of " + std::to_string(ledger.payloads().size()) +
               " sent");
  }
}

// Every key sent so far, again, shared out among the publishers' sessions.
void republish_all(const std::string& port, Ledger& ledger, Faults& faults) {
  const auto payloads = ledger.payloads();
  std::vector<std::pair<std::string, Json>> all(payloads.begin(), payloads.end());
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      bench::McpSession session(port);
      for (std::size_t i = p; i < all.size(); i += kPublishers) {
        if (!publish(session, all[i].first, all[i].second, ledger, faults)) {
          faults.add("the server went away while republishing");
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1 || rounds > 1000) die("rounds: 1 to 1000");
  TempDir dir;
  const std::string database = dir.file("faults.db");
  const std::string program = bench::server_program();
  std::mt19937 random(std::random_device{}());
  Ledger ledger;
  Faults faults;

  auto server = std::make_unique<bench::ServerProcess>(program, database);
  std::vector<Receiver> receivers;
  {
    bench::McpSession setup(server->port());
    setup.call("stream", Json{{"action", "create"}, {"name", kStream}});
    for (int r = 0; r < kReceivers; ++r) {
      const Json created = setup.call("subscription", Json{{"action", "create"},
                                                           {"stream", kStream},
                                                           {"label", "reader-" + std::to_string(r)},
                                                           {"start_at", "earliest"}});
      receivers.emplace_back(created.at("handle"));
    }
  }

  int passed = 0;
  std::vector<int> counts(kPublishers, 0);
  const auto started = Clock::now();
  for (int round = 1; round <= rounds; ++round) {
    const auto answered_before = ledger.answers().size();
    const auto sent_before = ledger.payloads().size();
    // The load, until the kill.
    std::vector<std::unique_ptr<bench::McpSession>> sessions;
    for (int i = 0; i < kPublishers + kReceivers; ++i) {
      sessions.push_back(std::make_unique<bench::McpSession>(server->port()));
    }
    std::atomic<bool> dead{false};
    std::vector<std::thread> clients;
    for (int p = 0; p < kPublishers; ++p) {
      clients.emplace_back([&, p] { publisher(*sessions[p], p, counts[p], ledger, faults); });
    }
    std::vector<std::mt19937> client_random;
    for (int r = 0; r < kReceivers; ++r) client_random.emplace_back(random());
    for (int r = 0; r < kReceivers; ++r) {
      clients.emplace_back(
          [&, r] { receivers[r].run(*sessions[kPublishers + r], true, client_random[r], dead, faults); });
    }
    const auto kill_after = std::chrono::milliseconds(5 + random() % 500);
    std::this_thread::sleep_for(kill_after);
    kill(server->pid(), SIGKILL);
    // Dead, not yet reaped: nothing sent from here on reaches it.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(server->pid()), &info, WEXITED | WNOWAIT);
    dead = true;
    for (auto& client : clients) client.join();
    const auto answered_at_kill = ledger.answers().size();
    sessions.clear();
    server.reset();

    // The restart, and its checks.
    server = std::make_unique<bench::ServerProcess>(program, database);
    inspect(database, ledger, false, faults);
    int held = 0;
    int again = 0;
    for (auto& receiver : receivers) {
      held += receiver.awaiting_redelivery();
      bench::McpSession session(server->port());
      again += receiver.check_redelivery(session, faults);
    }
    republish_all(server->port(), ledger, faults);
    inspect(database, ledger, true, faults);
    if (round == rounds) {
      // Nothing more is published: both drain to the stream's end.
      const auto total = ledger.payloads().size();
      for (auto& receiver : receivers) {
        bench::McpSession session(server->port());
        receiver.run(session, false, random, std::atomic<bool>{false}, faults);
        if (receiver.acked_through() != total) {
          faults.add("a receiver acknowledged through " + std::to_string(receiver.acked_through()) + " of " +
                     std::to_string(total));
        }
      }
    }

    std::size_t count = 0;
    const auto found = faults.take(count);
    if (count == 0) ++passed;
    std::printf("round %2d: killed after %3lld ms; %zu publishes sent, %zu answered; %d batches held unacknowledged, %d delivered again; %s\n", round,
                static_cast<long long>(kill_after.count()), ledger.payloads().size() - sent_before,
                answered_at_kill - answered_before, held, again, count == 0 ? "ok" : "FAILED");
    for (const auto& what : found) std::printf("  %s\n", what.c_str());
    if (count > found.size()) std::printf("  ... %zu faults in all\n", count);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("%d rounds in %.1f s, %zu keys\n", rounds, seconds, ledger.payloads().size());
  std::printf("bench kill-rounds-without-loss: %d (goal >= %d)\n", passed, rounds);
  return 0;
}
