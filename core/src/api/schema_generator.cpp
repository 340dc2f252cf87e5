/*
 * Helpers that build JSON Schema values field by field and collect nested record definitions. A
 * `SchemaGenerator` builds each named definition at most once and hands back a "$ref" to it, so
 * shared records appear a single time. `RecordSchema` gathers properties and the "required" list
 * in call order, then yields either the plain object schema or a tagged variant. `root_schema`
 * takes the definitions the generator gathered and attaches them under "$defs".
 */
#include "api/schema_generator.h"

#include <utility>

#include "api/panic.h"

namespace tolvarine {

namespace {

void add_description(Json& schema, std::string_view description) {
  // An empty description adds nothing, so the schema is left exactly as given.
  if (description.empty()) return;
  // The unconstrained schema `true` can only carry a description as an object.
  if (schema.is_boolean()) schema = Json::object();
  schema["description"] = description;
}

}  // namespace

Json SchemaGenerator::reference(std::string_view name, SchemaBuilder build) {
  const std::string key(name);
  // A name asked for again returns a reference without calling `build` a second time.
  if (!definitions_.contains(key)) {
    // Claim the name before building, so a record that refers back to itself
    // finds its definition under way instead of recursing.
    definitions_[key] = nullptr;
    Json definition = build(*this);
    // This looks the key up again rather than reusing an earlier reference, because `build` may
    // have added other definitions to the map meanwhile.
    definitions_[key] = std::move(definition);
  }
  return Json{{"$ref", "#/$defs/" + key}};
}

Json text_schema() { return Json{{"type", "string"}}; }

Json u64_schema() { return Json{{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}}; }

Json boolean_schema() { return Json{{"type", "boolean"}}; }

Json any_json_schema() { return Json(true); }

Json object_schema() { return Json{{"type", "object"}, {"additionalProperties", true}}; }

Json list_schema(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

// `any_json_schema()` (`true`), an enumeration's "oneOf", or a "type" that is already an array
// fits neither branch and panics.
Json nullable(Json schema) {
  if (schema.is_object() && schema.contains("$ref")) {
    return Json{{"anyOf", Json::array({std::move(schema), Json{{"type", "null"}}})}};
  }
  if (schema.is_object() && schema.contains("type") && schema["type"].is_string()) {
    Json type = std::move(schema["type"]);
    schema["type"] = Json::array({std::move(type), "null"});
    return schema;
  }
  panic("a nullable schema has one type or is a reference");
}

RecordSchema::RecordSchema(bool closed) : schema_{{"type", "object"}} {
  // Result records leave "additionalProperties" out altogether, so unknown members are neither
  // allowed nor refused by the schema.
  if (closed) schema_["additionalProperties"] = false;
}

RecordSchema RecordSchema::arguments() { return RecordSchema(true); }

RecordSchema RecordSchema::results() { return RecordSchema(false); }

RecordSchema& RecordSchema::field(std::string_view name, Json schema, Presence presence,
                                  std::string_view description) {
  add_description(schema, description);
  const std::string key(name);
  schema_["properties"][key] = std::move(schema);
  // "required" exists only once a required field has been added; optional fields never create it.
  if (presence == Presence::required) schema_["required"].push_back(key);
  return *this;
}

RecordSchema& RecordSchema::defaulted_field(std::string_view name, Json schema, Json default_value,
                                            std::string_view description) {
  add_description(schema, description);
  // The default goes inside the field's own schema, after its description, and the name is never
  // added to "required".
  schema["default"] = std::move(default_value);
  schema_["properties"][std::string(name)] = std::move(schema);
  return *this;
}

Json RecordSchema::build() const { return schema_; }

Json RecordSchema::variant(std::string_view tag, std::string_view name,
                           std::string_view description) const {
  const std::string key(tag);
  // Works on a copy, so one const record can yield several variants with different tags and names.
  Json schema = schema_;
  schema["type"] = "object";
  schema["properties"][key] = Json{{"type", "string"}, {"const", name}};
  Json& required = schema["required"];
  // A record with no required field has no "required" yet; it is made an empty array first so the
  // tag can be inserted.
  if (required.is_null()) required = Json::array();
  // The tag goes first, giving for example `["status", "handle", ...]` for `variant("status",
  // "created")`.
  required.insert(required.begin(), key);
  add_description(schema, description);
  return schema;
}

Json tagged_schema(std::vector<Json> variants, std::string_view description) {
  Json schema{{"oneOf", Json(std::move(variants))}};
  add_description(schema, description);
  return schema;
}

// Each name becomes its own string constant carrying its own description; the enumeration's
// description sits on the outer "oneOf".
Json name_enumeration(std::initializer_list<NameValue> values, std::string_view description) {
  Json one_of = Json::array();
  for (const NameValue& value : values) {
    Json constant{{"type", "string"}, {"const", value.name}};
    add_description(constant, value.description);
    one_of.push_back(std::move(constant));
  }
  Json schema{{"oneOf", std::move(one_of)}};
  add_description(schema, description);
  return schema;
}

Json root_schema(std::string_view title, Json own, const SchemaGenerator& generator) {
  // A boolean schema such as `true` cannot hold "title" or "$defs", so only objects are accepted.
  if (!own.is_object()) panic("a root schema is an object");
  own["title"] = title;
  own["$schema"] = kSchemaDialect;
  // Copies the definitions, so the generator is left unchanged.
  if (!generator.definitions().empty()) own["$defs"] = generator.definitions();
  return own;
}

}  // namespace tolvarine
