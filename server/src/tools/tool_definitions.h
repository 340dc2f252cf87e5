// The fixed tool definitions: the four base tools that every tool list
// carries ("stream", "subscription", "publish", "receive"), and "follow" and
// "ack", which a tool list adds where the endpoint allows them.
//
// A definition sets exactly a name, a description, an input schema and an
// output schema. Schemas are built once per process and shared; every output
// schema has the root "type" "object", although the result records are
// alternatives tagged by "status".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/json.h"
#include "api/response.h"

namespace tolvarine {

struct ToolDefinition {
  std::string name;
  std::string description;
  std::shared_ptr<const Json> input_schema;
  std::shared_ptr<const Json> output_schema;

  // The tool record of a tools/list result:
  // {"name","description","inputSchema","outputSchema"}.
  OrderedJson to_json() const;
};

using ToolList = std::vector<ToolDefinition>;

// "stream", "subscription", "publish", "receive", in this order. Ends the
// program ("the {} tool's input schema is invalid: {}") when an input schema
// is not a JSON object, a broken invariant of the argument records.
ToolList build_base_tools();

ToolDefinition follow_tool();
ToolDefinition ack_tool();

// The input schema of tools that take no arguments ("ack" and the per-batch
// message tools): {"properties":{},"type":"object"}.
std::shared_ptr<const Json> no_arguments_schema();

[[noreturn]] void invalid_input_schema_panic(std::string_view name, std::string_view error);

}  // namespace tolvarine
