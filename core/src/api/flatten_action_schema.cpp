/*
 * Turns a oneOf of per-action object schemas into one object schema, in place. Each variant must
 * name its action in properties.action.const, and that name joins an enumeration. Every other
 * property is merged by name: the first variant holding a field supplies its schema, and each
 * variant holding it appends a line to its description saying whether it is required there. A
 * variant missing the expected parts panics.
 */
#include "api/flatten_action_schema.h"

#include <string>
#include <utility>

#include "api/panic.h"

namespace tolvarine {

namespace {

constexpr const char* kTag = "action";

// Only string entries can match, so a non-string entry in required never counts as listing a
// field.
bool lists_name(const Json& required, const std::string& name) {
  for (const Json& entry : required) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

}  // namespace

void flatten_action_schema(Json& schema) {
  auto found = schema.find("oneOf");
  if (found == schema.end()) panic("action schema has variants");
  Json variants = std::move(*found);
  schema.erase(found);
  if (!variants.is_array()) panic("action variants are an array");

  Json action_names = Json::array();
  Json merged = Json::object();
  for (const Json& variant : variants) {
    // find() on a value that is not an object gives end().
    auto properties = variant.find("properties");
    if (properties == variant.end() || !properties->is_object()) {
      panic("action variant has properties");
    }
    auto tag = properties->find(kTag);
    if (tag == properties->end()) panic("action variant has an action property");
    auto constant = tag->find("const");
    if (constant == tag->end() || !constant->is_string()) {
      panic("action variant has a string constant");
    }
    const std::string& action = constant->get_ref<const std::string&>();
    action_names.push_back(action);

    for (auto member = properties->begin(); member != properties->end(); ++member) {
      const std::string& field = member.key();
      if (field == kTag) continue;
      // Looked up only for fields other than the tag, so a variant whose sole property is action
      // may omit required.
      auto required = variant.find("required");
      if (required == variant.end() || !required->is_array()) {
        panic("action variant has required fields");
      }
      // Example: limit is required in list with no description, then optional in get with the
      // description Max items. Its merged description is Required for list., a line break, then
      // Optional for get. Max items.
      std::string line = lists_name(*required, field) ? "Required" : "Optional";
      line += " for " + action + ".";
      // `true` (any value) is the same constraint as the empty object.
      const Json field_schema = member.value().is_boolean() && member.value().get<bool>()
                                    ? Json::object()
                                    : member.value();
      // A false schema stays boolean and panics here.
      if (!field_schema.is_object()) panic("action field schema is an object");
      auto description = field_schema.find("description");
      if (description != field_schema.end()) {
        if (!description->is_string()) panic("field description is text");
        line += " " + description->get<std::string>();
      }

      auto existing = merged.find(field);
      if (existing == merged.end()) {
        // Only the first variant's schema is kept. Later variants' other keywords for the same
        // field are dropped, and only their description lines are added.
        Json copy = field_schema;
        copy["description"] = std::move(line);
        merged[field] = std::move(copy);
      } else {
        auto merged_description = existing->find("description");
        if (merged_description == existing->end() || !merged_description->is_string()) {
          panic("merged field has a description");
        }
        *merged_description = merged_description->get<std::string>() + "\n" + line;
      }
    }
  }

  merged[kTag] = Json{{"type", "string"}, {"enum", std::move(action_names)}};
  schema["properties"] = std::move(merged);
  schema["required"] = Json::array({kTag});
  schema["additionalProperties"] = false;
}

}  // namespace tolvarine
