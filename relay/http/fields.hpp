#pragma once
// Reading a JSON request body. The getters return a neutral value on a
// wrong type and remember the first fault, so a handler reads every field
// and then checks fault() once.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace relay::http {

class Fields {
 public:
  /// The body as a JSON object (an empty body counts as {}).
  static Result<Fields> parse(const std::string& body);

  /// A text field; empty when absent or null.
  std::string text(const char* key);
  /// A text field that may be absent (null counts as absent).
  std::optional<std::string> optionalText(const char* key);
  /// A boolean field; false when absent or null.
  bool flag(const char* key);
  /// An integer field; 0 when absent or null.
  std::int64_t integer(const char* key);

  /// The first wrongly typed field, as a refusal.
  std::optional<ApiError> fault() const { return fault_; }

 private:
  explicit Fields(nlohmann::json object) : object_(std::move(object)) {}
  const nlohmann::json* find(const char* key) const;
  void wrong(const char* key, const char* type);

  nlohmann::json object_;
  std::optional<ApiError> fault_;
};

}  // namespace relay::http
