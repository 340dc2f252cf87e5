// Clients that never read answers small enough for the kernel to take whole:
// 100 connections, with the receive buffers the system gives, each post one
// tools/call whose answer is about 1 MiB (a publish with a 512 KiB unknown
// argument name, which the tool error names twice) and never read a byte of
// it. The server has nothing left to write at once; the kernel holds what
// the clients do not take. Measured from the outside, by the server's
// sockets in /proc/net/tcp:
//
//   small-stalled-unsent-kib  the bytes still unsent on the server's sockets
//                             80 s after the posts, past the stall bound
//                             (60 s) with a margin
//
// The bench waits the 80 s out.
//
// Usage: small_stalled_bench [connections]
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { bench::die("small_stalled_bench", what); }

constexpr double kKiB = 1024.0;
constexpr std::size_t kNameBytes = 512 * 1024;
constexpr auto kMeasureAfter = std::chrono::seconds(80);

// The server's connections in /proc/net/tcp: those whose local port is the
// server's, the listener left out.
struct ServerSockets {
  std::size_t open = 0;
  std::size_t holding = 0;
  unsigned long long unsent_bytes = 0;
};

ServerSockets server_sockets(const std::string& port) {
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, "%04X", static_cast<unsigned>(std::stoi(port)));
  std::ifstream table("/proc/net/tcp");
  if (!table) die("cannot read /proc/net/tcp");
  ServerSockets found;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != local_port || state == "0A") continue;
    const unsigned long long unsent = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    ++found.open;
    if (unsent > 0) ++found.holding;
    found.unsent_bytes += unsent;
  }
  return found;
}

void print_sockets(const char* when, const ServerSockets& sockets) {
  std::printf("%s: %zu server connections open, %zu holding unsent bytes, %.0f KiB unsent\n", when, sockets.open,
              sockets.holding, static_cast<double>(sockets.unsent_bytes) / kKiB);
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 100;
  if (connections <= 0) die("usage: small_stalled_bench [connections]");

  bench::ShmFolder folder;
  bench::ServerProcess server(bench::server_program(), folder.file("small-stalled.db"));
  const std::string& port = server.port();

  bench::RawSocket opener(port, false);
  const std::string session = bench::open_session(opener, port);
  // Once read whole, for the size of the answer.
  const auto [request, answer] = bench::long_answer_request(opener, port, session, kNameBytes);

  std::vector<std::unique_ptr<bench::RawSocket>> stalled;
  for (int n = 0; n < connections; ++n) stalled.push_back(std::make_unique<bench::RawSocket>(port, false));
  for (auto& socket : stalled) socket->send_all(request);
  const auto posted = Clock::now();
  if (!bench::wait_until_all(stalled, POLLIN, std::chrono::seconds(60))) die("not every answer began within 60 s");
  std::printf("connections %d, answer %.0f KiB each\n", connections, static_cast<double>(answer.size()) / kKiB);
  print_sockets("every answer begun", server_sockets(port));

  std::this_thread::sleep_until(posted + kMeasureAfter);
  const ServerSockets after = server_sockets(port);
  print_sockets("80 s after the posts", after);
  std::printf("bench small-stalled-unsent-kib: %.0f (goal <= 64)\n", static_cast<double>(after.unsent_bytes) / kKiB);
  return 0;
}
