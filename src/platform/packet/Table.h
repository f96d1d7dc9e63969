// An in-memory table with typed fields: what the client-dataset data packets carry, and what the
// status and log files hold. Plain data; one thread at a time (callers lock around shared tables).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qor::packet {

enum class FieldType {
  String,        // "string", WIDTH = size in characters
  WideString,    // "string.uni", WIDTH = size in bytes (2 per character)
  SmallInt,      // "i2"
  Integer,       // "i4"
  LargeInt,      // "i8"
  AutoInc,       // "i4" SUBTYPE="Autoinc"
  Boolean,       // "boolean"
  Float,         // "r8"
  Currency,      // "r8" SUBTYPE="Money"
  Bcd,           // "fixed", WIDTH = precision, DECIMALS = scale
  FmtBcd,        // "fixedFMT", WIDTH = precision, DECIMALS = scale
  Date,          // "date"
  Time,          // "time"
  DateTime,      // "dateTime"
  SqlTimestamp,  // "SQLdateTime"
  Memo,          // "bin.hex" SUBTYPE="Text"
  WideMemo,      // "bin.hex" SUBTYPE="WideText"
  Blob,          // "bin.hex" SUBTYPE="Binary"
};

struct FieldDef {
  std::string name;
  FieldType type = FieldType::String;
  int size = 0;       // characters of a string; precision of a BCD
  int decimals = 0;   // digits after the point of a BCD
  bool required = false;
  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

// Exact decimal: unscaled / 10^scale.
struct Decimal {
  std::int64_t unscaled = 0;
  int scale = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// A calendar moment to the millisecond. Date fields use the date part, Time fields the time part.
struct DateTime {
  int year = 1899;
  unsigned month = 12, day = 30;
  unsigned hour = 0, minute = 0, second = 0, millisecond = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// std::monostate is null; std::string holds UTF-8 text, or the bytes of a binary blob.
using Value = std::variant<std::monostate, bool, std::int64_t, double, Decimal, DateTime, std::string>;

// Row states of a delta.
enum class RowState : std::uint8_t { None = 0, Original = 1, Deleted = 2, Inserted = 4, Modified = 8 };

class Table {
 public:
  Table() = default;
  explicit Table(std::vector<FieldDef> fields);

  const std::vector<FieldDef>& Fields() const { return fields_; }
  // Index of a field by name, letter case ignored; nullopt when absent.
  std::optional<std::size_t> FieldIndex(std::string_view name) const;
  std::size_t Field(std::string_view name) const;  // throws PacketError when absent

  std::size_t RowCount() const { return rows_.size(); }
  // Appends a row of nulls and returns its index.
  std::size_t Append(RowState state = RowState::None);
  void Delete(std::size_t row);
  void Clear() { rows_.clear(); states_.clear(); }

  const Value& Get(std::size_t row, std::size_t field) const { return rows_.at(row).at(field); }
  // Stores a value, checked against the field's type; text longer than a string field's size is
  // cut to that many characters, as the client datasets do, unless `cutText` is false.
  void Set(std::size_t row, std::size_t field, Value value, bool cutText = true);
  RowState State(std::size_t row) const { return states_.at(row); }
  void SetState(std::size_t row, RowState state) { states_.at(row) = state; }

  // First row whose field equals value; nullopt when none.
  std::optional<std::size_t> Locate(std::size_t field, const Value& value) const;

 private:
  std::vector<FieldDef> fields_;
  std::vector<std::vector<Value>> rows_;
  std::vector<RowState> states_;
};

class PacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cuts UTF-8 text to at most maxChars characters, never inside a character.
std::string_view CutToChars(std::string_view utf8, std::size_t maxChars);

}  // namespace qor::packet
