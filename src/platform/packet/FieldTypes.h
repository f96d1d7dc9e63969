// Internal to the packet codec: the field-type names of the XML form, both ways.
#pragma once

#include <optional>
#include <string_view>

#include "platform/packet/Table.h"

namespace qor::packet::detail {

struct TypeName {
  std::string_view fieldtype;
  std::string_view subtype;  // empty: no SUBTYPE attribute
};

TypeName NameOf(FieldType type);
std::optional<FieldType> TypeOf(std::string_view fieldtype, std::string_view subtype);

}  // namespace qor::packet::detail
