/*
 * Checks the schema-building helpers that turn field forms, records, tagged variants and name
 * enumerations into JSON Schema values. Each result is compared against its compact text, in which
 * object keys come out in byte order. A SchemaGenerator holds shared state: reference() records a
 * named definition the first time it is asked for and returns a "$ref" pointer, and root_schema
 * later copies the collected definitions into a titled root. The leaf and parent builders, with
 * the parent_builds counter, let the tests see how often a definition is actually built.
 */
#include "api/schema_generator.h"

#include <string>

#include <gtest/gtest.h>

#include "api/json.h"
#include "api/panic.h"

namespace tolvarine {
namespace {

// Builder for the "Leaf" definition; it ignores the generator because it nests nothing.
Json leaf(SchemaGenerator&) { return Json{{"type", "string"}}; }

// Counts calls to parent so a test can prove that a repeated reference does not rebuild; it is
// global, so each test using it resets it first.
int parent_builds = 0;
// Building Parent asks the same generator for Leaf, so one reference to Parent leaves both
// definitions behind.
Json parent(SchemaGenerator& generator) {
  ++parent_builds;
  return RecordSchema::results()
      .field("child", generator.reference("Leaf", leaf), Presence::required)
      .build();
}

// nullable widens a single "type" string into a two-element list, but a "$ref" has no type to
// widen, so it becomes an anyOf with a null schema instead; the unconstrained schema is the
// literal true.
TEST(SchemaForms, FieldFormsAndTheirNullableForms) {
  SchemaGenerator generator;
  struct Case {
    Json schema;
    const char* expected;
  };
  const Case cases[] = {
      {text_schema(), R"({"type":"string"})"},
      {u64_schema(), R"({"format":"uint64","minimum":0,"type":"integer"})"},
      {boolean_schema(), R"({"type":"boolean"})"},
      {any_json_schema(), "true"},
      {object_schema(), R"({"additionalProperties":true,"type":"object"})"},
      {list_schema(text_schema()), R"({"items":{"type":"string"},"type":"array"})"},
      {generator.reference("Leaf", leaf), R"({"$ref":"#/$defs/Leaf"})"},
      {nullable(text_schema()), R"({"type":["string","null"]})"},
      {nullable(u64_schema()), R"({"format":"uint64","minimum":0,"type":["integer","null"]})"},
      {nullable(boolean_schema()), R"({"type":["boolean","null"]})"},
      {nullable(object_schema()), R"({"additionalProperties":true,"type":["object","null"]})"},
      {nullable(generator.reference("Leaf", leaf)),
       R"({"anyOf":[{"$ref":"#/$defs/Leaf"},{"type":"null"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(c.schema), c.expected);
  // Neither the unconstrained schema nor a type list has one type to widen.
  EXPECT_THROW(nullable(any_json_schema()), Panic);
  EXPECT_THROW(nullable(nullable(text_schema())), Panic);
}

// Properties print in key order (alpha before zeta) while "required" keeps declaration order:
// zeta, mid, any. An any-JSON field with a description becomes just {"description": ...}, one
// without stays the bare true, and the empty description on mid is dropped.
TEST(SchemaForms, RecordsListFieldsAndRequiredInDeclarationOrder) {
  const Json arguments = RecordSchema::arguments()
                             .field("zeta", text_schema(), Presence::required, "Last key, first field.")
                             .field("alpha", nullable(text_schema()), Presence::optional)
                             .field("mid", u64_schema(), Presence::required, "")
                             .field("any", any_json_schema(), Presence::required, "Anything.")
                             .field("bare", any_json_schema(), Presence::optional)
                             .build();
  EXPECT_EQ(compact(arguments),
            R"({"additionalProperties":false,"properties":{)"
            R"("alpha":{"type":["string","null"]},"any":{"description":"Anything."},"bare":true,)"
            R"("mid":{"format":"uint64","minimum":0,"type":"integer"},)"
            R"("zeta":{"description":"Last key, first field.","type":"string"}},)"
            R"("required":["zeta","mid","any"],"type":"object"})");

  // Result records say nothing of unknown members; all-optional ones have no "required".
  const Json optional_only =
      RecordSchema::results().field("a", nullable(text_schema()), Presence::optional).build();
  EXPECT_EQ(compact(optional_only), R"({"properties":{"a":{"type":["string","null"]}},"type":"object"})");

  // A defaulted field carries its default and description but stays out of "required", and with no
  // required field the key is omitted altogether.
  const Json defaulted = RecordSchema::arguments()
                             .defaulted_field("stream", text_schema(), "agents", "Where.")
                             .build();
  EXPECT_EQ(compact(defaulted),
            R"({"additionalProperties":false,"properties":{"stream":)"
            R"({"default":"agents","description":"Where.","type":"string"}},"type":"object"})");
}

// The tag property is a string const listed first in "required", ahead of the required fields in
// their declared order; the optional field "a" is not listed.
TEST(SchemaForms, VariantsPutTheTagFirstInRequired) {
  const Json variant = RecordSchema::results()
                           .field("b", text_schema(), Presence::required)
                           .field("a", nullable(text_schema()), Presence::optional)
                           .variant("status", "done", "It is done.");
  EXPECT_EQ(compact(variant),
            R"({"description":"It is done.","properties":{"a":{"type":["string","null"]},)"
            R"("b":{"type":"string"},"status":{"const":"done","type":"string"}},)"
            R"("required":["status","b"],"type":"object"})");

  // Without fields or description: the tag alone.
  EXPECT_EQ(compact(RecordSchema::results().variant("status", "empty")),
            R"({"properties":{"status":{"const":"empty","type":"string"}},)"
            R"("required":["status"],"type":"object"})");

  // An arguments variant keeps additionalProperties false, and since x is optional only the tag is
  // required.
  const Json action = RecordSchema::arguments()
                          .field("x", nullable(text_schema()), Presence::optional)
                          .variant("action", "list");
  EXPECT_EQ(compact(action),
            R"({"additionalProperties":false,"properties":{"action":{"const":"list","type":"string"},)"
            R"("x":{"type":["string","null"]}},"required":["action"],"type":"object"})");

  // tagged_schema wraps the variants in oneOf in the order given, adding a description only when
  // one is passed.
  EXPECT_EQ(compact(tagged_schema({variant, action}, "Both.")),
            compact(Json{{"description", "Both."}, {"oneOf", {variant, action}}}));
  EXPECT_EQ(compact(tagged_schema({variant})), compact(Json{{"oneOf", {variant}}}));
}

// Entries keep the order given (b before a) rather than being sorted, each a string const with its
// own description.
TEST(SchemaForms, NameEnumerations) {
  EXPECT_EQ(compact(name_enumeration({{"b", "Second letter."}, {"a", "First letter."}}, "Letters.")),
            R"({"description":"Letters.","oneOf":[)"
            R"({"const":"b","description":"Second letter.","type":"string"},)"
            R"({"const":"a","description":"First letter.","type":"string"}]})");
  // An empty description is left out of the entry, and no top-level description is written.
  EXPECT_EQ(compact(name_enumeration({{"x", ""}})), R"({"oneOf":[{"const":"x","type":"string"}]})");
}

// Two references to the same name yield equal pointers while the builder runs once.
TEST(SchemaGenerator, DefinesEachNestedRecordOnceAndRootsCarryThem) {
  SchemaGenerator generator;
  parent_builds = 0;
  const Json first = generator.reference("Parent", parent);
  const Json again = generator.reference("Parent", parent);
  EXPECT_EQ(first, again);
  EXPECT_EQ(parent_builds, 1);
  // The nested record's own reference was collected too.
  EXPECT_EQ(compact(generator.definitions()),
            R"({"Leaf":{"type":"string"},"Parent":{"properties":{"child":{"$ref":"#/$defs/Leaf"}},)"
            R"("required":["child"],"type":"object"}})");

  // The root gets its title, its dialect and a $defs equal to the generator's definitions, while
  // the definitions themselves carry no title.
  const Json root = root_schema("Root", Json{{"oneOf", {first}}}, generator);
  EXPECT_EQ(root["title"], "Root");
  EXPECT_EQ(root["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(root["$defs"], generator.definitions());
  EXPECT_FALSE(root["$defs"]["Leaf"].contains("title"));

  // A fresh generator has collected no definitions, so the root has no "$defs" key at all.
  const Json bare = root_schema("Bare", text_schema(), SchemaGenerator{});
  EXPECT_EQ(compact(bare),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Bare","type":"string"})");
}

}  // namespace
}  // namespace tolvarine
