#include "mcp/stall_watch.h"

#include <algorithm>
#include <optional>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<void> StallWatch::until_received() {
  if (!looking_) co_return;
  stopped_.expires_at(Clock::time_point::max());
  co_await stopped_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void StallWatch::stop() {
  looking_ = false;
  stopped_.cancel();
}

void StallWatch::look_later() {
  timer_.expires_at(std::min(Clock::now() + look_every_, last_progress_ + limit_));
  // The timer's executor is the connection's strand, so the look runs there.
  timer_.async_wait([this, alive = std::weak_ptr<const bool>(alive_)](const boost::system::error_code& error) {
    if (error || alive.expired()) return;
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
  const std::int64_t acknowledged = static_cast<std::int64_t>(handed_) - *held;
  const Clock::time_point now = Clock::now();
  if (acknowledged > acknowledged_) {
    acknowledged_ = acknowledged;
    last_progress_ = now;
  } else if (now >= last_progress_ + limit_) {
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
    stop();
    return;
  }
  look_later();
}

}  // namespace tolvarine
