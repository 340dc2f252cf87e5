// The changes of one connection's socket, one at a time, once both sides
// of the connection ended: the client acknowledging the last of what was
// sent (the socket then closes), or a reset.
//
// Asio's reactor cannot wait for them. Every wait it starts re-arms the
// descriptor, which reports what holds at that moment rather than what
// changed, and once both sides ended the socket reads as hung up for good:
// each wait on it would end at once, over and over. An epoll instance of
// its own, the socket in it edge-triggered, keeps the edges instead: it
// reads as ready only when the socket changed since it was last cleared,
// and a change between a clear and the next wait is kept, not lost. Only
// the socket's own changes and errors wake it; the client's acknowledgements
// along the way do not.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tolvarine {

namespace asio = boost::asio;

class SocketChanges {
 public:
  // Watches `socket` from now on, waits completing on `executor`; none when
  // the system refuses (out of descriptors, say).
  static std::optional<SocketChanges> watch(asio::ip::tcp::socket& socket, const asio::any_io_executor& executor);

  // Forgets the changes so far: what the socket is now is for a look to
  // tell.
  void clear();

  // Calls `handler(error_code)` once the socket changed since the last
  // clear, at once when it did already; with operation_aborted when this
  // goes first.
  template <class Handler>
  void async_wait(Handler&& handler) {
    poller_.async_wait(asio::posix::stream_descriptor::wait_read, std::forward<Handler>(handler));
  }

 private:
  explicit SocketChanges(asio::posix::stream_descriptor poller) : poller_(std::move(poller)) {}

  asio::posix::stream_descriptor poller_;
};

}  // namespace tolvarine
