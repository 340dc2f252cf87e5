// The start-up sequence of the process, then serving.
//
// Strictly in this order, each step after the previous one ended: parse the
// command line; refuse a listen address off the loopback interface; load the
// bearer-token file; open the database; create the shared stream "agents"
// (an existing one is no error); open the request log; create or recover the
// description subscription; bind the listener; print "listening on
// http://{address}/mcp" on standard output; build the router; serve until
// serving fails. The first step that fails ends the sequence with its text,
// and nothing opened so far stays open; what reached the disk stays there.
// So a bad token file is reported before a database file is created, and a
// port in use only once the database, the request log and the description
// subscription exist.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "api/expected.h"
#include "cli/socket_address.h"
#include "http/router.h"
#include "runtime/runtime.h"
#include "tools/agent.h"

namespace tolvarine {

// What the sequence prepared, up to the router; serving is the last step.
struct StartedServer {
  asio::ip::tcp::acceptor listener;
  SocketAddress address;
  std::optional<DescriptionBinding> description_binding;
  std::shared_ptr<Router> router;
};

// Every step before serving; the listening line goes to `announce_to`.
// `args` are the process arguments after the program name. Runs on the
// calling thread, which must not be a worker of `runtime`: the two start-up
// store operations run on the runtime while it waits. The error is the text
// that the process prints after "tolvarine-server: ".
Expected<StartedServer, std::string> start_server(Runtime& runtime, const std::vector<std::string>& args,
                                                  std::FILE* announce_to);

// start_server, announcing on standard output, then serving until serving
// fails ("the server stopped: {}").
Expected<void, std::string> run_server(Runtime& runtime, const std::vector<std::string>& args);

}  // namespace tolvarine
