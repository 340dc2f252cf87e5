// Building blocks of the tools' JSON Schemas (draft 2020-12).
//
// Schemas are plain Json values, so their members leave the system in byte
// order like every other value we build. Nested records are never inlined:
// a SchemaGenerator collects each one's definition once under its schema
// name, and every use of it is a {"$ref": "#/$defs/Name"}. A root schema is a
// record's own schema plus "title", "$schema" and, when anything was
// collected, "$defs".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"

namespace tolvarine {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

class SchemaGenerator;

// Builds the schema of one nested record, registering what it refers to.
using SchemaBuilder = Json (*)(SchemaGenerator&);

class SchemaGenerator {
 public:
  // A reference to the definition `name`, which `build` makes the first time
  // the name is asked for.
  Json reference(std::string_view name, SchemaBuilder build);

  // Every definition collected so far, keyed by schema name.
  const Json& definitions() const { return definitions_; }

 private:
  Json definitions_ = Json::object();
};

// Field forms.
Json text_schema();     // {"type": "string"}
Json u64_schema();      // {"type": "integer", "format": "uint64", "minimum": 0}
Json boolean_schema();  // {"type": "boolean"}
Json any_json_schema();  // true: no constraint
Json object_schema();   // {"type": "object", "additionalProperties": true}
Json list_schema(Json items);
// The form with "null" admitted: a reference becomes {"anyOf": [ref, null]},
// a single "type" becomes [type, "null"] with every other member kept.
Json nullable(Json schema);

// Whether a reader may leave a field out (optional or defaulted).
enum class Presence { required, optional };

// The object schema of a plain record, an action or a result variant, built
// field by field in declaration order.
class RecordSchema {
 public:
  // Argument records and actions refuse unknown members; nested result
  // records and result variants say nothing about them.
  static RecordSchema arguments();
  static RecordSchema results();

  // An empty description is never written.
  RecordSchema& field(std::string_view name, Json schema, Presence presence,
                      std::string_view description = {});
  // A field with a default is never required.
  RecordSchema& defaulted_field(std::string_view name, Json schema, Json default_value,
                                std::string_view description = {});

  // The plain record.
  Json build() const;
  // A tagged variant: the tag member {"type": "string", "const": name} joins
  // "properties" and the front of "required".
  Json variant(std::string_view tag, std::string_view name, std::string_view description = {}) const;

 private:
  explicit RecordSchema(bool closed);
  Json schema_;
};

// {"oneOf": variants}, with a description of the whole record when given.
Json tagged_schema(std::vector<Json> variants, std::string_view description = {});

struct NameValue {
  std::string_view name;
  std::string_view description;
};

// {"oneOf": [{"type": "string", "const": name, "description": text}, ...]},
// plus the enumeration's own description when given.
Json name_enumeration(std::initializer_list<NameValue> values, std::string_view description = {});

// The schema a tool definition receives: `own` with "title", "$schema" and
// the generator's definitions under "$defs" (left out when there are none).
Json root_schema(std::string_view title, Json own, const SchemaGenerator& generator);

}  // namespace tolvarine
