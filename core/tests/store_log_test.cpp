// The write-ahead log: cut back when the file is opened, and restarted on
// request only when no reader uses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/write_ahead_log.h"
#include "support/store_fixture.h"

namespace tolvarine {
namespace {

using testing::SideConnection;
using testing::TempDir;
using testing::error_text;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Publishes `count` messages of about 200 KiB each to stream "s", numbered
// from `first`.
void publish_large(StoreConnection& writer, int count, int first = 0) {
  const std::string pad(200 * 1024, 'x');
  for (int n = first; n < first + count; ++n) {
    const std::string payload = compact(Json{{"n", n}, {"pad", pad}});
    auto outcome = writer.publish_event(PublishRequest{
        .stream = "s",
        .idempotency_key = "key-" + std::to_string(n),
        .payload = payload,
        .request_digest = std::vector<std::uint8_t>(payload.begin(), payload.end()),
    });
    ASSERT_TRUE(outcome) << error_text(outcome.error());
  }
}

std::uint64_t file_size(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

TEST(OpenWriter, CutsBackALogLeftLargeAndKeepsWhatItHeld) {
  TempDir dir;
  const std::string live = dir.file("live.db");
  const std::string copy = dir.file("copy.db");
  {
    auto writer = testing::must_open_writer(live);
    // Without checkpoints every commit stays in the log, as it does behind a
    // reader that never lets go.
    ASSERT_TRUE(writer->database().execute_script("PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE(writer->create_stream("s"));
    publish_large(*writer, 100);
    ASSERT_GT(file_size(live + "-wal"), 16 * kMiB);
    // The files as a crash would leave them: the log holds commits the
    // database file lacks.
    std::filesystem::copy_file(live, copy);
    std::filesystem::copy_file(live + "-wal", copy + "-wal");
  }
  auto writer = testing::must_open_writer(copy);
  EXPECT_EQ(file_size(copy + "-wal"), 0u);
  EXPECT_EQ(writer->log_size(), 0u);
  SideConnection side(copy);
  EXPECT_EQ(side.integer("SELECT COUNT(*) FROM events"), 100);
  EXPECT_EQ(side.integer("SELECT json_extract(payload, '$.n') FROM events ORDER BY sequence DESC LIMIT 1"),
            99);
  // A log that later restarts by itself is cut back as well.
  auto limit = writer->database().query("PRAGMA journal_size_limit");
  ASSERT_TRUE(limit && limit->step_row());
  EXPECT_EQ(limit->int64(0), kLogSizeLimit);
}

TEST(RestartLog, WaitsForNoReaderThenStartsTheLogOverAndCutsTheFileBack) {
  TempDir dir;
  const std::string path = dir.file("log.db");
  auto writer = testing::must_open_writer(path);
  ASSERT_TRUE(writer->database().execute_script("PRAGMA wal_autocheckpoint = 0"));
  ASSERT_TRUE(writer->create_stream("s"));
  SideConnection side(path);
  side.exec("BEGIN");
  EXPECT_EQ(side.integer("SELECT COUNT(*) FROM events"), 0);  // the read's snapshot
  publish_large(*writer, 60);
  const std::uint64_t grown = writer->log_size();
  ASSERT_GT(grown, static_cast<std::uint64_t>(kLogSizeLimit) + kMiB);

  ASSERT_TRUE(writer->checkpoint_log());
  auto refused = writer->restart_log();
  ASSERT_TRUE(refused) << error_text(refused.error());
  EXPECT_FALSE(*refused);

  side.exec("COMMIT");
  auto ready = writer->restart_log();
  ASSERT_TRUE(ready) << error_text(ready.error());
  EXPECT_TRUE(*ready);
  EXPECT_EQ(side.integer("SELECT COUNT(*) FROM events"), 60);
  // The next commit starts the log over and cuts the file back; later ones
  // fill it from its beginning instead of growing it.
  publish_large(*writer, 1, 60);
  EXPECT_EQ(writer->log_size(), static_cast<std::uint64_t>(kLogSizeLimit));
  publish_large(*writer, 5, 61);
  EXPECT_EQ(writer->log_size(), static_cast<std::uint64_t>(kLogSizeLimit));
  EXPECT_EQ(side.integer("SELECT COUNT(*) FROM events"), 66);
}

}  // namespace
}  // namespace tolvarine
