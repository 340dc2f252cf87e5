// Durability across a crash: a child process publishes and reports every
// result it received; killed with SIGKILL at random moments, it must never
// have reported something that the file then lacks, nor leave half of a
// publish behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "support/store_fixture.h"

namespace tolvarine {
namespace {

using testing::SideConnection;
using testing::TempDir;

// One parsed report line from the child; the map that holds these is keyed by n, so the key itself
// is not stored here.
struct Reported {
  std::uint64_t sequence;
  std::string message_id;
};

// The same n always yields the same idempotency key, so publishing n again after a crash hits the
// publish already stored for it.
std::string key_of(int n) { return "key-" + std::to_string(n); }

PublishRequest request_for(int n) {
  // The payload depends only on n, so a repeated n gives an identical request; the pad length is n
  // % 7 * 100, e.g. n = 10 gives 300 'p' characters, so record sizes vary.
  const std::string payload = compact(Json{{"n", n}, {"pad", std::string(n % 7 * 100, 'p')}});
  return PublishRequest{
      .stream = "crash",
      .idempotency_key = key_of(n),
      .payload = payload,
      .request_digest = std::vector<std::uint8_t>(payload.begin(), payload.end()),
  };
}

// Loops over partial writes and retries on EINTR; a write error or a zero-byte write returns
// false.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The child: publish key after key from `first` on, reporting each result as
// "n sequence message_id\n". Never returns.
[[noreturn]] void publish_forever(const std::string& path, int first, int fd) {
  auto writer = open_writer(path);
  // Each failure exits with its own code (2, 3 or 4). The parent requires death by SIGKILL, so any
  // of these fails the test, with the status in the message.
  if (!writer) _exit(2);
  for (int n = first;; ++n) {
    auto outcome = (*writer)->publish_event(request_for(n));
    if (!outcome) _exit(3);
    std::ostringstream line;
    // A line is written only after publish_event has returned its outcome, so every reported
    // result is one the writer had already returned when the kill landed.
    line << n << ' ' << outcome->result.sequence << ' ' << outcome->result.message_id << '\n';
    if (!write_all(fd, line.str())) _exit(4);
  }
}

// Reads report lines until `wanted` arrived (then calls `at_wanted`) and on
// to the end of the pipe.
void read_reports(int fd, int wanted, const std::function<void()>& at_wanted,
                  std::map<int, Reported>& reported) {
  std::string buffer;
  int lines = 0;
  // With wanted at 0 the child is killed before any report is read, possibly before it opens the
  // file.
  if (wanted == 0) at_wanted();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The parent has closed its write end, so the read returns end-of-file only once the dead
    // child's end is closed too; then the function returns.
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::istringstream line(buffer.substr(0, end));
      // Only complete lines are consumed; an unterminated tail stays in the buffer and is dropped
      // when the pipe ends.
      buffer.erase(0, end + 1);
      int key = 0;
      Reported result;
      line >> key >> result.sequence >> result.message_id;
      // The first report for a key is kept; later reports for it are compared against it.
      const auto [it, inserted] = reported.emplace(key, result);
      if (!inserted) {
        // A key published again after a crash is a replay of the same message.
        EXPECT_EQ(it->second.sequence, result.sequence) << key_of(key);
        EXPECT_EQ(it->second.message_id, result.message_id) << key_of(key);
      }
      // The callback fires once, when the count reaches wanted; lines already in the pipe are
      // still drained and checked after the kill.
      if (++lines == wanted) at_wanted();
    }
  }
}

// Checks that no publish was left half done. Events, their highest sequence, the stream's
// last_sequence, publishes, and events joined to publishes must all agree on one count, so an
// event without its publish row, or the reverse, breaks an equality.
void expect_consistent(const std::string& path, const std::map<int, Reported>& reported) {
  SideConnection side(path);
  EXPECT_EQ(side.text("PRAGMA integrity_check"), "ok");
  const std::int64_t count = side.integer("SELECT COUNT(*) FROM events");
  EXPECT_EQ(side.integer("SELECT COALESCE(MAX(sequence), 0) FROM events"), count);
  EXPECT_EQ(side.integer("SELECT last_sequence FROM streams"), count);
  EXPECT_EQ(side.integer("SELECT COUNT(*) FROM publishes"), count);
  EXPECT_EQ(side.integer("SELECT COUNT(*) FROM events e JOIN publishes p ON p.stream_id = "
                         "e.stream_id AND p.sequence = e.sequence"),
            count);
  // Every key ever reported must still map to the sequence and message id it was reported with.
  for (const auto& [key, result] : reported) {
    EXPECT_EQ(side.text("SELECT e.sequence || ' ' || e.message_id FROM publishes p JOIN events e "
                        "ON e.stream_id = p.stream_id AND e.sequence = p.sequence WHERE "
                        "p.idempotency_key = '" +
                        key_of(key) + "'"),
              std::to_string(result.sequence) + " " + result.message_id)
        << key_of(key);
  }
}

TEST(StoreCrash, EveryReportedPublishSurvivesSigkill) {
  TempDir dir;
  const std::string path = dir.file("crash.db");
  ASSERT_TRUE(testing::must_open_writer(path)->create_stream("crash"));

  // A fresh seed each run, recorded by the trace, so a failing run can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::map<int, Reported> reported;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The next round starts one past the highest reported key. A key published but killed before
    // its report is published again, and the store answers with the stored result.
    const int first = reported.empty() ? 0 : reported.rbegin()->first + 1;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Only the child runs this branch, and publish_forever never returns from it.
    if (child == 0) {
      ::close(fds[0]);
      publish_forever(path, first, fds[1]);
    }
    ::close(fds[1]);
    // Reports to read before killing, between 0 and 12 inclusive.
    const int wanted = std::uniform_int_distribution<int>(0, 12)(random);
    read_reports(fds[0], wanted, [&] { ::kill(child, SIGKILL); }, reported);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended otherwise: status " << status;

    expect_consistent(path, reported);
    if (reported.empty()) continue;
    // Publishing the last reported keys again replays them.
    auto writer = testing::must_open_writer(path);
    // Replays the keys of this round and up to two keys before it, newest first. For example, with
    // first = 10, the reported keys 8 and up are replayed, using a writer opened after the crash.
    for (auto it = reported.rbegin(); it != reported.rend() && it->first >= first - 2; ++it) {
      auto replay = writer->publish_event(request_for(it->first));
      ASSERT_TRUE(replay) << testing::error_text(replay.error());
      // A replay must not commit anything new, and it must return the stored result.
      EXPECT_FALSE(replay->commit);
      EXPECT_EQ(replay->result.sequence, it->second.sequence);
      EXPECT_EQ(replay->result.message_id, it->second.message_id);
    }
  }
  // Across the 20 rounds, more than 20 distinct keys must have been reported.
  EXPECT_GT(reported.size(), 20u);
}

}  // namespace
}  // namespace tolvarine
