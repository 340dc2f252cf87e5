/*
 * Binds a loopback listener on a port the system chose and serves HTTP on an in-process runtime.
 * The constructor spawns serve_http on a strand and keeps a future that the completion handler
 * fulfills; the destructor closes the acceptor on that strand, waits for that future, then
 * releases the acceptor, strand, runtime and router in that order.
 */
#include "support/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "http/server.h"

namespace tolvarine::testing {

BoundListener bind_listener(asio::io_context& io, const std::string& address, std::uint16_t port) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
  asio::ip::tcp::acceptor acceptor(io, endpoint);
  TransportSettings settings;
  auto bound = acceptor.local_endpoint();
  // The address and port actually bound join the allowed hosts; with port 0 this is the port the
  // system picked.
  settings.allowed_hosts.push_back(AllowedHost{bound.address().to_string(), bound.port()});
  return BoundListener{std::move(acceptor), std::move(settings)};
}

TestServer::TestServer(const std::function<void(Router&)>& configure)
    : TestServer(RouterBuilder([&configure](const TransportSettings& settings, HandlerFactory mcp_handlers,
                                            HandlerFactory agent_handlers) {
        auto router = std::make_shared<Router>(settings, std::move(mcp_handlers), std::move(agent_handlers));
        if (configure) configure(*router);
        return router;
      })) {}

TestServer::TestServer(const RouterBuilder& build) {
  runtime_ = std::make_unique<Runtime>(4);
  auto listener = bind_listener(runtime_->io_context(), "127.0.0.1", 0);
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(std::move(listener.acceptor));
  port_ = acceptor_->local_endpoint().port();
  router_ = build(listener.settings, test_handler_factory(journal_), test_handler_factory(journal_));
  // The completion handler sets it whether serve_http returns or throws, which is what the
  // destructor waits on.
  auto done = std::make_shared<std::promise<void>>();
  serving_ = done->get_future();
  strand_ = new_strand(runtime_->executor());
  asio::co_spawn(
      strand_,
      [](asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Router> router) -> asio::awaitable<void> {
        co_await serve_http(acceptor, std::move(router));
      }(*acceptor_, router_),
      [done](std::exception_ptr) { done->set_value(); });
}

TestServer::~TestServer() {
  // The close is posted to the strand so the acceptor is touched only where the accept loop runs.
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  });
  serving_.wait();
  acceptor_.reset();
  strand_ = asio::any_io_executor();
  runtime_.reset();
  router_.reset();
}

}  // namespace tolvarine::testing
