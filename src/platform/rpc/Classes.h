// Server classes: what a client can call by class and method name. Registrations are made before
// the server starts and only read afterwards, from any thread. An instance of a class lives in one
// session and is used by that session's calls only, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "platform/rpc/Values.h"

namespace qor::rpc {

class Session;

// One instance per session and class, created on the session's first call to the class and
// destroyed when the session ends.
class ServerObject {
 public:
  virtual ~ServerObject() = default;
  // The class that serves the registration (it may differ from the name a client asks for).
  virtual std::string_view ClassName() const = 0;
};

struct MethodInfo {
  std::string name;
  std::vector<ParamInfo> params;
  std::optional<ValueKind> result;  // none: the method returns nothing
};

// Arguments arrive converted to their declared kinds, one per declared parameter. The handler
// returns the var and out parameters in order, then the return value when there is one.
using MethodHandler = std::function<Results(ServerObject&, const boost::json::array& args)>;

struct Method {
  MethodInfo info;
  MethodHandler handler;
};

struct ClassDef {
  std::string name;       // what clients ask for
  std::string className;  // what serves it
  std::function<std::unique_ptr<ServerObject>(Session&)> create;
  std::vector<Method> methods;

  const Method* Find(std::string_view method) const;
};

class ClassRegistry {
 public:
  // Throws std::logic_error for a name registered twice.
  void Register(ClassDef def);
  const ClassDef* Find(std::string_view name) const;
  const std::vector<ClassDef>& Classes() const { return classes_; }

 private:
  std::vector<ClassDef> classes_;
};

}  // namespace qor::rpc
