#include "mcp/socket_changes.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace tolvarine {

std::optional<SocketChanges> SocketChanges::watch(asio::ip::tcp::socket& socket,
                                                  const asio::any_io_executor& executor) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return std::nullopt;
  // Errors and hang-ups are always reported. Asking for no more than input
  // leaves out the wake-ups of room made for writing, which each of the
  // client's acknowledgements may bring.
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLET;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, socket.native_handle(), &interest) != 0) {
    ::close(poller);
    return std::nullopt;
  }
  boost::system::error_code error;
  asio::posix::stream_descriptor descriptor(executor);
  descriptor.assign(poller, error);
  if (error) {
    ::close(poller);
    return std::nullopt;
  }
  return SocketChanges(std::move(descriptor));
}

// Edge-triggered: each change is reported once, so this ends after as many
// rounds as there were changes.
void SocketChanges::clear() {
  epoll_event reported{};
  while (::epoll_wait(poller_.native_handle(), &reported, 1, 0) > 0) {
  }
}

}  // namespace tolvarine
