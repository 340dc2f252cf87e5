// JSON Schemas of the tools' result records and their nested records.
//
// The schemas describe how a record would be read, so a field that a reader
// may leave out is not "required" even where the writer always emits it
// ("next_after" is written as null on the last page, yet neither required nor
// non-null here). Result variants say nothing about unknown members.
#pragma once

#include <string_view>

#include "api/json.h"
#include "api/schema_generator.h"

namespace tolvarine {

// Nested records and enumerations, defined once under "$defs".
std::string_view subscription_entry_schema_name();
Json subscription_entry_json_schema(SchemaGenerator& generator);

std::string_view event_envelope_schema_name();
Json event_envelope_json_schema(SchemaGenerator& generator);

std::string_view ack_result_schema_name();
Json ack_result_json_schema(SchemaGenerator& generator);

std::string_view ack_outcome_schema_name();
Json ack_outcome_json_schema(SchemaGenerator& generator);

std::string_view wait_report_schema_name();
Json wait_report_json_schema(SchemaGenerator& generator);

std::string_view wait_end_schema_name();
Json wait_end_json_schema(SchemaGenerator& generator);

std::string_view next_receive_schema_name();
Json next_receive_json_schema(SchemaGenerator& generator);

// Root result records, each tagged by "status".
std::string_view stream_result_schema_name();
Json stream_result_json_schema(SchemaGenerator& generator);

std::string_view subscription_result_schema_name();
Json subscription_result_json_schema(SchemaGenerator& generator);

std::string_view follow_result_schema_name();
Json follow_result_json_schema(SchemaGenerator& generator);

std::string_view publish_result_schema_name();
Json publish_result_json_schema(SchemaGenerator& generator);

std::string_view receive_result_schema_name();
Json receive_result_json_schema(SchemaGenerator& generator);

std::string_view ack_tool_result_schema_name();
Json ack_tool_result_json_schema(SchemaGenerator& generator);

}  // namespace tolvarine
