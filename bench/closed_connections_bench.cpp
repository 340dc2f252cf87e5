// Clients that end their connections the way many HTTP client libraries do:
// 1,000 connections, 8 at a time, each posting one ping with
// `Connection: close`, reading the whole answer and the server's end, and
// closing. The real tolvarine-server is measured from the outside, by the
// descriptors in /proc/<pid>/fd:
//
//   closed-connection-fds  the descriptors the server holds beyond those it
//                          held before the clients came, 1 s after the
//                          last client closed
//
// Usage: closed_connections_bench [connections]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { bench::die("closed_connections_bench", what); }

constexpr int kClientsAtOnce = 8;

std::size_t descriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) die("cannot read the server's descriptors");
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (connections <= 0) die("usage: closed_connections_bench [connections]");

  bench::ShmFolder folder;
  bench::ServerProcess server(bench::server_program(), folder.file("closed-connections.db"));
  const std::string& port = server.port();
  std::string request = bench::post(port, "", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  request.insert(request.find("\r\n") + 2, "Connection: close\r\n");

  const std::size_t baseline = descriptors(server.pid());

  const auto began = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int who = 0; who < kClientsAtOnce; ++who) {
      clients.emplace_back([&, who] {
        for (int n = who; n < connections; n += kClientsAtOnce) {
          bench::RawSocket client(port, false);
          client.send_all(request);
          const std::string head = client.read_answer().first;
          if (head.rfind("HTTP/1.1 200", 0) != 0) die("an answer that is not 200: " + head);
          if (!client.ended_by_server()) die("the server kept a Connection: close connection open");
        }
      });
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  const std::size_t at_once = descriptors(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t after = descriptors(server.pid());

  std::printf("connections %d, %d at a time, all answered in %.2f s\n", connections, kClientsAtOnce, took);
  std::printf("server descriptors: %zu before, %zu when the last client closed, %zu 1 s later\n", baseline, at_once,
              after);
  std::printf("bench closed-connection-fds: %zu (goal <= 16)\n", after > baseline ? after - baseline : 0);
  return 0;
}
