// Resolution of a delta: each inserted, deleted or updated row becomes one statement with quoted
// identifiers and bound values, run in one transaction.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/db/Connection.h"
#include "platform/db/Error.h"
#include "platform/packet/DataPacket.h"
#include "platform/provider/Counters.h"
#include "platform/provider/DataSetProvider.h"

namespace qor::provider {
namespace {

using packet::FieldType;
using packet::RowState;

constexpr const char* kNotFound = "Record not found or changed by another user";
constexpr const char* kTooMany = "More than one record matches the row";

struct TooMany {};

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string StoredName(std::string_view table) {
  if (table.size() >= 2 && table.front() == '"' && table.back() == '"')
    return std::string(table.substr(1, table.size() - 2));
  return Upper(table);
}

bool IsBlob(FieldType t) { return t == FieldType::Memo || t == FieldType::WideMemo || t == FieldType::Blob; }

db::Value ToDb(const packet::FieldDef& f, const packet::Value& v) {
  struct Visitor {
    const packet::FieldDef& f;
    db::Value operator()(std::monostate) const { return std::monostate{}; }
    db::Value operator()(bool b) const { return b; }
    db::Value operator()(std::int64_t i) const { return i; }
    db::Value operator()(double d) const { return d; }
    db::Value operator()(const packet::Decimal& d) const { return db::Decimal{d.unscaled, d.scale}; }
    db::Value operator()(const packet::DateTime& t) const {
      const db::Date date{t.year, t.month, t.day};
      const db::Time time{t.hour, t.minute, t.second, t.millisecond * 10};
      if (f.type == FieldType::Date) return date;
      if (f.type == FieldType::Time) return time;
      return db::Timestamp{date, time};
    }
    db::Value operator()(const std::string& s) const {
      if (f.type == FieldType::Blob) return db::Bytes{s};
      return s;
    }
  };
  return std::visit(Visitor{f}, v);
}

// The columns of a table as stored, by upper-cased name.
std::map<std::string, std::string> ColumnsOf(db::Transaction& tr, const std::string& table) {
  std::map<std::string, std::string> columns;
  const std::vector<db::Value> params = {table};
  auto c = tr.Query("select trim(RDB$FIELD_NAME) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = ?", params);
  while (c.Next()) {
    const std::string name = c.GetString(0);
    columns[Upper(name)] = name;
  }
  return columns;
}

// Builds and runs the statements of one delta, preparing each distinct statement once.
class Resolver {
 public:
  Resolver(db::Transaction& tr, const packet::Table& delta, const UpdatePlan& plan,
           const std::map<std::string, std::string>& columns)
      : tr_(tr), delta_(delta), plan_(plan) {
    for (const auto& f : delta.Fields()) names_.push_back(columns.at(Upper(f.name)));
    for (const auto& key : plan.keyFields) {
      const auto index = delta.FieldIndex(key);
      if (!index) throw std::runtime_error(fmt::format("Key field \"{}\" is not in the delta", key));
      keys_.push_back(*index);
    }
  }

  // One statement per set of non-null fields: a delta's inserts usually share one.
  std::uint64_t Insert(std::size_t row) {
    mask_.assign(names_.size(), '0');
    values_.clear();
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const packet::Value& v = delta_.Get(row, i);
      if (std::holds_alternative<std::monostate>(v)) continue;  // left to the column's default
      mask_[i] = '1';
      values_.push_back(ToDb(delta_.Fields()[i], v));
    }
    auto it = inserts_.find(mask_);
    if (it == inserts_.end()) {
      std::string cols, marks;
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (mask_[i] != '1') continue;
        cols += (cols.empty() ? "" : ", ") + db::QuoteIdentifier(names_[i]);
        marks += marks.empty() ? "?" : ", ?";
      }
      it = inserts_.emplace(mask_, tr_.Prepare(fmt::format("insert into {} ({}) values ({})", db::QuoteIdentifier(plan_.table), cols, marks)))
               .first;
    }
    it->second.Execute(tr_, values_);
    return 1;  // an insert that did not fail added its row; asking would cost a round trip
  }

