// Turns an action-tagged argument schema into one object schema.
//
// A tool's input schema must be a single object with root "type" "object",
// but an argument record tagged by "action" describes itself as a "oneOf" of
// one object per action. Flattening merges the actions' properties (the first
// action that has a field gives its schema), adds "action" as an enumeration
// of the action names, and rewrites every merged description to say, action
// by action, whether the field is required or optional there. Which fields
// belong to which action is then enforced by the argument reader alone.
#pragma once

#include "api/json.h"

namespace tolvarine {

// Changes `schema` in place: "oneOf" goes; "properties", "required"
// (["action"]) and "additionalProperties" (false) are set; every other root
// member stays. The input is always built by our own schema builders, so a
// schema of another form is a broken invariant and panics.
void flatten_action_schema(Json& schema);

}  // namespace tolvarine
