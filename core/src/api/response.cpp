#include "api/response.h"

#include <charconv>
#include <type_traits>
#include <utility>

namespace tolvarine {
namespace {

OrderedJson id_value(const RequestId& id) {
  return std::visit([](const auto& v) { return OrderedJson(v); }, id);
}

// The compact text that goes into a text content. A value holding text that
// is not UTF-8 cannot be written strictly; its bytes are replaced by U+FFFD
// here so that building a result never fails. Where the same value also
// travels as structured content, the writer of the whole response still
// refuses it.
std::string content_text(const Json& value) {
  try {
    return compact(value);
  } catch (const Json::exception&) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// An id as the envelope writer writes it: integers in plain decimal, a
// string through the writer itself, for its escapes (and its refusal of text
// that is not UTF-8).
void append_id(std::string& out, const RequestId& id) {
  if (const auto* text = std::get_if<std::string>(&id)) {
    out.append(compact(OrderedJson(*text)));
    return;
  }
  char digits[24];
  const auto end = std::visit(
      [&](const auto& number) {
        if constexpr (std::is_same_v<std::decay_t<decltype(number)>, std::string>) {
          return digits;
        } else {
          return std::to_chars(digits, digits + sizeof digits, number).ptr;
        }
      },
      id);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

Json request_id_json(const RequestId& id) {
  return std::visit([](const auto& v) { return Json(v); }, id);
}

std::optional<RequestId> request_id_from_json(const Json& value) {
  if (value.is_number_unsigned()) return RequestId(value.get<std::uint64_t>());
  if (value.is_number_integer()) return RequestId(value.get<std::int64_t>());
  if (value.is_string()) return RequestId(value.get<std::string>());
  return std::nullopt;
}

Result<std::string> write_envelope(const OrderedJson& envelope) {
  try {
    return compact(envelope);
  } catch (const OrderedJson::exception& e) {
    return fail(internal_error(std::string("the response could not be written: ") + e.what()));
  }
}

Result<std::string> write_response(const RequestId& id, const ServerResult& result) {
  std::string result_text;
  try {
    result_text = compact(result);
  } catch (const OrderedJson::exception& e) {
    return fail(internal_error(std::string("the response could not be written: ") + e.what()));
  }
  return write_response_text(id, result_text);
}

Result<std::string> write_response_text(const RequestId& id, std::string_view result_text) {
  // Written around the result's own text rather than by copying the result
  // into a bigger object: compact text has no whitespace, so the bytes are
  // the same as those of the whole envelope written at once.
  try {
    std::string out;
    const auto* text_id = std::get_if<std::string>(&id);
    out.reserve(64 + (text_id ? text_id->size() : 0) + result_text.size());
    out.append(R"({"jsonrpc":"2.0","id":)");
    append_id(out, id);
    out.append(R"(,"result":)");
    out.append(result_text);
    out.push_back('}');
    return out;
  } catch (const OrderedJson::exception& e) {
    return fail(internal_error(std::string("the response could not be written: ") + e.what()));
  }
}

Result<std::string> write_error_response(const std::optional<RequestId>& id, std::int64_t code,
                                         std::string_view message,
                                         const std::optional<Json>& data) {
  OrderedJson error = OrderedJson::object();
  error["code"] = code;
  error["message"] = message;
  if (data) error["data"] = OrderedJson(*data);
  OrderedJson envelope = OrderedJson::object();
  envelope["jsonrpc"] = "2.0";
  envelope["id"] = id ? id_value(*id) : OrderedJson(nullptr);
  envelope["error"] = std::move(error);
  return write_envelope(envelope);
}

void drop_complete_result_type(ServerResult& result) {
  if (!result.is_object()) return;
  auto it = result.find(kResultTypeKey);
  if (it != result.end() && it->is_string() &&
      it->get_ref<const std::string&>() == kResultTypeComplete) {
    result.erase(it);
  }
}

ServerResult tool_result(const Json& value, bool is_error) {
  OrderedJson text_content = OrderedJson::object();
  text_content["type"] = "text";
  text_content["text"] = content_text(value);

  ServerResult result = OrderedJson::object();
  result[kResultTypeKey] = kResultTypeComplete;
  result["content"] = OrderedJson::array();
  result["content"].push_back(std::move(text_content));
  result["structuredContent"] = OrderedJson(value);
  result["isError"] = is_error;
  return result;
}

ServerResult inbox_resource_result(std::string_view uri, const Json& inbox_read,
                                   bool with_result_type) {
  OrderedJson content = OrderedJson::object();
  content["uri"] = uri;
  content["mimeType"] = "application/json";
  content["text"] = content_text(inbox_read);

  ServerResult result = OrderedJson::object();
  result[kResultTypeKey] = kResultTypeComplete;
  result["contents"] = OrderedJson::array();
  result["contents"].push_back(std::move(content));
  if (with_result_type) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
  return result;
}

}  // namespace tolvarine
