#include "api/tool_schemas.h"

#include <string_view>
#include <utility>

#include "api/argument_schemas.h"
#include "api/result_schemas.h"
#include "api/schema_generator.h"

namespace tolvarine {

namespace {

Json build_root(std::string_view title, SchemaBuilder build) {
  SchemaGenerator generator;
  Json own = build(generator);
  return root_schema(title, std::move(own), generator);
}

}  // namespace

// Function-local statics: initialised once, thread-safely, then only read.
#define TOLVARINE_ROOT_SCHEMA(record)                                                  \
  const Json& record##_root_schema() {                                                 \
    static const Json schema = build_root(record##_schema_name(), record##_json_schema); \
    return schema;                                                                     \
  }

TOLVARINE_ROOT_SCHEMA(stream_args)
TOLVARINE_ROOT_SCHEMA(subscription_args)
TOLVARINE_ROOT_SCHEMA(follow_args)
TOLVARINE_ROOT_SCHEMA(publish_args)
TOLVARINE_ROOT_SCHEMA(receive_args)
TOLVARINE_ROOT_SCHEMA(stream_result)
TOLVARINE_ROOT_SCHEMA(subscription_result)
TOLVARINE_ROOT_SCHEMA(follow_result)
TOLVARINE_ROOT_SCHEMA(publish_result)
TOLVARINE_ROOT_SCHEMA(receive_result)
TOLVARINE_ROOT_SCHEMA(ack_tool_result)

#undef TOLVARINE_ROOT_SCHEMA

}  // namespace tolvarine
