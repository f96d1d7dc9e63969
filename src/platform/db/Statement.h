// Prepared statements with typed parameters, and forward-only cursors over their results.
// Used by the thread that owns the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/Value.h"

namespace Firebird {
class IAttachment;
class ITransaction;
class IStatement;
class IResultSet;
}  // namespace Firebird

namespace qor::db {

class Transaction;

enum class ColumnType {
  SmallInt, Integer, BigInt,  // scale 0
  Numeric,                    // SMALLINT/INTEGER/BIGINT storage with scale > 0
  Float, Double,
  Date, Time, Timestamp,
  Char, VarChar,              // text in the column's character set; OCTETS columns are binary
  TextBlob, BinaryBlob,
  Boolean,
  Null,                       // an untyped parameter such as "? is null"
  Array,                      // not used by the suite; reading one raises
};

struct ColumnInfo {
  std::string name;      // the column's alias (its name when it has no alias)
  std::string field;     // the underlying field, empty for expressions
  std::string relation;  // the underlying table or view, empty for expressions
  ColumnType type = ColumnType::Integer;
  unsigned sqlType = 0;  // Firebird's SQL_* code, without the nullable bit
  int subType = 0;
  int scale = 0;         // digits after the point (0 for non-numerics)
  unsigned length = 0;   // storage length in bytes
  unsigned charLength = 0;  // characters, for CHAR/VARCHAR
  unsigned charset = 0;  // 0 NONE, 1 OCTETS, 53 WIN1252, ...
  bool nullable = true;
  bool IsBinary() const;  // OCTETS text or a binary blob: bytes, never transliterated
};

struct MessageLayout;  // buffer layout of an input or output message (Statement.cpp)

enum class StatementKind { Select, Insert, Update, Delete, Ddl, ExecProcedure, SelectForUpdate,
                           SetGenerator, SavePoint, StartTrans, Commit, Rollback, Other };

class Cursor;

class Statement {
 public:
  Statement();
  Statement(Transaction& tr, std::string_view sql);
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;

  StatementKind Kind() const { return kind_; }
  std::size_t ParamCount() const;
  const std::vector<ColumnInfo>& Params() const;
  const std::vector<ColumnInfo>& Columns() const;

  // Runs a statement that returns no cursor. For EXECUTE PROCEDURE and "... RETURNING" the
  // output row, if any, is returned (empty vector otherwise). Rows changed: AffectedRows().
  std::vector<Value> Execute(Transaction& tr, std::span<const Value> params = {});
  // Opens a cursor; the cursor borrows this statement and must be closed before it is reused.
  Cursor Open(Transaction& tr, std::span<const Value> params = {});
  std::uint64_t AffectedRows() const;

 private:
  friend class Cursor;
  struct Input;
  // Fills the input message from params, converting each to what the server expects.
  void Bind(Transaction& tr, std::span<const Value> params);

  Firebird::IStatement* handle_ = nullptr;
  StatementKind kind_ = StatementKind::Other;
  std::vector<ColumnInfo> params_;
  std::vector<ColumnInfo> columns_;
  std::shared_ptr<MessageLayout> out_;
  std::unique_ptr<Input> in_;
};

// One row of a result where it lies in memory (the cursor's current row, or a row fetched into a
// block by Cursor::FetchInto). Text comes as UTF-8, blobs are read in full when asked for, through
// the cursor's transaction. Valid while the cursor and the row's bytes are.
class RowView {
 public:
  bool IsNull(std::size_t i) const;
  std::int64_t GetInt64(std::size_t i) const;    // integers, and numerics rounded to whole
  double GetDouble(std::size_t i) const;         // any number
  bool GetBool(std::size_t i) const;
  Decimal GetDecimal(std::size_t i) const;       // integers and numerics
  Date GetDate(std::size_t i) const;
  Time GetTime(std::size_t i) const;
  Timestamp GetTimestamp(std::size_t i) const;
  // Text of any column: UTF-8 for text, the value's text form for the rest. CHAR keeps its
  // padding. Appends to out, so a caller can reuse one buffer for a whole fetch.
  void AppendString(std::size_t i, std::string& out) const;
  std::string GetString(std::size_t i) const;
  std::string GetBytes(std::size_t i) const;     // raw bytes of binary columns and blobs
  Value GetValue(std::size_t i) const;           // NULL as std::monostate

 private:
  friend class Cursor;
  RowView(const Cursor& cursor, const unsigned char* row) : cursor_(&cursor), row_(row) {}
  void Check(std::size_t i) const;

  const Cursor* cursor_;
  const unsigned char* row_;
};

// A forward-only result. Values read from the current row; text comes as UTF-8, blobs are read
// in full when asked for. A cursor must not outlive the transaction it was opened in.
class Cursor {
 public:
  Cursor();
  ~Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;

  bool Next();
  void Close();

  // Fetches up to `maxRows` further rows into `block`, RowBytes() apart, and returns how many
  // (0 at the end); Row() reads them. The cursor has no current row afterwards. Any thread may
  // fetch while another reads rows fetched earlier.
  std::size_t FetchInto(std::vector<unsigned char>& block, std::size_t maxRows);
  std::size_t RowBytes() const;
  RowView Row(const unsigned char* row) const { return RowView(*this, row); }

  std::size_t ColumnCount() const { return columns_->size(); }
  const std::vector<ColumnInfo>& Columns() const { return *columns_; }
  std::size_t IndexOf(std::string_view name) const;  // by alias, letter case ignored; throws

  bool IsNull(std::size_t i) const;
  std::int64_t GetInt64(std::size_t i) const;    // integers, and numerics rounded to whole
  double GetDouble(std::size_t i) const;         // any number
  bool GetBool(std::size_t i) const;
  Decimal GetDecimal(std::size_t i) const;       // integers and numerics
  Date GetDate(std::size_t i) const;
  Time GetTime(std::size_t i) const;
  Timestamp GetTimestamp(std::size_t i) const;
  // Text of any column: UTF-8 for text, the value's text form for the rest. CHAR keeps its
  // padding. Appends to out, so a caller can reuse one buffer for a whole fetch.
  void AppendString(std::size_t i, std::string& out) const;
  std::string GetString(std::size_t i) const;
  std::string GetBytes(std::size_t i) const;     // raw bytes of binary columns and blobs
  Value GetValue(std::size_t i) const;           // NULL as std::monostate

 private:
  friend class Statement;
  Cursor(Transaction& tr, Firebird::IResultSet* rs, std::shared_ptr<MessageLayout> layout,
         const std::vector<ColumnInfo>* columns, std::unique_ptr<Statement> owned);
  friend class Transaction;
  friend class RowView;
  RowView Current() const;  // throws when there is no current row

  Firebird::IAttachment* attachment_ = nullptr;
  Firebird::ITransaction* transaction_ = nullptr;
  Firebird::IResultSet* rs_ = nullptr;
  std::shared_ptr<MessageLayout> layout_;
  const std::vector<ColumnInfo>* columns_ = nullptr;
  std::unique_ptr<Statement> owned_;  // set when the cursor came from Transaction::Query
  std::vector<unsigned char> buffer_;
  bool has_row_ = false;
};

}  // namespace qor::db
