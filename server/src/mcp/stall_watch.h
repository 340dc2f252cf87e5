// The one time bound of a connection: on a client that stopped reading.
//
// What a connection writes goes to the kernel, which holds it until the
// client's side acknowledges it, and that side acknowledges only as much as
// the client makes room for by reading. A connection holding bytes that its
// client has not acknowledged, whose client acknowledges none of them for
// the limit, is reset (closed with linger 0): neither the bytes nor the
// descriptor stay behind, and every read or wait the connection has
// outstanding completes with an error, which ends its task. Whether the
// bytes are still the connection's to write or already the kernel's, and
// what the connection waits for meanwhile, makes no difference. The client
// announces room only in steps of its window (about 64 KiB on loopback), so
// progress is seen in those steps: a client a full buffer behind shows none
// until it has read about that much.
//
// A connection holding nothing unacknowledged has no timer: the watch looks
// (a few times per limit) only while bytes are held, and stops at the first
// look that finds none. A look that finds the connection reset, or given up
// by the system, while it still counts bytes held cuts it off at once:
// nothing it holds can arrive any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolvarine {

namespace asio = boost::asio;

// Belongs to one connection and lives no longer than its socket. Everything
// runs on the connection task's strand: its calls, and its looks, which are
// the only other place that touches the socket.
class StallWatch {
 public:
  StallWatch(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand,
             std::chrono::steady_clock::duration limit);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The kernel took `bytes` more from a write (the FIN of a shutdown counts
  // as one): what the client's side has acknowledged is what was handed
  // over less what the socket still holds.
  void handed(std::size_t bytes);
  // Starts looking when the socket holds bytes not yet acknowledged, unless
  // the watch looks already; call once bytes were handed over.
  void watch();
  // Completes once the watch stopped looking: the client acknowledged all
  // the socket held, the connection was reset, or it was cut off. At once
  // when it does not look. For the end of a connection, once both sides
  // ended: the wait also watches the socket itself, and so ends as soon as
  // the client has everything or reset, not at the next look.
  asio::awaitable<void> until_received();

 private:
  void look_later();
  void look();
  void cut();
  void stop();

  asio::ip::tcp::socket& socket_;
  asio::steady_timer timer_;
  // Never expires: until_received waits on it; stopping, and a change of
  // the socket while it waits, cancel it.
  asio::steady_timer stopped_;
  const std::chrono::steady_clock::duration limit_;
  const std::chrono::steady_clock::duration look_every_;
  std::uint64_t handed_ = 0;
  bool looking_ = false;
  // At the last look that found the client had taken more, and when.
  std::int64_t acknowledged_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
  // A look that was already due when the watch went is queued on the strand
  // beyond the timer's cancellation; it finds this gone and does nothing.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tolvarine
