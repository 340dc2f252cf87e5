// A plain client socket to the server on 127.0.0.1, for the benchmarks of
// clients that misbehave: requests written whole, an answer read back only
// when asked, and the socket's events looked at without reading.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/json.h"
#include "plain_inserts.h"

namespace bench {

class RawSocket {
 public:
  // Connected to 127.0.0.1:`port`; a receive buffer as small as the system
  // allows when `small_receive_buffer`, set before connecting so that the
  // window the server sees is small from the start.
  RawSocket(const std::string& port, bool small_receive_buffer) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) die("raw socket", "cannot make a socket");
    if (small_receive_buffer) {
      const int size = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("raw socket", "cannot connect");
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) die("raw socket", "cannot send a request");
      sent += static_cast<std::size_t>(n);
    }
  }

  // One answer framed by Content-Length: its head (field names in lower
  // case) and its body.
  std::pair<std::string, std::string> read_answer() {
    std::string in;
    std::size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) fill(in);
    std::string head = in.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("content-length: ");
    if (at == std::string::npos) die("raw socket", "an answer without content-length: " + head);
    const std::size_t length = std::stoul(head.substr(at + 16));
    while (in.size() < head_end + 4 + length) fill(in);
    return {in.substr(0, head_end), in.substr(head_end + 4, length)};
  }

  // True when what follows the answers read so far is the end of the
  // connection, which the server closed.
  bool ended_by_server() {
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

  // The events the socket shows now, without reading.
  short events() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1 ? ready.revents : 0;
  }

 private:
  void fill(std::string& in) {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) die("raw socket", "the connection ended before the answer");
    in.append(buffer, static_cast<std::size_t>(n));
  }

  int fd_;
};

// A POST of `body` to /mcp, in `session` unless it is empty.
inline std::string post(const std::string& port, const std::string& session, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + port +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
         (session.empty() ? "" : "mcp-session-id: " + session + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Initializes a session on `socket`; yields its id.
inline std::string open_session(RawSocket& socket, const std::string& port) {
  socket.send_all(post(port, "",
                       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                       R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"));
  const std::string head = socket.read_answer().first;
  const auto at = head.find("mcp-session-id: ");
  if (at == std::string::npos) die("raw socket", "no session: " + head);
  const std::string session = head.substr(at + 16, 32);
  socket.send_all(post(port, session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  socket.read_answer();
  return session;
}

// A publish in `session` with an unknown argument named by `name_bytes`
// bytes: the tool error it gets repeats the name, so its answer is over
// twice that size. Sent once on `opener` and read whole, to check that;
// yields the request and that answer.
inline std::pair<std::string, std::string> long_answer_request(RawSocket& opener, const std::string& port,
                                                               const std::string& session,
                                                               std::size_t name_bytes) {
  const tolvarine::Json call{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tools/call"},
      {"params",
       {{"name", "publish"},
        {"arguments", {{"stream", "agents"}, {"payload", 1}, {std::string(name_bytes, 'n'), 1}}}}}};
  std::string request = post(port, session, tolvarine::compact(call));
  opener.send_all(request);
  std::string answer = opener.read_answer().second;
  if (answer.size() < 2 * name_bytes || answer.find("isError") == std::string::npos) {
    die("raw socket", "the answer does not repeat the name: " + answer.substr(0, 300));
  }
  return {std::move(request), std::move(answer)};
}

// Waits until every socket shows `wanted`, within `bound`; false when the
// bound passed first.
inline bool wait_until_all(const std::vector<std::unique_ptr<RawSocket>>& sockets, short wanted,
                           std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& socket : sockets) {
    while ((socket->events() & wanted) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

}  // namespace bench
