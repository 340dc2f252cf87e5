// Raw HTTP/1.1 over a real loopback socket, for what no client library
// sends: hand-made requests, and responses read byte by byte, event streams
// included. Every read has a generous bound, so a hang fails the test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvarine::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RawResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

class RawConnection {
 public:
  // `receive_buffer` > 0 asks for a receive buffer that small, set before
  // connecting, so that the server soon finds the connection full.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // A whole response, its body de-chunked.
  RawResponse read_response();
  // Status and headers only, for a response that streams events.
  RawResponse read_head();
  // The data of the next event of a chunked event stream; none once the
  // stream ended.
  std::optional<std::string> next_event();
  // Everything the server sends until it closes the connection.
  std::string read_until_close();
  // True when the server closed the connection (a read finds the end).
  bool closed_by_server();
  // Waits, reading nothing, until the server reset the connection; false
  // when `bound` passed first.
  bool reset_by_server(std::chrono::milliseconds bound);
  // True while the server's bytes wait to be read.
  bool has_unread_bytes();
  // From now on every read waits `pause` first and takes at most `bytes`
  // (none: a whole buffer): a client that reads, slowly. Whatever else the
  // machine does, reading n bytes then takes at least n / `bytes` pauses.
  void pace_reads(std::chrono::milliseconds pause, std::size_t bytes = 0) {
    read_pause_ = pause;
    read_bytes_ = bytes;
  }
  // Ends the sending side only: the server reads the end, and the answer
  // (or the close) can still be read.
  void shutdown_send();
  void close();
  // Closes with a reset (linger 0), as a client that leaves with bytes
  // still unread does.
  void reset();

 private:
  bool fill();
  std::string take_line();
  std::string take(std::size_t n);
  std::optional<std::string> next_chunk();

  int fd_ = -1;
  std::string in_;
  std::string events_;
  bool stream_ended_ = false;
  std::chrono::milliseconds read_pause_{0};
  std::size_t read_bytes_ = 0;
};

// The bytes of a request; adds Host (127.0.0.1:port) unless `headers` has
// one (an empty value leaves Host out), and Content-Length for a body.
std::string request_bytes(const std::string& method, const std::string& target, std::uint16_t port,
                          const Headers& headers = {}, const std::string& body = "");

// A POST of `body` as application/json.
std::string post_bytes(const std::string& target, std::uint16_t port, const std::string& body,
                       const Headers& headers = {});

}  // namespace tolvarine::testing
