/*
 * Builds the table of operations the page can call and runs calls against it. The constructor
 * registers each App member function through add, which records the parameter names, takes each
 * parameter's type from the function's own argument types through ArgTraits, and stores a wrapper
 * that decodes the JSON arguments and encodes the return value. call looks an operation up by
 * name, checks the argument array's length and each argument with argumentFits, and only then runs
 * the wrapper. The table is built on the first instance call and only read afterwards.
 */
#include "app/bindings.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "app/app.hpp"

namespace marlix {
namespace {

// Maps a C++ parameter type to its ParamType and its JSON decoder; binding an operation whose
// parameter has any other type fails to compile, since the primary template has no definition.
template <class T>
struct ArgTraits;
template <>
struct ArgTraits<std::string> {
  static constexpr ParamType type = ParamType::Text;
  static std::string get(const Json& j) { return j.get<std::string>(); }
};
template <>
struct ArgTraits<bool> {
  static constexpr ParamType type = ParamType::Boolean;
  static bool get(const Json& j) { return j.get<bool>(); }
};
template <>
struct ArgTraits<std::int64_t> {
  static constexpr ParamType type = ParamType::Integer;
  static std::int64_t get(const Json& j) { return j.get<std::int64_t>(); }
};

}  // namespace

// call runs this on every argument before invoke, so the get calls in the wrapper only see values
// of the matching JSON type.
bool argumentFits(ParamType type, const Json& value) {
  switch (type) {
    case ParamType::Text:
      return value.is_string();
    case ParamType::Boolean:
      return value.is_boolean();
    // Example: 9223372036854775808 is held by the JSON library as unsigned and exceeds the int64
    // maximum, so it is refused; -5 is held as signed and passes.
    case ParamType::Integer:
      // Integral numbers only (no 1.0, no 1e3) within 64-bit signed range.
      return value.is_number_integer() &&
             !(value.is_number_unsigned() &&
               value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  }
  // Reached only for a ParamType value outside its three enumerators.
  return false;
}

namespace {

// English names, used by signature.
std::string_view typeName(ParamType type) {
  switch (type) {
    case ParamType::Text: return "text";
    case ParamType::Boolean: return "boolean";
    case ParamType::Integer: return "integer";
  }
  return "?";
}

// The names shown to the user in rejection texts.
std::string_view typeNameZh(ParamType type) {
  switch (type) {
    case ParamType::Text: return "文本";
    case ParamType::Boolean: return "布尔值";
    case ParamType::Integer: return "整数";
  }
  return "?";
}

// Anything that is neither a vector nor an optional goes through OrderedJson's own conversion; the
// vector and optional overloads are more specialised, so they win for those types.
template <class T>
OrderedJson toJSON(const T& value) {
  return OrderedJson(value);
}
template <class T>
OrderedJson toJSON(const std::vector<T>& items) {
  OrderedJson array = OrderedJson::array();
  // Each item goes through toJSON again, so nested vectors and optionals are converted the same
  // way.
  for (const T& item : items) array.push_back(toJSON(item));
  return array;
}
/// An absent list reaches the page as null.
template <class T>
OrderedJson toJSON(const std::optional<T>& value) {
  return value ? toJSON(*value) : OrderedJson(nullptr);
}

template <class T>
CallResult okResult(const T& value) {
  return {CallResult::Kind::Ok, dumpJSON(toJSON(value))};
}

// A Status carries no value, so success is sent as the JSON text "null".
CallResult encode(const Status& status) {
  if (!status) return {CallResult::Kind::Failed, status.error()};
  return {CallResult::Kind::Ok, "null"};
}

// An error goes to the page as Failed with its message unchanged; a value goes through toJSON and
// is dumped as JSON.
template <class T>
CallResult encode(const Result<T>& result) {
  if (!result) return {CallResult::Kind::Failed, result.error()};
  return okResult(*result);
}

// Plain return types, such as BootView or PingRelay's int64, cannot fail, so they always give Ok.
template <class T>
CallResult encode(const T& value) {
  return okResult(value);
}

}  // namespace

// A duplicate name throws std::logic_error; since this runs in the constructor of the static
// table, the exception leaves the first instance call.
template <class R, class... A>
void Bindings::add(std::string name, std::array<std::string_view, sizeof...(A)> paramNames,
                   R (App::*fn)(A...)) {
  for (const Operation& op : operations_) {
    if (op.name == name) throw std::logic_error("operation bound twice: " + name);
  }
  Operation op;
  op.name = std::move(name);
  // std::decay_t strips const and references, so a parameter declared as const std::string& still
  // finds ArgTraits<std::string>.
  constexpr std::array<ParamType, sizeof...(A)> types{ArgTraits<std::decay_t<A>>::type...};
  for (std::size_t i = 0; i < sizeof...(A); ++i) op.params.push_back({std::string(paramNames[i]), types[i]});
  // The wrapper captures only the member pointer. The I-th JSON element feeds the I-th parameter:
  // Login gets args[0] as account, args[1] as password and args[2] as remember. The encode
  // overload is chosen by the operation's return type.
  op.invoke = [fn](App& app, const Json& args) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return encode((app.*fn)(ArgTraits<std::decay_t<A>>::get(args[I])...));
    }(std::index_sequence_for<A...>{});
  };
  operations_.push_back(std::move(op));
}

