// The root schemas that tool definitions hand to clients.
//
// Each is built the first time it is asked for and kept, unchanged, for the
// life of the process; every call returns the same value. Input roots all
// have root "type" "object" (the two action-tagged ones through flattening).
// Output roots are "oneOf" lists: a tool definition that needs a root "type"
// sets it on its own copy.
#pragma once

#include "api/json.h"

namespace tolvarine {

// Input schemas.
const Json& stream_args_root_schema();
const Json& subscription_args_root_schema();
const Json& follow_args_root_schema();
const Json& publish_args_root_schema();
const Json& receive_args_root_schema();

// Output schemas.
const Json& stream_result_root_schema();
const Json& subscription_result_root_schema();
const Json& follow_result_root_schema();
const Json& publish_result_root_schema();
const Json& receive_result_root_schema();
const Json& ack_tool_result_root_schema();

}  // namespace tolvarine
