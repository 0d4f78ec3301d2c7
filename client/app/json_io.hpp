#pragma once
// Reading service replies into plain records, and writing records for the
// page.
//
// Reading follows one rule for every record: keys are matched by name, a
// missing key or a null leaves the field as it was, unknown keys are
// ignored, and a value of the wrong JSON type marks the whole read as failed
// (the other fields are still read). Texts and lists longer than the caps
// below count as wrongly typed: nothing the client keeps grows with what a
// broken or hostile service sends.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/result.hpp"

namespace marlix {

using Json = nlohmann::json;
/// Keeps keys in insertion order: records go to the page in their own order.
using OrderedJson = nlohmann::ordered_json;

/// The longest text read from a reply (an avatar picture as a data URL is
/// the longest legitimate one, well below it).
inline constexpr std::size_t kMaxReplyText = std::size_t{256} << 10;
/// The most entries of one list in a reply.
inline constexpr std::size_t kMaxReplyListItems = 5000;
/// The most JSON values (objects, lists, numbers, texts, …) one reply may
/// hold; values past it are not even kept while parsing.
inline constexpr std::size_t kMaxReplyValues = 250000;

class JsonIn {
 public:
  explicit JsonIn(const Json& object) : object_(object) {}

  void field(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string() && v->get_ref<const std::string&>().size() <= kMaxReplyText) {
        out = v->get<std::string>();
      } else {
        mismatch();
      }
    }
  }
  void field(const char* key, bool& out) {
    if (const Json* v = find(key)) v->is_boolean() ? void(out = v->get<bool>()) : mismatch();
  }
  void field(const char* key, std::int64_t& out) {
    if (const Json* v = find(key)) {
      if (v->is_number_integer() && !(v->is_number_unsigned() &&
                                      v->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
        out = v->get<std::int64_t>();
      } else {
        mismatch();
      }
    }
  }
  /// A nested record; T provides `void decode(JsonIn&, T&)` found by lookup.
  template <class T>
  void field(const char* key, std::optional<T>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_object()) return mismatch();
      T value{};
      JsonIn nested(*v);
      decode(nested, value);
      ok_ = ok_ && nested.ok();
      out = std::move(value);
    }
  }
  /// A list of records; an absent key leaves out untouched (callers that
  /// must tell "absent" from "empty" pass an optional).
  template <class T>
  void field(const char* key, std::vector<T>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_array() || v->size() > kMaxReplyListItems) return mismatch();
      out.clear();
      for (const Json& item : *v) {
        T value{};
        if (item.is_object()) {
          JsonIn nested(item);
          decode(nested, value);
          ok_ = ok_ && nested.ok();
        } else if (!item.is_null()) {
          mismatch();
        }
        out.push_back(std::move(value));
      }
    }
  }
  template <class T>
  void field(const char* key, std::optional<std::vector<T>>& out) {
    if (find(key)) {
      std::vector<T> items;
      field(key, items);
      out = std::move(items);
    }
  }

  bool ok() const { return ok_; }

 private:
  const Json* find(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch() { ok_ = false; }

  const Json& object_;
  bool ok_ = true;
};

inline constexpr std::string_view kBadReply = "服务端返回异常";

/// Parses JSON text, keeping at most kMaxReplyValues values; tooLarge tells
/// whether any were dropped.
inline Json parseBounded(std::string_view text, bool& tooLarge) {
  std::size_t values = 0;
  tooLarge = false;
  const Json::parser_callback_t keep = [&](int, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::key || event == Json::parse_event_t::object_end ||
        event == Json::parse_event_t::array_end) {
      return !tooLarge;
    }
    if (++values > kMaxReplyValues) tooLarge = true;
    return !tooLarge;
  };
  return Json::parse(text, keep, /*allow_exceptions=*/false);
}

/// Parses a reply body into a record T; any syntax error, a top-level value
/// that is not an object (null reads as an empty record), a reply over the
/// caps or a wrongly typed field gives "服务端返回异常".
template <class T>
Result<T> decodeReply(std::string_view body) {
  bool tooLarge = false;
  const Json j = parseBounded(body, tooLarge);
  T record{};
  if (tooLarge) return fail(std::string(kBadReply));
  if (j.is_null()) return record;
  if (j.is_discarded() || !j.is_object()) return fail(std::string(kBadReply));
  JsonIn in(j);
  decode(in, record);
  if (!in.ok()) return fail(std::string(kBadReply));
  return record;
}

/// Serialises without ever throwing: invalid UTF-8 becomes U+FFFD.
inline std::string dumpJSON(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
inline std::string dumpJSON(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace marlix