Bindings::Bindings() {
  // Each list gives the parameter names in the function's order; they appear in rejection texts
  // and in signature.
  add("AddBlacklist", {"target", "scope", "roomId"}, &App::AddBlacklist);
  add("AvatarURL", {"path"}, &App::AvatarURL);
  add("BanInRoom", {"roomId", "target"}, &App::BanInRoom);
  add("Blacklist", {}, &App::Blacklist);
  add("Bootstrap", {}, &App::Bootstrap);
  add("CreateRoom", {"name", "kind", "private", "gamePort", "joinPort"}, &App::CreateRoom);
  add("GetProfile", {}, &App::GetProfile);
  add("HideToTray", {}, &App::HideToTray);
  add("JoinRoom", {"roomId"}, &App::JoinRoom);
  add("KickMember", {"roomId", "target"}, &App::KickMember);
  add("LeaveRoom", {}, &App::LeaveRoom);
  add("ListRooms", {}, &App::ListRooms);
  add("LocalGamePorts", {}, &App::LocalGamePorts);
  add("Login", {"account", "password", "remember"}, &App::Login);
  add("Logout", {}, &App::Logout);
  add("PingRelay", {}, &App::PingRelay);
  add("QuitApp", {}, &App::QuitApp);
  add("Register", {"username", "email", "password", "code"}, &App::Register);
  add("RemoveBlacklist", {"target", "scope", "roomId"}, &App::RemoveBlacklist);
  add("RoomBanList", {"roomId"}, &App::RoomBanList);
  add("RoomState", {}, &App::RoomState);
  add("SaveName", {"name"}, &App::SaveName);
  add("SaveProfile", {"name", "avatar"}, &App::SaveProfile);
  add("SendEmailCode", {"email"}, &App::SendEmailCode);
  add("SetBio", {"bio"}, &App::SetBio);
  add("SetNickname", {"nickname"}, &App::SetNickname);
  add("SetRelay", {"relay"}, &App::SetRelay);
  add("ShowFromTray", {}, &App::ShowFromTray);
  add("UnbanInRoom", {"roomId", "target"}, &App::UnbanInRoom);
  add("UserProfile", {"user"}, &App::UserProfile);
}

const Bindings& Bindings::instance() {
  // A function-local static: the language makes its first construction thread-safe, and later
  // calls return the same table.
  static const Bindings table;
  return table;
}

const Operation* Bindings::find(std::string_view name) const {
  // Linear search over the operations in registration order.
  for (const Operation& op : operations_) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

// Checks run in order: name, array shape, count, then each argument's type. The first failing
// check returns Rejected, and the operation does not run.
CallResult Bindings::call(App& app, std::string_view name, const Json& args) const noexcept {
  try {
    const Operation* op = find(name);
    if (!op) return {CallResult::Kind::Rejected, "未知的操作：" + std::string(name)};
    if (!args.is_array()) return {CallResult::Kind::Rejected, "参数必须是一个数组"};
    if (args.size() != op->params.size()) {
      return {CallResult::Kind::Rejected, op->name + " 需要 " + std::to_string(op->params.size()) +
                                              " 个参数，收到 " + std::to_string(args.size()) + " 个"};
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Param& param = op->params[i];
      // Example: Login with ["me", "pw", "yes"] passes the count check (3 of 3) and is rejected at
      // i = 2, which reports the 3rd parameter, remember, as needing a boolean.
      if (!argumentFits(param.type, args[i])) {
        return {CallResult::Kind::Rejected, op->name + " 的第 " + std::to_string(i + 1) + " 个参数（" +
                                                param.name + "）应为" + std::string(typeNameZh(param.type))};
      }
    }
    return op->invoke(app, args);
  } catch (const std::exception& e) {
    return {CallResult::Kind::Failed, std::string("内部错误：") + e.what()};
  } catch (...) {
    return {CallResult::Kind::Failed, "内部错误"};
  }
}

std::string signature(const Operation& op) {
  // Example: an operation with no parameters gives "Bootstrap()".
  std::string text = op.name + "(";
  for (std::size_t i = 0; i < op.params.size(); ++i) {
    if (i) text += ", ";
    text += op.params[i].name;
    text += ' ';
    text += typeName(op.params[i].type);
  }
  return text + ")";
}

}  // namespace marlix