  std::uint64_t Delete(std::size_t row) {
    std::vector<db::Value> values;
    const std::string where = Where(row, values);
    CheckSingleMatch(where, values);
    return Run(fmt::format("delete from {} where {}", db::QuoteIdentifier(plan_.table), where), values);
  }

  // Returns 1 without touching the database when nothing changed.
  std::uint64_t Update(std::size_t original, std::size_t modified) {
    std::string set;
    std::vector<db::Value> values;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const packet::Value& now = delta_.Get(modified, i);
      if (now == delta_.Get(original, i)) continue;
      set += (set.empty() ? "" : ", ") + db::QuoteIdentifier(names_[i]) + " = ?";
      values.push_back(ToDb(delta_.Fields()[i], now));
    }
    if (set.empty()) return 1;
    std::vector<db::Value> whereValues;
    const std::string where = Where(original, whereValues);
    CheckSingleMatch(where, whereValues);
    values.insert(values.end(), whereValues.begin(), whereValues.end());
    return Run(fmt::format("update {} set {} where {}", db::QuoteIdentifier(plan_.table), set, where), values);
  }

 private:
  // Key fields only, or every field that can be compared (blobs cannot).
  std::string Where(std::size_t row, std::vector<db::Value>& values) {
    std::string where;
    auto add = [&](std::size_t i) {
      const packet::Value& v = delta_.Get(row, i);
      where += (where.empty() ? "" : " and ") + db::QuoteIdentifier(names_[i]);
      if (std::holds_alternative<std::monostate>(v)) {
        where += " is null";
      } else {
        where += " = ?";
        values.push_back(ToDb(delta_.Fields()[i], v));
      }
    };
    if (plan_.whereMode == WhereMode::KeyOnly) {
      for (std::size_t i : keys_) add(i);
    } else {
      for (std::size_t i = 0; i < names_.size(); ++i)
        if (!IsBlob(delta_.Fields()[i].type)) add(i);
    }
    if (where.empty()) throw std::runtime_error("The delta has no field that can locate a row");
    return where;
  }

  // Rows located by all their columns may have twins (a table without a key): changing one must
  // not change the others. A key locates one row at most, so it needs no check.
  void CheckSingleMatch(const std::string& where, const std::vector<db::Value>& values) {
    if (plan_.whereMode == WhereMode::KeyOnly) return;
    const std::string sql = fmt::format("select count(*) from {} where {}", db::QuoteIdentifier(plan_.table), where);
    auto it = statements_.find(sql);
    if (it == statements_.end()) it = statements_.emplace(sql, tr_.Prepare(sql)).first;
    const std::vector<db::Value> row = it->second.Execute(tr_, values);
    if (!row.empty() && std::get<std::int64_t>(row[0]) > 1) throw TooMany();
  }

  std::uint64_t Run(const std::string& sql, const std::vector<db::Value>& values) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) it = statements_.emplace(sql, tr_.Prepare(sql)).first;
    it->second.Execute(tr_, values);
    return it->second.AffectedRows();
  }

  db::Transaction& tr_;
  const packet::Table& delta_;
  const UpdatePlan& plan_;
  std::vector<std::string> names_;  // the table's column for each delta field
  std::vector<std::size_t> keys_;
  std::map<std::string, db::Statement> statements_;  // by SQL text
  std::map<std::string, db::Statement> inserts_;     // by the mask of non-null fields
  std::string mask_;
  std::vector<db::Value> values_;
};

