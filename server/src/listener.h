// The server's TCP listener: bound to the one configured address, one
// attempt, no fallback. Failures are the operating system's texts, which the
// start-up sequence puts after its own prefix.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/expected.h"
#include "cli/socket_address.h"

namespace tolvarine {

namespace asio = boost::asio;

// Opens, binds and listens. The address may be reused as soon as an earlier
// server's connections linger in TIME_WAIT, but never while another socket
// listens on it.
Expected<asio::ip::tcp::acceptor, std::string> open_listener(asio::io_context& io, const SocketAddress& address);

// The address the listener is bound to: with port 0 configured, the port the
// system chose.
Expected<SocketAddress, std::string> listening_address(const asio::ip::tcp::acceptor& listener);

}  // namespace tolvarine
