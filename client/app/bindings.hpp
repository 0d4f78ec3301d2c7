#pragma once
// The table of operations bound to the page: each registered once under its
// name with typed parameters. A call is a name and a JSON array of
// arguments; the arguments are checked against the parameters before the
// operation runs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_io.hpp"

namespace marlix {

class App;

enum class ParamType { Text, Boolean, Integer };

struct Param {
  std::string name;
  ParamType type;
};

struct CallResult {
  enum class Kind {
    Ok,        ///< text is the result's JSON ("null" for none)
    Failed,    ///< text is the operation's error, for the user as it stands
    Rejected,  ///< text is the table's reason; the operation did not run
  };
  Kind kind;
  std::string text;
};

struct Operation {
  std::string name;
  std::vector<Param> params;
  /// Runs the operation on arguments already checked against params.
  std::function<CallResult(App&, const Json& args)> invoke;
};

class Bindings {
 public:
  /// The one table of the process.
  static const Bindings& instance();

  const std::vector<Operation>& operations() const { return operations_; }
  const Operation* find(std::string_view name) const;

  /// Checks and runs one call; never throws.
  CallResult call(App& app, std::string_view name, const Json& args) const noexcept;

 private:
  Bindings();
  template <class R, class... A>
  void add(std::string name, std::array<std::string_view, sizeof...(A)> paramNames, R (App::*fn)(A...));

  std::vector<Operation> operations_;
};

/// Whether a JSON value can be decoded as a parameter of the type: a string
/// for text, true/false for boolean, an integral number within 64 bits for
/// integer.
bool argumentFits(ParamType type, const Json& value);

/// "Login(account text, password text, remember boolean)"
std::string signature(const Operation& op);

}  // namespace marlix
