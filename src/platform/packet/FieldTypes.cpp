#include "platform/packet/FieldTypes.h"

namespace qor::packet::detail {
namespace {

struct Entry {
  FieldType type;
  TypeName name;
};

constexpr Entry kTypes[] = {
    {FieldType::String, {"string", ""}},
    {FieldType::WideString, {"string.uni", ""}},
    {FieldType::SmallInt, {"i2", ""}},
    {FieldType::Integer, {"i4", ""}},
    {FieldType::LargeInt, {"i8", ""}},
    {FieldType::AutoInc, {"i4", "Autoinc"}},
    {FieldType::Boolean, {"boolean", ""}},
    {FieldType::Float, {"r8", ""}},
    {FieldType::Currency, {"r8", "Money"}},
    {FieldType::Bcd, {"fixed", ""}},
    {FieldType::FmtBcd, {"fixedFMT", ""}},
    {FieldType::Date, {"date", ""}},
    {FieldType::Time, {"time", ""}},
    {FieldType::DateTime, {"dateTime", ""}},
    {FieldType::SqlTimestamp, {"SQLdateTime", ""}},
    {FieldType::Memo, {"bin.hex", "Text"}},
    {FieldType::WideMemo, {"bin.hex", "WideText"}},
    {FieldType::Blob, {"bin.hex", "Binary"}},
};

}  // namespace

TypeName NameOf(FieldType type) {
  for (const auto& e : kTypes)
    if (e.type == type) return e.name;
  return {"string", ""};
}

std::optional<FieldType> TypeOf(std::string_view fieldtype, std::string_view subtype) {
  for (const auto& e : kTypes)
    if (e.name.fieldtype == fieldtype && e.name.subtype == subtype) return e.type;
  // A binary field with another or no subtype (Graphics, say) still holds bytes.
  if (fieldtype == "bin.hex") return FieldType::Blob;
  // Unknown subtypes of plain types change nothing we store (FixedChar on a string, say).
  for (const auto& e : kTypes)
    if (e.name.fieldtype == fieldtype && e.name.subtype.empty()) return e.type;
  return std::nullopt;
}

}  // namespace qor::packet::detail
