/*
 * Turns a request body into a JSON object and hands out typed fields from it. Every getter looks
 * the key up through find, which treats null as absent. On a wrong type a getter calls wrong and
 * returns a neutral value, and wrong keeps only the first fault, which fault() later exposes.
 */
#include "http/fields.hpp"

#include <cstdint>

namespace relay::http {

Result<Fields> Fields::parse(const std::string& body) {
  // An empty body yields an empty object, so every getter reports its field absent instead of
  // failing.
  if (body.empty()) return Fields(nlohmann::json::object());
  // Parsing without exceptions returns a discarded value on malformed input, which is checked just
  // below.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return refuse(400, "请求内容不是有效的 JSON");
  if (!parsed.is_object()) return refuse(400, "请求内容应为 JSON 对象");
  return Fields(std::move(parsed));
}

const nlohmann::json* Fields::find(const char* key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Fields::wrong(const char* key, const char* type) {
  // Later faults are ignored, so {"a":1,"b":2} read as text reports only the first key read,
  // whichever the handler asks for first.
  if (!fault_) fault_ = ApiError{400, std::string("请求格式不正确：") + key + " 应为" + type};
}

std::string Fields::text(const char* key) { return optionalText(key).value_or(""); }

std::optional<std::string> Fields::optionalText(const char* key) {
  const auto* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    wrong(key, "文本");
    return std::nullopt;
  }
  return value->get<std::string>();
}

bool Fields::flag(const char* key) {
  const auto* value = find(key);
  if (!value) return false;
  if (!value->is_boolean()) {
    wrong(key, "true 或 false");
    return false;
  }
  return value->get<bool>();
}

std::int64_t Fields::integer(const char* key) {
  const auto* value = find(key);
  if (!value) return 0;
  if (value->is_number_unsigned()) {
    // Beyond any port or count the service takes; refused later as out of
    // range rather than wrapped around.
    const auto big = value->get<std::uint64_t>();
    // Example: 18446744073709551615 clamps to INT64_MAX, while 5 passes through unchanged.
    return big > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(big);
  }
  // Negative integers are taken here. A float such as 3.0, or a string such as "3", falls through
  // to a fault and gives 0.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  wrong(key, "整数");
  return 0;
}

}  // namespace relay::http
