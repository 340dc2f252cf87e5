/*
 * Tests flatten_action_schema, which rewrites in place a schema whose oneOf holds one variant per
 * action. The result is one object schema with an action enum in variant order, one property per
 * field, required cut down to action and additionalProperties false. Each field's description is
 * prefixed by one line per action saying whether that action requires the field. Malformed input
 * throws Panic, and the tests compare its text.
 */
#include "api/flatten_action_schema.h"

#include <string>

#include <gtest/gtest.h>

#include "api/json.h"
#include "api/panic.h"

namespace tolvarine {
namespace {

Json parse(const char* text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// Returns the Panic text, or "no panic" when flattening finishes, so a missing throw shows as a
// readable mismatch.
std::string panic_message(Json schema) {
  try {
    flatten_action_schema(schema);
  } catch (const Panic& e) {
    return e.what();
  }
  return "no panic";
}

TEST(FlattenActionSchema, MergesTheWorkedStreamExample) {
  Json schema = parse(R"({"type": "object", "oneOf": [
    {"type": "object", "additionalProperties": false,
     "properties": {"action": {"type": "string", "const": "create"},
                    "name": {"type": "string", "description": "The name."}},
     "required": ["action", "name"]},
    {"type": "object", "additionalProperties": false,
     "properties": {"action": {"type": "string", "const": "list"},
                    "after": {"type": ["string", "null"], "description": "After."},
                    "limit": {"type": ["integer", "null"], "format": "uint64", "minimum": 0}},
     "required": ["action"]}
  ]})");
  flatten_action_schema(schema);
  // name appears only in create, which requires it, so it gets "Required for create.". after and
  // limit appear only in list, which does not require them, so they get "Optional for list.". Any
  // existing description is joined after a space, and other keywords such as format and minimum
  // are kept.
  EXPECT_EQ(compact(schema),
            R"({"additionalProperties":false,"properties":{)"
            R"("action":{"enum":["create","list"],"type":"string"},)"
            R"("after":{"description":"Optional for list. After.","type":["string","null"]},)"
            R"("limit":{"description":"Optional for list.","format":"uint64","minimum":0,)"
            R"("type":["integer","null"]},)"
            R"("name":{"description":"Required for create. The name.","type":"string"}},)"
            R"("required":["action"],"type":"object"})");
}

TEST(FlattenActionSchema, KeepsTheFirstSchemaAndAddsOneLinePerAction) {
  // The root's own members survive, except the three that flattening sets.
  Json schema = parse(R"({"type": "object", "title": "Kept", "required": ["x"],
    "additionalProperties": true, "properties": {"old": {}}, "oneOf": [
    {"properties": {"action": {"const": "zeta"},
                    "label": {"type": ["string", "null"], "description": "Optional here."}},
     "required": ["action"]},
    {"properties": {"action": {"const": "alpha"}}},
    {"properties": {"action": {"const": "mid"},
                    "label": {"type": "string"}},
     "required": ["action", "label"]},
    {"properties": {"action": {"const": "last"},
                    "label": {"type": "integer", "description": "Required here."}},
     "required": ["label"]}
  ]})");
  flatten_action_schema(schema);
  // label takes its type from the first variant that holds it, and its lines follow variant order
  // joined by newlines. alpha lacks label and adds no line. last counts as requiring label even
  // though its required omits action. title survives, while required, additionalProperties and
  // properties are replaced.
  EXPECT_EQ(compact(schema),
            R"({"additionalProperties":false,"properties":{)"
            R"("action":{"enum":["zeta","alpha","mid","last"],"type":"string"},)"
            R"("label":{"description":"Optional for zeta. Optional here.\nRequired for mid.\n)"
            R"(Required for last. Required here.","type":["string","null"]}},)"
            R"("required":["action"],"title":"Kept","type":"object"})");
}

TEST(FlattenActionSchema, BrokenInputsPanicWithTheirMessages) {
  struct Case {
    const char* schema;
    const char* message;
  };
  // Each case fails the first check it reaches: oneOf missing or not an array, properties missing
  // or not an object, or action lacking a string const. Later checks catch required missing or not
  // an array once a field besides action exists, and a description that is not a string.
  const Case cases[] = {
      {R"({"type": "object"})", "action schema has variants"},
      {R"({"oneOf": {}})", "action variants are an array"},
      {R"({"oneOf": [{"required": []}]})", "action variant has properties"},
      {R"({"oneOf": [{"properties": []}]})", "action variant has properties"},
      {R"({"oneOf": [{"properties": {"action": {"type": "string"}}}]})",
       "action variant has a string constant"},
      {R"({"oneOf": [{"properties": {"action": {"const": 1}}}]})",
       "action variant has a string constant"},
      {R"({"oneOf": [{"properties": {"action": {"const": "a"}, "f": {}}}]})",
       "action variant has required fields"},
      {R"({"oneOf": [{"properties": {"action": {"const": "a"}, "f": {}}, "required": {}}]})",
       "action variant has required fields"},
      {R"({"oneOf": [{"properties": {"action": {"const": "a"}, "f": {"description": 1}},
                      "required": []}]})",
       "field description is text"},
      // Checked in a later action too, where the field is merged.
      {R"({"oneOf": [{"properties": {"action": {"const": "a"}, "f": {"description": "x"}},
                      "required": []},
                     {"properties": {"action": {"const": "b"}, "f": {"description": ["y"]}},
                      "required": []}]})",
       "field description is text"},
  };
  for (const Case& c : cases) EXPECT_EQ(panic_message(parse(c.schema)), c.message) << c.schema;
  // Not named by a fixed message, but broken all the same.
  EXPECT_NE(panic_message(parse(R"({"oneOf": [{"properties": {}}]})")), "no panic");
}

}  // namespace
}  // namespace tolvarine
