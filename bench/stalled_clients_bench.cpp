// Clients that never read their answers: 100 connections, each with a small
// receive buffer, post one 4 MiB tools/call whose answer repeats its input
// (a publish with a 4 MiB unknown argument name, which the tool error names
// twice) and never read a byte of it. The real tolvarine-server is measured
// from the outside, by its resident size:
//
//   stalled-client-overhead-mib  what each such connection holds beyond the
//                                text of its answer, while all of them wait
//   stalled-clients-left-mib     the server's growth over its start once
//                                the stall bound (60 s) cut them all off
//
// The bench waits the bound out, so it takes a little over a minute.
//
// Usage: stalled_clients_bench [connections]
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "raw_socket.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { bench::die("stalled_clients_bench", what); }

constexpr double kMiB = 1024.0 * 1024.0;
// The body limit is 4 MiB; the envelope around the name fits in the rest.
constexpr std::size_t kNameBytes = 4 * 1024 * 1024 - 1024;
// What the server may take to cut a stalled connection off: its 60 s bound
// and a generous margin.
constexpr auto kCutOffBound = std::chrono::seconds(150);
constexpr int kSenders = 4;

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  die("cannot read the server's resident size");
}

// The resident size once it stopped moving: two readings 200 ms apart
// within 1 MiB of each other, or the last of 50.
double settled_resident_mib(pid_t pid) {
  double last = resident_mib(pid);
  for (int n = 0; n < 50; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = resident_mib(pid);
    if (now - last < 1 && last - now < 1) return now;
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 100;
  if (connections <= 0) die("usage: stalled_clients_bench [connections]");

  bench::ShmFolder folder;
  bench::ServerProcess server(bench::server_program(), folder.file("stalled.db"));
  const std::string& port = server.port();

  bench::RawSocket opener(port, false);
  const std::string session = bench::open_session(opener, port);
  const double start = settled_resident_mib(server.pid());

  // Once read whole, for the size of the answer.
  const auto [request, answer] = bench::long_answer_request(opener, port, session, kNameBytes);
  const double answer_mib = static_cast<double>(answer.size()) / kMiB;

  std::vector<std::unique_ptr<bench::RawSocket>> stalled;
  for (int n = 0; n < connections; ++n) stalled.push_back(std::make_unique<bench::RawSocket>(port, true));
  // Posted by a few senders at once: the server reads and parses each 4 MiB
  // body for a good part of a second, and has workers enough.
  const auto posted = Clock::now();
  {
    std::vector<std::jthread> senders;
    for (int who = 0; who < kSenders; ++who) {
      senders.emplace_back([&, who] {
        for (int n = who; n < connections; n += kSenders) stalled[static_cast<std::size_t>(n)]->send_all(request);
      });
    }
  }
  // Every answer has begun to arrive: each connection's write now waits.
  if (!bench::wait_until_all(stalled, POLLIN, std::chrono::seconds(120))) die("not every answer began within 120 s");
  const double all_answering = std::chrono::duration<double>(Clock::now() - posted).count();
  const double held = settled_resident_mib(server.pid());
  std::printf("connections %d, answer %.2f MiB each\n", connections, answer_mib);
  std::printf("server resident: start %.1f MiB, all stalled %.1f MiB\n", start, held);
  std::printf("bench stalled-client-overhead-mib: %.2f (goal <= 1)\n", (held - start) / connections - answer_mib);
  std::fflush(stdout);

  if (!bench::wait_until_all(stalled, POLLHUP | POLLERR, kCutOffBound)) {
    die("the stalled connections were never cut off");
  }
  const double cut_off_after = std::chrono::duration<double>(Clock::now() - posted).count();
  stalled.clear();
  const double left = settled_resident_mib(server.pid());

  std::printf("server resident after the cut-off: %.1f MiB\n", left);
  std::printf("every answer begun %.1f s and all cut off %.1f s after the first post\n", all_answering,
              cut_off_after);
  std::printf("bench stalled-clients-left-mib: %.1f (goal <= 64)\n", left - start);
  return 0;
}
