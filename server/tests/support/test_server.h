// The transport under test, served in-process on 127.0.0.1 and a port the
// system chose, with the test handler on both routes.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"
#include "runtime/runtime.h"
#include "support/test_handler.h"

namespace tolvarine::testing {

class TestServer {
 public:
  // `configure` may add layers before serving starts.
  explicit TestServer(const std::function<void(Router&)>& configure = {});
  // `build` makes the router from the listener's settings and the test
  // handler's factories of the two routes.
  using RouterBuilder =
      std::function<std::shared_ptr<Router>(const TransportSettings&, HandlerFactory, HandlerFactory)>;
  explicit TestServer(const RouterBuilder& build);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  Journal& journal() { return *journal_; }
  Router& router() { return *router_; }

 private:
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<Router> router_;
  // The accept loop's strand: the listener is touched only there.
  asio::any_io_executor strand_;
  std::future<void> serving_;
  std::uint16_t port_ = 0;
};

// Binds `address`:`port`, building transport settings that also allow the
// bound address; the listener and the settings come back together.
struct BoundListener {
  asio::ip::tcp::acceptor acceptor;
  TransportSettings settings;
};
BoundListener bind_listener(asio::io_context& io, const std::string& address, std::uint16_t port);

}  // namespace tolvarine::testing
