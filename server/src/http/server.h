// The HTTP server's serve loop: accepts connections on the listener and
// serves each as a task of its own, persistent HTTP/1.1 with the requests of
// one connection answered one after another. There are no idle timers: a
// connection lasts until the client closes it, or until it holds bytes
// (written or still to write) of which its client receives none for the
// transport's write_stall_limit, when it is reset (stall_watch.h).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"

namespace tolvarine {

// Runs until accepting fails for good; yields the error's text.
asio::awaitable<std::string> serve_http(asio::ip::tcp::acceptor& listener, std::shared_ptr<Router> router);

// One connection's loop.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<Router> router);

}  // namespace tolvarine
