/*
 * Looks up server classes and their methods by name, using linear scans that return the first
 * match or nullptr. Registering a name that is already present throws instead of adding it.
 */
#include "platform/rpc/Classes.h"

#include <stdexcept>

namespace qor::rpc {

const Method* ClassDef::Find(std::string_view method) const {
  for (const auto& m : methods)
    if (m.info.name == method) return &m;
  return nullptr;
}

void ClassRegistry::Register(ClassDef def) {
  if (Find(def.name)) throw std::logic_error("server class registered twice: " + def.name);
  classes_.push_back(std::move(def));
}

const ClassDef* ClassRegistry::Find(std::string_view name) const {
  for (const auto& c : classes_)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace qor::rpc
