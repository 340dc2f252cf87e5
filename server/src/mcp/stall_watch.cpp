#include "mcp/stall_watch.h"

#include <algorithm>
#include <optional>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/socket_changes.h"

namespace tolvarine {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes the socket holds that the client's side has not acknowledged
// (a FIN not yet acknowledged counts as one); none when the socket is closed
// or the system does not say.
std::optional<std::int64_t> unacknowledged_bytes(asio::ip::tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

// A reset, or retransmissions the system gave up on, end the connection but
// leave the count of unacknowledged bytes as it was: told apart by the
// connection's state, which only such an end makes "closed" while bytes are
// still counted. A socket the system says nothing of is over too.
bool connection_over(asio::ip::tcp::socket& socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

}  // namespace

StallWatch::StallWatch(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand, Clock::duration limit)
    : socket_(socket),
      timer_(strand),
      stopped_(strand),
      limit_(limit),
      look_every_(std::max<Clock::duration>(limit / 8, std::chrono::milliseconds(1))) {}

void StallWatch::handed(std::size_t bytes) { handed_ += bytes; }

void StallWatch::watch() {
  if (looking_) return;
  const std::optional<std::int64_t> held = unacknowledged_bytes(socket_);
  if (!held || *held <= 0) return;
  looking_ = true;
  acknowledged_ = static_cast<std::int64_t>(handed_) - *held;
  last_progress_ = Clock::now();
  look_later();
}

// The client closed its side, so the socket changes only once more: when
// the client acknowledged all of it (our end included) and it closes, or
// when it is reset. Each change is a look of its own, so the connection
// goes at once, not at the next look. A look first, so that a client which
// already has everything (the common end) costs no watch on the socket: the
// watch holds a descriptor of its own, for as long as the client has bytes
// still to take.
asio::awaitable<void> StallWatch::until_received() {
  if (looking_) look();
  if (!looking_) co_return;
  // Without it, the looks alone end the wait.
  std::optional<SocketChanges> changes = SocketChanges::watch(socket_, timer_.get_executor());
  while (looking_) {
    stopped_.expires_at(Clock::time_point::max());
    if (changes) {
      // A change after the clear wakes the wait; one before it, the look.
      changes->clear();
      look();
      if (!looking_) co_return;
      changes->async_wait([this, alive = std::weak_ptr<const bool>(alive_)](const boost::system::error_code& error) {
        if (!error && !alive.expired()) stopped_.cancel();
      });
    }
    co_await stopped_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void StallWatch::stop() {
  looking_ = false;
  timer_.cancel();
  stopped_.cancel();
}

void StallWatch::cut() {
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
  stop();
}

void StallWatch::look_later() {
  timer_.expires_at(std::min(Clock::now() + look_every_, last_progress_ + limit_));
  // The timer's executor is the connection's strand, so the look runs there.
  timer_.async_wait([this, alive = std::weak_ptr<const bool>(alive_)](const boost::system::error_code& error) {
    if (error || alive.expired() || !looking_) return;
    look();
  });
}

// Acknowledged bytes only ever grow, also while more are handed over, so a
// rise since the last look is the client's progress: it read, and its side
// made room. A write the socket took after waiting for room counts as
// progress through the acknowledgements that made the room.
void StallWatch::look() {
  const std::optional<std::int64_t> held = unacknowledged_bytes(socket_);
  if (!held || *held <= 0) {
    stop();
    return;
  }
  if (connection_over(socket_)) {
    cut();
    return;
  }
  const std::int64_t acknowledged = static_cast<std::int64_t>(handed_) - *held;
  const Clock::time_point now = Clock::now();
  if (acknowledged > acknowledged_) {
    acknowledged_ = acknowledged;
    last_progress_ = now;
  } else if (now >= last_progress_ + limit_) {
    cut();
    return;
  }
  look_later();
}

}  // namespace tolvarine
