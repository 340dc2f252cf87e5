/*
 * Speaks HTTP/1.1 by hand over a blocking loopback TCP socket whose sends and receives each time
 * out after 60 seconds. Received bytes collect in in_: fill appends one recv at a time under the
 * pacing set by pace_reads, and take_line and take consume from its front. read_head parses status
 * and headers, read_response adds the body by Content-Length or chunking, and next_event cuts
 * chunk data into events in a second buffer. request_bytes and post_bytes only build request text.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tolvarine::testing {
namespace {

// Beyond any answer the tested server gives: a length read from a broken
// head reserves no more.
constexpr std::size_t kLargestReservedBody = 64 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 65536;

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Case-insensitive; a repeated header gives only its first value.
std::optional<std::string> RawResponse::header(const std::string& name) const {
  for (const auto& [field, value] : headers) {
    if (lower(field) == lower(name)) return value;
  }
  return std::nullopt;
}

// Throws std::runtime_error when socket or connect fails. The receive timeout turns a stalled recv
// into EAGAIN, which fill throws as "read timed out".
RawConnection::RawConnection(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval bound{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Linger on with a zero timeout makes the close send a reset instead of an orderly end; a closed
// connection is left alone.
void RawConnection::reset() {
  if (fd_ < 0) return;
  linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close();
}

// Polls in slices of at most 50 ms: a 120 ms bound gives about 50, 50 and 20. A poll failure other
// than EINTR counts as no reset.
bool RawConnection::reset_by_server(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // A reset shows as an error or a hang-up even while unread bytes wait.
    pollfd ready{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 50))) < 0 && errno != EINTR) return false;
    if (ready.revents & (POLLERR | POLLHUP)) return true;
    // POLLIN alone never blocks poll: wait out the slice before looking again.
    if (ready.revents != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool RawConnection::has_unread_bytes() {
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

// Loops over partial sends; MSG_NOSIGNAL makes a closed peer show as EPIPE instead of SIGPIPE. On
// EPIPE or ECONNRESET the rest is dropped; other failures throw.
void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A server that refused the request may stop reading it; its answer is
    // still there to read.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// False at end of stream or on an error other than EINTR and timeout. Under pace_reads(10 ms,
// 1024) each call sleeps 10 ms, then reads at most 1024 bytes.
bool RawConnection::fill() {
  char buffer[kReadBuffer];
  if (read_pause_.count() > 0) std::this_thread::sleep_for(read_pause_);
  const std::size_t size = read_bytes_ > 0 ? std::min(read_bytes_, sizeof buffer) : sizeof buffer;
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("read timed out");
    if (n <= 0) return false;
    in_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// Lines end only at CRLF, which is dropped; running out of bytes first throws.
std::string RawConnection::take_line() {
  for (;;) {
    auto end = in_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = in_.substr(0, end);
      in_.erase(0, end + 2);
      return line;
    }
    if (!fill()) throw std::runtime_error("connection closed inside a line");
  }
}

std::string RawConnection::take(std::size_t n) {
  // Room for the whole body, and for the last read's overshoot, at once:
  // a buffer that grows as reads come copies all it holds whenever its
  // capacity doubles, a pause in the reading as long as the body is large
  // (over 400 ms for a few MiB under a sanitizer on a busy machine), which
  // a slow reader's stall bound counts against it.
  const std::size_t room = std::min(n, kLargestReservedBody) + kReadBuffer;
  // Only ever grows: a 10 MiB body reserves 10 MiB plus 64 KiB, a 100 MiB one is capped at 64 MiB
  // plus 64 KiB.
  if (room > in_.capacity()) in_.reserve(room);
  while (in_.size() < n) {
    if (!fill()) throw std::runtime_error("connection closed inside a body");
  }
  std::string bytes = in_.substr(0, n);
  in_.erase(0, n);
  return bytes;
}

// The status is the three characters after the first space, so "HTTP/1.1 204 No Content" gives
// 204; each header splits at its first colon, with leading spaces trimmed from the value.
RawResponse RawConnection::read_head() {
  RawResponse response;
  std::string status_line = take_line();
  auto space = status_line.find(' ');
  if (space == std::string::npos) throw std::runtime_error("bad status line: " + status_line);
  response.status = static_cast<unsigned>(std::stoul(status_line.substr(space + 1, 3)));
  for (;;) {
    std::string line = take_line();
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  // A new response starts with no leftover events and its stream not ended.
  events_.clear();
  stream_ended_ = false;
  return response;
}

// The size is hexadecimal, so "1a" means 26 bytes, and stoul ignores anything from a ';' on. The
// zero chunk consumes one more line, the blank one ending the body.
std::optional<std::string> RawConnection::next_chunk() {
  std::string size_line = take_line();
  std::size_t size = std::stoul(size_line, nullptr, 16);
  if (size == 0) {
    take_line();
    return std::nullopt;
  }
  std::string data = take(size);
  take_line();
  return data;
}

RawResponse RawConnection::read_response() {
  RawResponse response = read_head();
  if (response.status == 100) return read_response();
  auto encoding = response.header("transfer-encoding");
  // Chunking wins over Content-Length; with neither, the body stays empty.
  if (encoding && lower(*encoding) == "chunked") {
    while (auto chunk = next_chunk()) response.body += *chunk;
  } else if (auto length = response.header("content-length")) {
    response.body = take(std::stoul(*length));
  }
  return response;
}

// Only a leading "data: " is stripped, so an event of other fields comes back whole. After the
// last chunk, complete buffered events are still returned, then none; trailing bytes without a
// blank line never are.
std::optional<std::string> RawConnection::next_event() {
  for (;;) {
    auto end = events_.find("\n\n");
    if (end != std::string::npos) {
      std::string event = events_.substr(0, end);
      events_.erase(0, end + 2);
      if (event.rfind("data: ", 0) == 0) return event.substr(6);
      return event;
    }
    if (stream_ended_) return std::nullopt;
    auto chunk = next_chunk();
    if (!chunk) {
      stream_ended_ = true;
      continue;
    }
    events_ += *chunk;
  }
}

std::string RawConnection::read_until_close() {
  while (fill()) {
  }
  std::string rest;
  rest.swap(in_);
  return rest;
}

void RawConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// Buffered bytes mean not closed; otherwise one blocking read decides, and any bytes it gets stay
// in in_.
bool RawConnection::closed_by_server() {
  if (!in_.empty()) return false;
  return !fill();
}

// A Host with an empty value is dropped yet still stops the default Host; every POST gets
// Content-Length, so an empty one says 0.
std::string request_bytes(const std::string& method, const std::string& target, std::uint16_t port,
                          const Headers& headers, const std::string& body) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (lower(name) == "host") {
      has_host = true;
      if (value.empty()) continue;
    }
    bytes += name + ": " + value + "\r\n";
  }
  if (!has_host) bytes += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST") bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n";
  bytes += body;
  return bytes;
}

// Appended after the caller's headers, so the caller's own Content-Type or Accept is sent as well,
// not replaced.
std::string post_bytes(const std::string& target, std::uint16_t port, const std::string& body,
                       const Headers& headers) {
  Headers all = headers;
  all.emplace_back("Content-Type", "application/json");
  all.emplace_back("Accept", "application/json, text/event-stream");
  return request_bytes("POST", target, port, all, body);
}

}  // namespace tolvarine::testing
