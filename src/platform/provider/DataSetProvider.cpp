#include "platform/provider/DataSetProvider.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/db/Connection.h"
#include "platform/db/Error.h"
#include "platform/packet/DataPacket.h"
#include "platform/provider/Counters.h"

namespace qor::provider {
namespace {

using packet::FieldType;

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// The digits a scaled integer of that storage size holds.
int PrecisionOf(const db::ColumnInfo& c) { return c.length == 2 ? 4 : c.length == 4 ? 9 : 18; }

packet::FieldDef FieldOf(const db::ColumnInfo& c, std::string name) {
  packet::FieldDef f;
  f.name = std::move(name);
  f.required = !c.nullable;
  switch (c.type) {
    case db::ColumnType::SmallInt: f.type = FieldType::SmallInt; break;
    case db::ColumnType::Integer: f.type = FieldType::Integer; break;
    case db::ColumnType::BigInt: f.type = FieldType::LargeInt; break;
    case db::ColumnType::Numeric:
      f.type = FieldType::Bcd;
      f.size = PrecisionOf(c);
      f.decimals = c.scale;
      break;
    case db::ColumnType::Float:
    case db::ColumnType::Double: f.type = FieldType::Float; break;
    case db::ColumnType::Date: f.type = FieldType::Date; break;
    case db::ColumnType::Time: f.type = FieldType::Time; break;
    case db::ColumnType::Timestamp: f.type = FieldType::SqlTimestamp; break;
    case db::ColumnType::Char:
    case db::ColumnType::VarChar:
      if (c.IsBinary()) {
        f.type = FieldType::Blob;
      } else {
        f.type = FieldType::String;
        f.size = static_cast<int>(std::max(1u, c.charLength));
      }
      break;
    case db::ColumnType::TextBlob: f.type = FieldType::Memo; break;
    case db::ColumnType::BinaryBlob: f.type = FieldType::Blob; break;
    case db::ColumnType::Boolean: f.type = FieldType::Boolean; break;
    case db::ColumnType::Null:
    case db::ColumnType::Array:
      f.type = FieldType::String;
      f.size = 1;
      break;
  }
  return f;
}

}  // namespace

std::vector<packet::FieldDef> FieldsOf(const std::vector<db::ColumnInfo>& columns) {
  std::vector<packet::FieldDef> fields;
  std::set<std::string> taken;
  for (const auto& c : columns) {
    std::string name = c.name.empty() ? "COLUMN" : c.name;
    for (int n = 1; taken.count(Upper(name)); ++n) name = fmt::format("{}_{}", c.name, n);
    taken.insert(Upper(name));
    fields.push_back(FieldOf(c, name));
  }
  return fields;
}

std::string TableOfCommand(std::string_view commandText) {
  std::string s = Upper(commandText);
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  const auto at = s.find(" FROM ");
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(commandText).substr(at + 6);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  const auto end = std::find_if(rest.begin(), rest.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == ')' || c == ',';
  });
  return std::string(rest.substr(0, static_cast<std::size_t>(end - rest.begin())));
}

ProviderCounters& Counters() {
  static ProviderCounters counters;
  return counters;
}

DataSetProvider::DataSetProvider(std::string name, std::string commandText, int maxBlobSize)
    : name_(std::move(name)), command_(std::move(commandText)), max_blob_(maxBlobSize) {}

std::string DataSetProvider::GetRecords(db::Connection& conn, int count, std::string_view commandText,
                                        std::span<const db::Value> params, packet::PacketForm form,
                                        db::Transaction* held) {
  if (!commandText.empty()) command_ = std::string(commandText);
  if (command_.empty()) throw std::runtime_error(fmt::format("The provider {} has no command text", name_));
  std::optional<db::Transaction> own;
  if (!held) own.emplace(conn.StartTransaction());
  db::Transaction& tr = held ? *held : *own;
  db::Statement statement = tr.Prepare(command_);
  db::Cursor cursor = statement.Open(tr, params);
  const std::vector<packet::FieldDef> fields = FieldsOf(cursor.Columns());
  const std::vector<db::ColumnInfo>& columns = cursor.Columns();
  const bool blobs = max_blob_ == -1;
  std::string out;
  packet::PacketWriter writer(out, fields, form);
  std::string text;
  int rows = 0;
  for (; (count < 0 || rows < count) && cursor.Next(); ++rows) {
    writer.BeginRow();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (cursor.IsNull(i)) continue;
      switch (columns[i].type) {
        case db::ColumnType::SmallInt:
        case db::ColumnType::Integer:
        case db::ColumnType::BigInt: writer.AddInteger(i, cursor.GetInt64(i)); break;
        case db::ColumnType::Numeric: {
          const db::Decimal d = cursor.GetDecimal(i);
          writer.Add(i, packet::Decimal{d.unscaled, d.scale});
          break;
        }
        case db::ColumnType::Float:
        case db::ColumnType::Double: writer.Add(i, cursor.GetDouble(i)); break;
        case db::ColumnType::Date: {
          const db::Date d = cursor.GetDate(i);
          writer.Add(i, packet::DateTime{d.year, d.month, d.day});
          break;
        }
        case db::ColumnType::Time: {
          const db::Time t = cursor.GetTime(i);
          writer.Add(i, packet::DateTime{1899, 12, 30, t.hour, t.minute, t.second, t.fraction / 10});
          break;
        }
        case db::ColumnType::Timestamp: {
          const db::Timestamp ts = cursor.GetTimestamp(i);
          writer.Add(i, packet::DateTime{ts.date.year, ts.date.month, ts.date.day, ts.time.hour, ts.time.minute,
                                         ts.time.second, ts.time.fraction / 10});
          break;
        }
        case db::ColumnType::Boolean: writer.Add(i, cursor.GetBool(i)); break;
        case db::ColumnType::Char:
        case db::ColumnType::VarChar:
          if (columns[i].IsBinary()) {
            writer.AddBytes(i, cursor.GetBytes(i));
          } else {
            text.clear();
            cursor.AppendString(i, text);
            writer.AddText(i, text);
          }
          break;
        case db::ColumnType::TextBlob:
          if (blobs) writer.AddBytes(i, cursor.GetString(i));
          break;
        case db::ColumnType::BinaryBlob:
          if (blobs) writer.AddBytes(i, cursor.GetBytes(i));
          break;
        case db::ColumnType::Null:
        case db::ColumnType::Array: break;
      }
    }
    writer.EndRow();
  }
  writer.Finish();
  cursor.Close();
  if (own) own->Commit();
  Counters().rowsFetched.fetch_add(static_cast<std::uint64_t>(rows), std::memory_order_relaxed);
  return out;
}

}  // namespace qor::provider
