// Shared fixtures of the store tests: a temporary folder, opened stores, a
// side connection for looking at (and tampering with) the file, and short
// forms of the common operations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "store/store_connection.h"

struct sqlite3;

namespace tolvarine::testing {

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::unique_ptr<StoreConnection> must_open_writer(const std::string& path);
std::unique_ptr<StoreConnection> must_open_reader(const std::string& path);

// A plain connection to the file, outside the store (busy timeout 0).
class SideConnection {
 public:
  explicit SideConnection(const std::string& path);
  ~SideConnection();
  SideConnection(const SideConnection&) = delete;
  SideConnection& operator=(const SideConnection&) = delete;

  // Runs SQL and fails the test on error.
  void exec(const std::string& sql);
  // The SQLite result code of running `sql`.
  int try_exec(const std::string& sql);
  // The first column of the first row as an integer (the test fails without one).
  std::int64_t integer(const std::string& sql);
  std::optional<std::string> text(const std::string& sql);
  // `count` messages for `recipient` appended to the stream straight in the
  // file, as a long history written before this process started would be;
  // far quicker than publishing them one by one. Names are trusted.
  void store_messages_for(std::string_view stream, std::string_view recipient,
                          std::int64_t count);

 private:
  sqlite3* db_ = nullptr;
};

// A test with one database file, its writer and its reader.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest();

  // Closes both connections and opens them again on the same file.
  void reopen();

  StoreConnection& writer() { return *writer_; }
  StoreConnection& reader() { return *reader_; }
  SideConnection& side() { return *side_; }
  const std::string& db_path() const { return path_; }

  // Creates a stream and fails the test on error.
  void make_stream(std::string_view name);
  // Creates a subscription and returns its handle, failing the test on error.
  std::string make_subscription(std::string_view stream, std::optional<std::string_view> label,
                                std::optional<StartAt> start_at = std::nullopt);

  struct Publish {
    std::string stream;
    std::string key;
    Json payload = Json::object();
    std::optional<std::string> from = std::nullopt;
    std::optional<std::string> to = std::nullopt;
    std::optional<std::string> ack = std::nullopt;
  };
  // The digest stands in for the queue's: the bytes of every input that makes
  // a request the same request.
  Result<PublishOutcome> publish(const Publish& request);
  // Publishes and returns the sequence, failing the test on error.
  std::uint64_t must_publish(const Publish& request);

  std::int64_t subscription_id(std::string_view handle);

 private:
  TempDir dir_;
  std::string path_;
  std::unique_ptr<StoreConnection> writer_;
  std::unique_ptr<StoreConnection> reader_;
  std::unique_ptr<SideConnection> side_;
};

// The JSON of a result or error, for readable comparisons.
std::string error_text(const ApiError& error);

}  // namespace tolvarine::testing
