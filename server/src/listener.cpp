/*
 * Opens a listening TCP acceptor on a SocketAddress and reports the address it actually bound. It
 * converts between the program's address variant and asio endpoints in both directions. Errors
 * come back as message text, because only the error_code overloads are used.
 */
#include "listener.h"

#include <utility>

namespace tolvarine {
namespace {

asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4SocketAddress>(&address)) {
    return {asio::ip::address_v4(v4->address), v4->port};
  }
  const auto& v6 = std::get<Ipv6SocketAddress>(address);
  // The scope id is carried over, so link-local IPv6 addresses keep their interface.
  return {asio::ip::address_v6(v6.address, v6.scope_id), v6.port};
}

SocketAddress from_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address& address = endpoint.address();
  if (address.is_v4()) return Ipv4SocketAddress{address.to_v4().to_bytes(), endpoint.port()};
  const asio::ip::address_v6 v6 = address.to_v6();
  return Ipv6SocketAddress{v6.to_bytes(), endpoint.port(), static_cast<std::uint32_t>(v6.scope_id())};
}

}  // namespace

Expected<asio::ip::tcp::acceptor, std::string> open_listener(asio::io_context& io, const SocketAddress& address) {
  const asio::ip::tcp::endpoint endpoint = to_endpoint(address);
  asio::ip::tcp::acceptor listener(io);
  boost::system::error_code error;
  listener.open(endpoint.protocol(), error);
  // Each step runs only when the previous ones succeeded; reuse_address lets a restarted server
  // bind a port whose old connections are still in TIME_WAIT.
  if (!error) listener.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) listener.bind(endpoint, error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  // On failure, the partly set-up acceptor goes out of scope and is closed by its destructor.
  if (error) return Unexpected(error.message());
  return listener;
}

Expected<SocketAddress, std::string> listening_address(const asio::ip::tcp::acceptor& listener) {
  boost::system::error_code error;
  // After binding port 0, this yields the port the system chose.
  const asio::ip::tcp::endpoint endpoint = listener.local_endpoint(error);
  if (error) return Unexpected(error.message());
  return from_endpoint(endpoint);
}

}  // namespace tolvarine
