// The one reader behind every argument record.
//
// A record is declared as a list of ArgField: the member's JSON key and the
// record member it fills. The member's C++ type is the field's type:
//
//   std::string                    text, required (defaulted when default_text is set)
//   std::optional<std::string>     optional text
//   std::uint64_t                  unsigned 64-bit integer, required
//   std::optional<std::uint64_t>   optional unsigned 64-bit integer
//   std::optional<bool>            optional boolean
//   Json                           any JSON value, required (null is a value)
//   std::optional<Json>            optional JSON object
//   std::optional<StartAt>         optional start position
//
// Reading a plain record examines the members in byte order of their keys
// (the order Json objects keep): an unknown key is refused with the declared
// field list, a known one is read by its type, and the first refusal ends the
// reading. Only then are missing required fields looked for, in declared
// order. A tagged record first resolves its "action" member to a variant and
// then reads the other members as that variant's plain record, so a faulty
// action is reported before anything else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/arg_refusal.h"
#include "api/args.h"
#include "api/json.h"

namespace tolvarine {

// Reading one member's value into its field. Each returns the refusal text
// when the value does not fit. Optional fields take null as absent.
ArgRead<void> read_arg(std::string& out, const Json& value);
ArgRead<void> read_arg(std::optional<std::string>& out, const Json& value);
ArgRead<void> read_arg(std::uint64_t& out, const Json& value);
ArgRead<void> read_arg(std::optional<std::uint64_t>& out, const Json& value);
ArgRead<void> read_arg(std::optional<bool>& out, const Json& value);
ArgRead<void> read_arg(Json& out, const Json& value);
ArgRead<void> read_arg(std::optional<Json>& out, const Json& value);
ArgRead<void> read_arg(std::optional<StartAt>& out, const Json& value);

// The refusal for arguments that are not a JSON object at all.
std::string not_an_object(const Json& arguments);

template <class R>
using ArgTarget = std::variant<std::string R::*,
                               std::optional<std::string> R::*,
                               std::uint64_t R::*,
                               std::optional<std::uint64_t> R::*,
                               std::optional<bool> R::*,
                               Json R::*,
                               std::optional<Json> R::*,
                               std::optional<StartAt> R::*>;

template <class R>
struct ArgField {
  std::string_view name;
  ArgTarget<R> target;
  std::optional<std::string_view> default_text = std::nullopt;
};

template <class R>
std::vector<std::string_view> arg_field_names(std::span<const ArgField<R>> fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& field : fields) names.push_back(field.name);
  return names;
}

// Reads `object` into a record R. `tag_key`, when given, names a member that
// was already consumed as the tag and is passed over.
template <class R, std::size_t N>
ArgRead<R> read_arg_record(const Json& object, const ArgField<R> (&fields)[N],
                           std::optional<std::string_view> tag_key = std::nullopt) {
  if (!object.is_object()) return Unexpected(not_an_object(object));
  std::array<bool, N> given{};

  R record{};
  // Plain names rather than a structured binding: clang before 16 cannot
  // capture a binding in the lambda below.
  for (const auto& entry : object.get_ref<const Json::object_t&>()) {
    const std::string& key = entry.first;
    const Json& value = entry.second;
    if (tag_key.has_value() && key == *tag_key) continue;
    std::size_t index = 0;
    while (index < N && fields[index].name != key) ++index;
    if (index == N) {
      return Unexpected(unknown_field(key, arg_field_names<R>(fields)));
    }
    given[index] = true;
    auto read = std::visit(
        [&record, &value](auto member) { return read_arg(record.*member, value); },
        fields[index].target);
    if (!read) return Unexpected(std::move(read).error());
  }

  for (std::size_t index = 0; index < N; ++index) {
    if (given[index]) continue;
    const auto& field = fields[index];
    std::optional<std::string> missing;
    std::visit(
        [&](auto member) {
          using Member = std::remove_reference_t<decltype(record.*member)>;
          if constexpr (std::is_same_v<Member, std::string>) {
            if (field.default_text.has_value()) {
              record.*member = std::string(*field.default_text);
              return;
            }
          }
          if constexpr (std::is_same_v<Member, std::string> ||
                        std::is_same_v<Member, std::uint64_t> || std::is_same_v<Member, Json>) {
            missing = missing_field(field.name);
          }
        },
        field.target);
    if (missing.has_value()) return Unexpected(std::move(*missing));
  }
  return record;
}

// One variant of a tagged record: its action name and the reader of its
// fields, which yields the whole tagged record V.
template <class V>
struct ArgVariant {
  std::string_view action;
  ArgRead<V> (*read)(const Json& object);
};

inline constexpr std::string_view kArgTagKey = "action";

// The reader of variant Alt of V, declared by the field list `kFields`.
template <class V, class Alt, const auto& kFields>
ArgRead<V> read_arg_variant(const Json& object) {
  auto alternative = read_arg_record<Alt>(object, kFields, kArgTagKey);
  if (!alternative) return Unexpected(std::move(alternative).error());
  return V{std::move(*alternative)};
}

template <class V>
ArgRead<V> read_tagged_arg_record(const Json& object, std::span<const ArgVariant<V>> variants) {
  if (!object.is_object()) return Unexpected(not_an_object(object));
  const auto tag = object.find(kArgTagKey);
  if (tag == object.end()) return Unexpected(missing_field(kArgTagKey));
  if (!tag->is_string()) return Unexpected(invalid_type(*tag, "variant identifier"));
  const auto& action = tag->template get_ref<const std::string&>();
  for (const auto& variant : variants) {
    if (variant.action == action) return variant.read(object);
  }
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& variant : variants) names.push_back(variant.action);
  return Unexpected(unknown_variant(action, names));
}

}  // namespace tolvarine
