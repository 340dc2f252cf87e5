/*
 * Builds and keeps one complete JSON Schema for each tool's arguments and each tool's result. Each
 * accessor builds its root once, through `build_root`, and then always returns a reference to that
 * same value. A root gets its title from the record's schema name, and its "$defs" from a
 * generator used only for that root.
 */
#include "api/tool_schemas.h"

#include <string_view>
#include <utility>

#include "api/argument_schemas.h"
#include "api/result_schemas.h"
#include "api/schema_generator.h"

namespace tolvarine {

namespace {

// A fresh generator for each root, so a root's "$defs" holds only the definitions its own record
// reached.
Json build_root(std::string_view title, SchemaBuilder build) {
  SchemaGenerator generator;
  Json own = build(generator);
  // This must come after `build`, because `root_schema` reads the definitions that `build` has
  // just gathered.
  return root_schema(title, std::move(own), generator);
}

}  // namespace

// Each root is a function-local static: initialised once, thread-safely, on
// first use, and only read after that.

const Json& stream_args_root_schema() {
  // The title is the record's schema name, the same name that `reference` would use when defining
  // it under "$defs".
  static const Json schema = build_root(stream_args_schema_name(), stream_args_json_schema);
  return schema;
}

const Json& subscription_args_root_schema() {
  static const Json schema = build_root(subscription_args_schema_name(), subscription_args_json_schema);
  return schema;
}

const Json& follow_args_root_schema() {
  static const Json schema = build_root(follow_args_schema_name(), follow_args_json_schema);
  return schema;
}

const Json& publish_args_root_schema() {
  static const Json schema = build_root(publish_args_schema_name(), publish_args_json_schema);
  return schema;
}

const Json& receive_args_root_schema() {
  static const Json schema = build_root(receive_args_schema_name(), receive_args_json_schema);
  return schema;
}

const Json& stream_result_root_schema() {
  static const Json schema = build_root(stream_result_schema_name(), stream_result_json_schema);
  return schema;
}

const Json& subscription_result_root_schema() {
  static const Json schema = build_root(subscription_result_schema_name(), subscription_result_json_schema);
  return schema;
}

const Json& follow_result_root_schema() {
  static const Json schema = build_root(follow_result_schema_name(), follow_result_json_schema);
  return schema;
}

const Json& publish_result_root_schema() {
  static const Json schema = build_root(publish_result_schema_name(), publish_result_json_schema);
  return schema;
}

const Json& receive_result_root_schema() {
  static const Json schema = build_root(receive_result_schema_name(), receive_result_json_schema);
  return schema;
}

const Json& ack_tool_result_root_schema() {
  static const Json schema = build_root(ack_tool_result_schema_name(), ack_tool_result_json_schema);
  return schema;
}

}  // namespace tolvarine
