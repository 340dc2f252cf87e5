// Publishing through the store against the ceiling of the same disk: plain
// single-row durable transactions (plain_inserts.h). Each publish is one
// durable transaction, so the plain insert rate bounds it; the ratio says how
// much of that the store's extra work (idempotency record, stream row,
// lookups) costs.
//
// Usage: store_publish_bench [messages]   (default 4000 of each kind)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/json.h"
#include "plain_inserts.h"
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

[[noreturn]] void die(const std::string& what) { bench::die("store_publish_bench", what); }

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
    bench::PlainInserts plain(folder + "/plain.db");
    auto writer = tolvarine::open_writer(folder + "/store.db");
    if (!writer) die(writer.error());
    if (!(*writer)->create_stream("bench")) die("cannot create the stream");
    for (int block = 0; block < blocks; ++block) {
      const int first = block * kBlock;
      plain_time += timed_block(first, [&](int n) { plain.insert(payload_of(n)); });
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