// Resolves the delta's rows in `tr`; commits or rolls back only a transaction of its own. `applied`
// receives the rows that changed a record.
ApplyResult Resolve(db::Transaction& tr, const packet::Table& delta, const UpdatePlan& plan, int maxErrors,
                    std::optional<db::Transaction>& own, std::uint64_t& applied) {
  const auto columns = ColumnsOf(tr, plan.table);
  if (columns.empty()) throw std::runtime_error(fmt::format("Cannot apply updates: table {} does not exist", plan.table));
  for (const auto& f : delta.Fields())
    if (!columns.count(Upper(f.name)))
      throw std::runtime_error(fmt::format("Cannot apply updates: \"{}\" is not a column of {}", f.name, plan.table));

  std::vector<packet::FieldDef> errorFields = delta.Fields();
  errorFields.push_back({"ERROR_CODE", FieldType::LargeInt});
  errorFields.push_back({"ERROR_MESSAGE", FieldType::String, 4000});
  packet::Table errors(errorFields);
  auto fail = [&](std::size_t row, std::int64_t code, const std::string& message) {
    const std::size_t e = errors.Append(delta.State(row));
    for (std::size_t i = 0; i < delta.Fields().size(); ++i) errors.Set(e, i, delta.Get(row, i));
    errors.Set(e, delta.Fields().size(), code);
    errors.Set(e, delta.Fields().size() + 1, message);
  };

  Resolver resolver(tr, delta, plan, columns);
  ApplyResult result;
  for (std::size_t row = 0; row < delta.RowCount(); ++row) {
    const RowState state = delta.State(row);
    std::size_t reported = row;
    try {
      std::uint64_t changed = 0;
      if (state == RowState::Inserted) {
        changed = resolver.Insert(row);
      } else if (state == RowState::Deleted) {
        changed = resolver.Delete(row);
      } else if (state == RowState::Original && row + 1 < delta.RowCount() &&
                 delta.State(row + 1) == RowState::Modified) {
        reported = ++row;  // the pair is consumed whatever the update does
        changed = resolver.Update(row - 1, row);
      } else {
        throw std::runtime_error("A modified row must follow its original row");
      }
      if (changed == 0) fail(reported, 0, kNotFound);
      else ++applied;
    } catch (const db::DbError& e) {
      fail(reported, e.GdsCode(), e.what());
    } catch (const TooMany&) {
      fail(reported, 0, kTooMany);
    }
    result.errorCount = static_cast<int>(errors.RowCount());
    if (maxErrors >= 0 && result.errorCount > maxErrors) break;
  }
  if (own) {
    if (maxErrors >= 0 && result.errorCount > maxErrors) own->Rollback();
    else own->Commit();
  }
  result.errorPacket = packet::WriteXml(errors, true);
  return result;
}

}  // namespace

ApplyResult DataSetProvider::ApplyUpdates(db::Connection& conn, std::string_view deltaXml, int maxErrors,
                                          db::Transaction* held) {
  const packet::Table delta = packet::ReadXml(deltaXml);
  UpdatePlan plan;
  plan.table = TableOfCommand(command_);
  if (OnUpdateData) OnUpdateData(*this, delta, plan);
  if (plan.table.empty())
    throw std::runtime_error(
        fmt::format("Cannot apply updates: no table to update is named in the command text of {}", name_));
  plan.table = StoredName(plan.table);

  std::optional<db::Transaction> own;
  if (!held) own.emplace(conn.StartTransaction());
  db::Transaction& tr = held ? *held : *own;
  // Inside the client's transaction the delta is undone alone, back to this savepoint.
  constexpr std::string_view kSavepoint = "QOR_APPLY_UPDATES";
  std::uint64_t applied = 0;
  // Counted once kept: rows rolled back with the rest of a delta were never written.
  auto kept = [&](const ApplyResult& result) {
    if (maxErrors < 0 || result.errorCount <= maxErrors)
      Counters().rowsApplied.fetch_add(applied, std::memory_order_relaxed);
  };
  if (!held) {
    ApplyResult result = Resolve(tr, delta, plan, maxErrors, own, applied);
    kept(result);
    return result;
  }
  tr.Execute("savepoint " + std::string(kSavepoint));
  try {
    ApplyResult result = Resolve(tr, delta, plan, maxErrors, own, applied);
    const bool undo = maxErrors >= 0 && result.errorCount > maxErrors;
    tr.Execute(std::string(undo ? "rollback to savepoint " : "release savepoint ") + std::string(kSavepoint));
    kept(result);
    return result;
  } catch (...) {
    try {
      tr.Execute("rollback to savepoint " + std::string(kSavepoint));
    } catch (const db::DbError&) {
      // The first error is the one the client must see; the held transaction is its to undo.
    }
    throw;
  }
}

}  // namespace qor::provider
