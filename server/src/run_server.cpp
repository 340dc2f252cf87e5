/*
 * Carries out the start-up sequence for the process. Each step that can fail yields an Expected,
 * and start_server returns the first error text as its own Failure. Store operations are
 * coroutines, which wait_for runs to completion on the runtime while the calling thread blocks.
 * start_server hands the bound listener, address, binding and router back to the caller.
 * run_server then passes the listener and router to serve_http and reports its ending as an error.
 */
#include "run_server.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "cli/args.h"
#include "cli/socket_address.h"
#include "http/bearer_tokens.h"
#include "http/build_router.h"
#include "http/request_log.h"
#include "http/server.h"
#include "listener.h"
#include "queue/operations.h"
#include "queue/queue.h"

namespace tolvarine {
namespace {

using Failure = Unexpected<std::string>;

constexpr std::string_view kSharedStream = "agents";

// Runs `task` on the runtime and waits for it; the value is boxed because a
// spawned task's value must be default-constructible.
template <class T>
T wait_for(Runtime& runtime, asio::awaitable<T> task) {
  // Lifting T into std::optional<T> gives block_on a default-constructible value even when T has
  // none; the engaged optional is dereferenced on return.
  auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *runtime.block_on(boxed(std::move(task)));
}

// The stream agents coordinate on, created the way the stream tool creates
// one; a database that already holds it starts as it is.
Expected<void, std::string> prepare_shared_stream(Runtime& runtime, const Queue& queue) {
  const Json arguments{{"action", "create"}, {"name", kSharedStream}};
  Result<Json> created = wait_for(runtime, queue_stream(queue, arguments));
  // Only stream_exists is tolerated, so an existing stream is kept as stored; any other store
  // error ends start-up with the store's message.
  if (!created && created.error().code != ErrorCode::stream_exists) {
    return Failure("cannot prepare shared stream: " + created.error().message);
  }
  return {};
}

Expected<std::optional<DescriptionBinding>, std::string> prepare_description_binding(Runtime& runtime,
                                                                                    const Queue& queue,
                                                                                    const ServerConfig& config) {
  // No configured subscription is not an error: it yields an empty optional, which the router
  // later receives as no binding.
  if (!config.description_subscription) return std::optional<DescriptionBinding>();
  const DescriptionSubscription& wanted = *config.description_subscription;
  Result<std::string> handle =
      wait_for(runtime, prepare_description_subscription(queue, wanted.stream, wanted.label));
  if (!handle) return Failure("cannot prepare description subscription: " + handle.error().message);
  // The configured stream and label are kept together with the handle the store returned for them.
  return std::optional<DescriptionBinding>(DescriptionBinding{wanted.stream, wanted.label, std::move(*handle)});
}

// Flushed at once: whoever started the process waits for this line.
void announce(const SocketAddress& address, std::FILE* out) {
  const std::string line = "listening on http://" + format_socket_address(address) + "/mcp\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// The Host check also takes the exact address the server is bound to, so
// that the printed URL works for any 127.x.y.z.
TransportSettings transport_settings(const asio::ip::tcp::acceptor& listener) {
  TransportSettings settings;
  boost::system::error_code error;
  // The error_code overload keeps a failed lookup from throwing; the settings then hold only the
  // default loopback hosts.
  const asio::ip::tcp::endpoint bound = listener.local_endpoint(error);
  if (!error) settings.allowed_hosts.push_back(AllowedHost{bound.address().to_string(), bound.port()});
  return settings;
}

}  // namespace

Expected<StartedServer, std::string> start_server(Runtime& runtime, const std::vector<std::string>& args,
                                                  std::FILE* announce_to) {
  Expected<ServerConfig, std::string> config = parse_args(args);
  if (!config) return Failure(std::move(config).error());

  // Checked before anything is opened, so a refused address leaves no file behind.
  if (!is_loopback_address(config->listen)) {
    return Failure("refusing to listen on " + format_socket_address(config->listen) +
                   ": this server only listens on the loopback interface (127.0.0.1)");
  }

  std::shared_ptr<const BearerTokens> bearer_tokens;
  if (config->bearer_token_file) {
    Expected<BearerTokens, std::string> loaded = load_bearer_tokens(*config->bearer_token_file);
    if (!loaded) return Failure(std::move(loaded).error());
    // Stays null when no token file was given; the loaded tokens are shared read-only with the
    // router.
    bearer_tokens = std::make_shared<const BearerTokens>(std::move(*loaded));
  }

  Expected<std::shared_ptr<Queue>, std::string> queue = open_queue(config->db, runtime.store_lanes());
  if (!queue) return Failure(std::move(queue).error());

  // The double dereference goes through the Expected and then the shared_ptr; the queue is still
  // owned here until it moves into the router.
  if (auto prepared = prepare_shared_stream(runtime, **queue); !prepared) return Failure(std::move(prepared).error());

  std::shared_ptr<RequestLog> request_log;
  if (config->request_log) {
    auto opened = open_request_log(*config->request_log);
    if (!opened) return Failure(std::move(opened).error());
    request_log = std::move(*opened);
  }

  auto binding = prepare_description_binding(runtime, **queue, *config);
  if (!binding) return Failure(std::move(binding).error());

  auto listener = open_listener(runtime.io_context(), config->listen);
  if (!listener) {
    return Failure("cannot listen on " + format_socket_address(config->listen) + ": " + listener.error());
  }
  // The announced address is read back from the socket rather than taken from the configuration,
  // which differs when the system chose the port.
  Expected<SocketAddress, std::string> bound = listening_address(*listener);
  if (!bound) return Failure("cannot read the listening address: " + bound.error());
  announce(*bound, announce_to);

  // build_router reads *binding here, before the return statement below moves it into
  // StartedServer.
  std::shared_ptr<Router> router = build_router(std::move(*queue), std::move(request_log), *binding,
                                                config->delivery, std::move(bearer_tokens),
                                                transport_settings(*listener));
  return StartedServer{std::move(*listener), std::move(*bound), std::move(*binding), std::move(router)};
}

Expected<void, std::string> run_server(Runtime& runtime, const std::vector<std::string>& args) {
  Expected<StartedServer, std::string> started = start_server(runtime, args, stdout);
  if (!started) return Failure(std::move(started).error());
  // From here on the listener is used only by the serve loop, on its strand.
  std::string stopped = runtime.block_on(serve_http(started->listener, started->router));
  return Failure("the server stopped: " + stopped);
}

}  // namespace tolvarine
