// JSON Schemas of the tools' argument records.
//
// Each builder returns the record's own schema and registers the nested
// records it refers to with the generator. The two action-tagged records come
// out already flattened into one object schema, as a tool's input schema must
// be. Descriptions are what agents read: they are part of the interface.
#pragma once

#include <string_view>

#include "api/json.h"
#include "api/schema_generator.h"

namespace tolvarine {

std::string_view start_at_schema_name();
Json start_at_json_schema(SchemaGenerator& generator);

std::string_view stream_args_schema_name();
Json stream_args_json_schema(SchemaGenerator& generator);

std::string_view subscription_args_schema_name();
Json subscription_args_json_schema(SchemaGenerator& generator);

std::string_view follow_args_schema_name();
Json follow_args_json_schema(SchemaGenerator& generator);

std::string_view publish_args_schema_name();
Json publish_args_json_schema(SchemaGenerator& generator);

std::string_view receive_args_schema_name();
Json receive_args_json_schema(SchemaGenerator& generator);

}  // namespace tolvarine
