// The transport with the test handler on both routes, as a program for the
// end-to-end suite and the benchmark: binds the address given (default
// 127.0.0.1:0), prints "listening on http://{}/mcp" like the real server and
// serves until killed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/server.h"
#include "runtime/runtime.h"
#include "support/test_server.h"

int main(int argc, char** argv) {
  using namespace tolvarine;
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "transport_test_server: expected host:port\n");
    return 1;
  }
  std::string host = address.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto port = static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));

  Runtime runtime;
  auto listener = testing::bind_listener(runtime.io_context(), host, port);
  auto bound = listener.acceptor.local_endpoint();
  std::string shown = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::printf("listening on http://%s:%u/mcp\n", shown.c_str(), static_cast<unsigned>(bound.port()));
  std::fflush(stdout);

  auto journal = std::make_shared<testing::Journal>();
  auto router = std::make_shared<Router>(listener.settings, testing::test_handler_factory(journal),
                                         testing::test_handler_factory(journal));
  std::string error = runtime.block_on(serve_http(listener.acceptor, router));
  std::fprintf(stderr, "transport_test_server: %s\n", error.c_str());
  return 1;
}
