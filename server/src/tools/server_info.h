// How an Agent describes the server: capabilities, implementation record and
// the instructions text assembled for the endpoint, and the answers to
// initialize and server/discover.
#pragma once

#include <string>

#include "api/json.h"
#include "api/response.h"
#include "tools/agent.h"

namespace tolvarine {

// {"name":"tolvarine","version":"0.1.0"}
OrderedJson server_implementation();

// "tools" ({"listChanged":true} where the tool list can carry a pending
// batch, else {}) and "resources" {"subscribe":true}.
OrderedJson server_capabilities(const Agent& agent);

// The four pieces for this endpoint: its tool names, how it binds pending
// batches, how agents coordinate, and how batches reach and leave it.
std::string server_instructions(const Agent& agent);

// The initialize record: protocolVersion (the server default
// "2025-11-25"), capabilities, serverInfo, instructions.
ServerResult server_info(const Agent& agent);

// Negotiates: the client's version when the server supports it exactly,
// else the default. The transport records the answered version for the
// session.
ServerResult handle_initialize(const Agent& agent, const Json& params);

// The supported versions, newest first, with the capabilities, the
// instructions and the implementation record.
ServerResult handle_discover(const Agent& agent);

}  // namespace tolvarine
