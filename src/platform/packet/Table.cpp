/*
 * Holds rows of Values checked against a list of fields. The constructor rejects fields with no
 * name or with names that are the same apart from letter case. Set converts each value by its
 * field's type or refuses it. Each row has a RowState kept in a parallel vector, which Append and
 * Delete keep in step with the rows. Field lookups ignore letter case.
 */
#include "platform/packet/Table.h"

#include <cctype>

#include <fmt/format.h>

namespace qor::packet {
namespace {

// Compares byte by byte after tolower, so names of different lengths never match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Memo, wide memo and blob fields also take std::string values.
bool IsText(FieldType t) {
  return t == FieldType::String || t == FieldType::WideString || t == FieldType::Memo ||
         t == FieldType::WideMemo || t == FieldType::Blob;
}

bool IsInteger(FieldType t) {
  return t == FieldType::SmallInt || t == FieldType::Integer || t == FieldType::LargeInt ||
         t == FieldType::AutoInc;
}

bool IsMoment(FieldType t) {
  return t == FieldType::Date || t == FieldType::Time || t == FieldType::DateTime ||
         t == FieldType::SqlTimestamp;
}

}  // namespace

// Counts characters by their first bytes and skips continuation bytes. It cuts before the first
// byte of character maxChars+1, so no multi-byte character is split. For example, "héllo" with a
// limit of 2 gives "hé", which is 3 bytes: the cut falls at index 3, the second 'l'.
std::string_view CutToChars(std::string_view utf8, std::size_t maxChars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == maxChars) return utf8.substr(0, i);
    ++chars;
  }
  return utf8;
}

Table::Table(std::vector<FieldDef> fields) : fields_(std::move(fields)) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // Field numbers in messages are one-based.
    if (fields_[i].name.empty()) throw PacketError(fmt::format("field {} has no name", i + 1));
    // Each field is compared with every earlier one, so a later duplicate is the one named in the
    // error.
    for (std::size_t j = 0; j < i; ++j)
      if (EqualsNoCase(fields_[i].name, fields_[j].name))
        throw PacketError(fmt::format("field \"{}\" appears twice", fields_[i].name));
  }
}

std::optional<std::size_t> Table::FieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (EqualsNoCase(fields_[i].name, name)) return i;
  return std::nullopt;
}

std::size_t Table::Field(std::string_view name) const {
  if (auto i = FieldIndex(name)) return *i;
  throw PacketError(fmt::format("the table has no field \"{}\"", name));
}

std::size_t Table::Append(RowState state) {
  // Each new row holds one default Value per field.
  rows_.emplace_back(fields_.size());
  states_.push_back(state);
  return rows_.size() - 1;
}

// Rows after the deleted one move down one index, so any row numbers held for them go stale.
void Table::Delete(std::size_t row) {
  if (row >= rows_.size()) throw PacketError(fmt::format("row {} does not exist", row));
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row));
  states_.erase(states_.begin() + static_cast<std::ptrdiff_t>(row));
}

void Table::Set(std::size_t row, std::size_t field, Value value, bool cutText) {
  // A bad row or field index throws std::out_of_range from at(), not PacketError.
  const FieldDef& f = fields_.at(field);
  Value& cell = rows_.at(row).at(field);
  auto refuse = [&] {
    throw PacketError(fmt::format("field \"{}\" cannot hold that kind of value", f.name));
  };
  if (std::holds_alternative<std::monostate>(value)) {
    cell = std::monostate{};
  } else if (IsText(f.type)) {
    auto* s = std::get_if<std::string>(&value);
    if (!s) refuse();
    // Only String and WideString fields with a positive size are cut, and only when cutText is
    // set. The size counts characters, not bytes.
    if (cutText && (f.type == FieldType::String || f.type == FieldType::WideString) && f.size > 0)
      s->resize(CutToChars(*s, static_cast<std::size_t>(f.size)).size());
    cell = std::move(value);
  } else if (IsInteger(f.type)) {
    auto* i = std::get_if<std::int64_t>(&value);
    if (!i) refuse();
    // SmallInt takes -32768..32767, LargeInt takes any int64, and the other integer types take the
    // int32 range. For example, 40000 in a SmallInt field throws.
    const bool fits = f.type == FieldType::SmallInt ? *i >= INT16_MIN && *i <= INT16_MAX
                      : f.type == FieldType::LargeInt ? true
                                                      : *i >= INT32_MIN && *i <= INT32_MAX;
    if (!fits) throw PacketError(fmt::format("{} is out of range for field \"{}\"", *i, f.name));
    cell = *i;
  } else if (f.type == FieldType::Boolean) {
    if (!std::holds_alternative<bool>(value)) refuse();
    cell = value;
  } else if (f.type == FieldType::Float || f.type == FieldType::Currency) {
    // An integer is widened to double for Float and Currency fields.
    if (auto* i = std::get_if<std::int64_t>(&value)) cell = static_cast<double>(*i);
    else if (std::holds_alternative<double>(value)) cell = value;
    else refuse();
  } else if (f.type == FieldType::Bcd || f.type == FieldType::FmtBcd) {
    // An integer becomes a Decimal with 0 as its second member.
    if (auto* i = std::get_if<std::int64_t>(&value)) cell = Decimal{*i, 0};
    else if (std::holds_alternative<Decimal>(value)) cell = value;
    else refuse();
  } else if (IsMoment(f.type)) {
    auto* d = std::get_if<DateTime>(&value);
    if (!d) refuse();
    // A date field keeps no time and a time field no date, so what is stored is what is written.
    if (f.type == FieldType::Date) *d = DateTime{d->year, d->month, d->day};
    // A time keeps its clock parts on the fixed date 1899-12-30.
    if (f.type == FieldType::Time) *d = DateTime{1899, 12, 30, d->hour, d->minute, d->second, d->millisecond};
    cell = value;
  }
}

// Scans the rows in order and returns the first one whose cell compares equal with ==.
std::optional<std::size_t> Table::Locate(std::size_t field, const Value& value) const {
  for (std::size_t r = 0; r < rows_.size(); ++r)
    if (rows_[r].at(field) == value) return r;
  return std::nullopt;
}

}  // namespace qor::packet
