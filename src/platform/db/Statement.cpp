/*
 * Prepares SQL on a transaction, binds parameter values into an input message, and runs the
 * statement or opens a Cursor over its rows. Construction describes the parameters and columns
 * once. Each Bind picks a transfer type for every value, rebuilds the input format only when those
 * types change, and then fills the buffer that execute or openCursor receives. A Cursor fetches
 * rows into its own buffer, and RowView reads fields from it through the detail readers, using the
 * cursor's attachment and transaction for blob ids. A Cursor points at its Statement's columns_,
 * so that Statement must stay alive and in place while the cursor is used.
 */
#include "platform/db/Statement.h"

#include <cctype>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/db/Charset.h"
#include "platform/db/Connection.h"
#include "platform/db/FbApi.h"
#include "platform/db/Message.h"

namespace qor::db {

using detail::ThreadStatus;

namespace {

// Firebird charset ids used to choose a text parameter's transfer charset; OCTETS text is passed
// as raw bytes.
constexpr unsigned kCharsetOctets = 1;
constexpr unsigned kCharsetUtf8 = 4;
constexpr unsigned kCharsetWin1252 = 53;
// Largest VARCHAR payload a text parameter may use; a parameter declared as a blob keeps its
// declared format and is not limited by this.
constexpr std::size_t kMaxVarchar = 32765;

// How one parameter travels in the input message. The server converts from this to the
// parameter's declared type, with the same rules as an SQL cast.
struct Target {
  unsigned sqlType = 0;
  unsigned length = 0;
  int scale = 0;  // digits after the point
  int subType = 0;
  unsigned charset = 0;
  // Compared as a whole in Bind to decide whether the last sent message format can be reused.
  friend bool operator==(const Target&, const Target&) = default;
};

// Text lengths are rounded up so that calls with similar values reuse one message format.
unsigned TextCapacity(std::size_t n, std::size_t index) {
  // Checked before rounding, so the error names the real length and the one-based parameter
  // number.
  if (n > kMaxVarchar)
    throw DbError(fmt::format("text parameter {} is {} bytes long; the limit is {} unless the "
                              "parameter is a blob", index + 1, n, kMaxVarchar));
  // Doubling from 32 gives 32, 64, 128 and so on: 0 bytes gets 32, 40 gets 64, and 20000 reaches
  // 32768, which is capped at 32765.
  std::size_t cap = 32;
  while (cap < n) cap *= 2;
  return static_cast<unsigned>(std::min(cap, kMaxVarchar));
}

// Maps the statement type the server reports to StatementKind; any code not listed becomes Other.
StatementKind KindOf(unsigned type) {
  switch (type) {
    case isc_info_sql_stmt_select: return StatementKind::Select;
    case isc_info_sql_stmt_insert: return StatementKind::Insert;
    case isc_info_sql_stmt_update: return StatementKind::Update;
    case isc_info_sql_stmt_delete: return StatementKind::Delete;
    case isc_info_sql_stmt_ddl: return StatementKind::Ddl;
    case isc_info_sql_stmt_exec_procedure: return StatementKind::ExecProcedure;
    case isc_info_sql_stmt_select_for_upd: return StatementKind::SelectForUpdate;
    case isc_info_sql_stmt_set_generator: return StatementKind::SetGenerator;
    case isc_info_sql_stmt_savepoint: return StatementKind::SavePoint;
    case isc_info_sql_stmt_start_trans: return StatementKind::StartTrans;
    case isc_info_sql_stmt_commit: return StatementKind::Commit;
    case isc_info_sql_stmt_rollback: return StatementKind::Rollback;
    default: return StatementKind::Other;
  }
}

// Writes the bytes of v at p without requiring p to be aligned for T.
template <typename T>
void Store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

// Binary means a non-text blob, or CHAR/VARCHAR in OCTETS; text blobs and every other charset
// count as text.
bool ColumnInfo::IsBinary() const {
  return type == ColumnType::BinaryBlob ||
         ((type == ColumnType::Char || type == ColumnType::VarChar) && charset == kCharsetOctets);
}

struct Statement::Input {
  std::shared_ptr<MessageLayout> declared;  // the parameters as the server described them
  std::shared_ptr<MessageLayout> sent;      // the format of the last message sent
  // The targets that sent was built from; Bind compares them with scratch to skip rebuilding the
  // format.
  std::vector<Target> targets;
  std::vector<Target> scratch;              // this call's targets, reused between calls
  std::vector<std::string> texts;           // converted text of each parameter, reused
  // The input message bytes, sized to sent->length and passed to execute or openCursor.
  std::vector<unsigned char> buffer;
};

Statement::Statement() = default;

// Both layouts are built here, so params_ and columns_ are complete once construction succeeds.
Statement::Statement(Transaction& tr, std::string_view sql) : in_(std::make_unique<Input>()) {
  Connection& conn = tr.Owner();
  if (!conn.IsOpen()) throw DbError("connection is not open");
  const bool win1252 = conn.TextIsWin1252();
  // The SQL text travels in the attachment's charset, so UTF-8 input is converted when that
  // charset is WIN1252.
  const std::string text = win1252 ? Utf8ToWin1252(sql) : std::string(sql);
  auto& st = ThreadStatus();
  handle_ = conn.Handle()->prepare(st.Get(), tr.Handle(), static_cast<unsigned>(text.size()),
                                   text.data(), conn.Dialect(),
                                   Firebird::IStatement::PREPARE_PREFETCH_METADATA);
  st.Check();
  // From here on the prepared handle exists, so any failure must free it before rethrowing.
  try {
    kind_ = KindOf(handle_->getType(st.Get()));
    st.Check();
    Firebird::IMessageMetadata* inMeta = handle_->getInputMetadata(st.Get());
    st.Check();
    in_->declared = detail::DescribeMessage(inMeta, &params_, win1252);
    Firebird::IMessageMetadata* outMeta = handle_->getOutputMetadata(st.Get());
    st.Check();
    out_ = detail::DescribeMessage(outMeta, &columns_, win1252);
  } catch (...) {
    // The constructor does not finish, so the destructor will not free the statement.
    auto& st2 = ThreadStatus();
    handle_->free(st2.Get());
    // If free fails, the interface is released instead, and handle_ is cleared so nothing uses it
    // again.
    if (st2.Failed()) handle_->release();
    handle_ = nullptr;
    throw;
  }
}

// A moved-from statement has no handle and frees nothing.
Statement::~Statement() {
  if (!handle_) return;
  auto& st = ThreadStatus();
  handle_->free(st.Get());
  if (st.Failed()) handle_->release();
}

Statement::Statement(Statement&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)),
      kind_(o.kind_),
      params_(std::move(o.params_)),
      columns_(std::move(o.columns_)),
      out_(std::move(o.out_)),
      in_(std::move(o.in_)) {}

// Destroys this statement, which frees its handle, and then move-constructs in place; the noexcept
// move constructor cannot leave the object half built.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    this->~Statement();
    new (this) Statement(std::move(o));
  }
  return *this;
}

std::size_t Statement::ParamCount() const { return params_.size(); }
const std::vector<ColumnInfo>& Statement::Params() const { return params_; }
const std::vector<ColumnInfo>& Statement::Columns() const { return columns_; }

// Reports the row count of the statement's last execution; the statement must hold a prepared
// handle.
std::uint64_t Statement::AffectedRows() const {
  auto& st = ThreadStatus();
  const std::uint64_t n = handle_->getAffectedRecords(st.Get());
  st.Check();
  return n;
}

// Works in two passes. First it picks each parameter's transfer type and rebuilds the format only
// when those types differ from the last call. Then it writes every null flag and value at that
// format's offsets.
void Statement::Bind(Transaction& tr, std::span<const Value> params) {
  if (!handle_) throw DbError("statement is not prepared");
  if (params.size() != params_.size())
    throw DbError(fmt::format("the statement has {} parameters; {} were given", params_.size(),
                              params.size()));
  Input& in = *in_;
  const bool win1252 = tr.Owner().TextIsWin1252();
  const std::size_t n = params.size();
  std::vector<Target>& targets = in.scratch;
  targets.assign(n, Target{});
  in.texts.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const detail::FieldSlot& d = in.declared->slots[i];
    Target& t = targets[i];
    const Value& v = params[i];
    // NULL needs no value, and a blob parameter always travels as a blob id whatever the value's
    // type, so both keep the declared type.
    if (IsNull(v) || d.sqlType == SQL_BLOB) {
      t = Target{d.sqlType, d.length, d.scale, d.subType, d.charset};
    } else if (auto* b = std::get_if<bool>(&v)) {
      (void)b;
      t = Target{SQL_BOOLEAN, 1};
    } else if (std::holds_alternative<std::int64_t>(v)) {
      t = Target{SQL_INT64, 8};
    } else if (std::holds_alternative<double>(v)) {
      t = Target{SQL_DOUBLE, 8};
    } else if (auto* dec = std::get_if<Decimal>(&v)) {
      // A Decimal travels as its unscaled integer, so 12.34 with scale 2 is sent as 1234 with
      // scale 2.
      t = Target{SQL_INT64, 8, dec->scale};
    } else if (std::holds_alternative<Date>(v)) {
      t = Target{SQL_TYPE_DATE, 4};
    } else if (std::holds_alternative<Time>(v)) {
      t = Target{SQL_TYPE_TIME, 4};
    } else if (std::holds_alternative<Timestamp>(v)) {
      t = Target{SQL_TIMESTAMP, 8};
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // Text for an OCTETS parameter is copied byte for byte; other text is sent as WIN1252 or
      // UTF-8 to match the attachment.
      const bool binary = d.charset == kCharsetOctets;
      in.texts[i].clear();
      if (win1252 && !binary) AppendUtf8AsWin1252(*s, in.texts[i]);
      else in.texts[i] = *s;
      t = Target{SQL_VARYING, TextCapacity(in.texts[i].size(), i), 0, 0,
                 binary ? kCharsetOctets : win1252 ? kCharsetWin1252 : kCharsetUtf8};
    } else {
      // Anything else is read as Bytes and sent as OCTETS VARYING.
      in.texts[i] = std::get<Bytes>(v).data;
      t = Target{SQL_VARYING, TextCapacity(in.texts[i].size(), i), 0, 0, kCharsetOctets};
    }
  }

  auto& st = ThreadStatus();
  // The format is rebuilt from the declared one on the first call or when any target changed. Text
  // growing from 30 to 40 bytes moves its capacity from 32 to 64 and so forces a rebuild.
  if (!in.sent || targets != in.targets) {
    Firebird::IMetadataBuilder* builder = in.declared->meta->getBuilder(st.Get());
    st.Check();
    // Stops at the first failed setter; that failure is thrown by st.Check after the builder is
    // released.
    for (unsigned i = 0; i < n && !st.Failed(); ++i) {
      const Target& t = targets[i];
      builder->setType(st.Get(), i, t.sqlType);
      builder->setSubType(st.Get(), i, t.subType);
      builder->setLength(st.Get(), i, t.length);
      // Firebird scales are negative, the opposite sign of Target's digits after the point.
      builder->setScale(st.Get(), i, -t.scale);
      builder->setCharSet(st.Get(), i, t.charset);
    }
    Firebird::IMessageMetadata* meta = st.Failed() ? nullptr : builder->getMetadata(st.Get());
    builder->release();
    st.Check();
    // DescribeMessage takes ownership of meta, and replacing sent drops the previous layout.
    in.sent = detail::DescribeMessage(meta, nullptr, win1252);
    in.targets = targets;
  }

  // Reused between calls; every field and null flag is written below.
  in.buffer.resize(in.sent->length);
  const detail::BlobContext blob{tr.Owner().Handle(), tr.Handle()};
  for (std::size_t i = 0; i < n; ++i) {
    const detail::FieldSlot& f = in.sent->slots[i];
    unsigned char* p = in.buffer.data() + f.offset;
    const Value& v = params[i];
    // Firebird null flag: -1 marks NULL and 0 marks a present value.
    Store<short>(in.buffer.data() + f.nullOffset, IsNull(v) ? -1 : 0);
    if (IsNull(v)) continue;
    if (f.sqlType == SQL_BLOB) {
      std::string bytes;
      if (auto* s = std::get_if<std::string>(&v)) {
        // Only text blobs (subtype 1) are converted to WIN1252; binary blobs keep their bytes.
        if (win1252 && f.subType == 1) AppendUtf8AsWin1252(*s, bytes);
        else bytes = *s;
      } else if (auto* b = std::get_if<Bytes>(&v)) {
        bytes = b->data;
      } else {
        // Values of other types bound to a blob are stored in their text form.
        bytes = ToText(v);
      }
      // The blob is created in this transaction, and the message carries only its id.
      Store(p, detail::WriteBlob(blob, bytes));
      continue;
    }
    switch (f.sqlType) {
      // Each std::get matches the alternative that chose this target type in the first pass,
      // because every non-null, non-blob target came from the value itself.
      case SQL_BOOLEAN: *p = std::get<bool>(v) ? 1 : 0; break;
      case SQL_INT64:
        Store(p, std::holds_alternative<Decimal>(v) ? std::get<Decimal>(v).unscaled
                                                   : std::get<std::int64_t>(v));
        break;
      case SQL_DOUBLE: Store(p, std::get<double>(v)); break;
      case SQL_TYPE_DATE: Store(p, detail::EncodeDate(std::get<Date>(v))); break;
      case SQL_TYPE_TIME: Store(p, detail::EncodeTime(std::get<Time>(v))); break;
      case SQL_TIMESTAMP: {
        const auto& ts = std::get<Timestamp>(v);
        Store(p, ISC_TIMESTAMP{detail::EncodeDate(ts.date), detail::EncodeTime(ts.time)});
        break;
      }
      case SQL_VARYING: {
        const std::string& s = in.texts[i];
        // VARYING layout is a 16-bit length followed by the bytes; the size always fits, because
        // the capacity was computed from this same text.
        Store(p, static_cast<std::uint16_t>(s.size()));
        std::memcpy(p + 2, s.data(), s.size());
        break;
      }
      // Targets taken from the declared type occur only for NULL and blob values, and both are
      // handled before this switch.
      default: break;
    }
  }
}

// A SELECT runs as a cursor and returns only its first row, or an empty vector when there are no
// rows. Any other statement returns its output message, which is empty when the statement has no
// output.
std::vector<Value> Statement::Execute(Transaction& tr, std::span<const Value> params) {
  if (kind_ == StatementKind::Select || kind_ == StatementKind::SelectForUpdate) {
    Cursor cursor = Open(tr, params);
    std::vector<Value> row;
    if (cursor.Next()) {
      row.reserve(cursor.ColumnCount());
      for (std::size_t i = 0; i < cursor.ColumnCount(); ++i) row.push_back(cursor.GetValue(i));
    }
    cursor.Close();
    return row;
  }
  Bind(tr, params);
  const bool hasOutput = !out_->slots.empty();
  // Statements without output pass null metadata and a null buffer to execute.
  std::vector<unsigned char> outBuffer(hasOutput ? out_->length : 0);
  auto& st = ThreadStatus();
  handle_->execute(st.Get(), tr.Handle(), in_->sent->meta, in_->buffer.data(),
                   hasOutput ? out_->meta : nullptr, hasOutput ? outBuffer.data() : nullptr);
  st.Check();
  std::vector<Value> row;
  const detail::BlobContext blob{tr.Owner().Handle(), tr.Handle()};
  // Output fields are decoded here, while the transaction that holds any returned blob ids is
  // still at hand.
  for (const auto& slot : out_->slots)
    row.push_back(detail::ReadValue(slot, outBuffer.data(), out_->win1252, blob));
  return row;
}

// The returned cursor points at this statement's columns_ and does not own the statement.
Cursor Statement::Open(Transaction& tr, std::span<const Value> params) {
  Bind(tr, params);
  auto& st = ThreadStatus();
  Firebird::IResultSet* rs = handle_->openCursor(st.Get(), tr.Handle(), in_->sent->meta,
                                                 in_->buffer.data(), out_->meta, 0);
  st.Check();
  return Cursor(tr, rs, out_, &columns_, nullptr);
}

// ---- Cursor ----

Cursor::Cursor() = default;

// The attachment and transaction are kept for reading blob fields of fetched rows, and buffer_
// holds one row in layout_'s format.
Cursor::Cursor(Transaction& tr, Firebird::IResultSet* rs, std::shared_ptr<MessageLayout> layout,
               const std::vector<ColumnInfo>* columns, std::unique_ptr<Statement> owned)
    : attachment_(tr.Owner().Handle()),
      transaction_(tr.Handle()),
      rs_(rs),
      layout_(std::move(layout)),
      columns_(columns),
      owned_(std::move(owned)),
      buffer_(layout_->length) {}

// Only when close fails is the result set released here; a destructor throws nothing.
Cursor::~Cursor() {
  if (!rs_) return;
  auto& st = ThreadStatus();
  rs_->close(st.Get());
  if (st.Failed()) rs_->release();
}

Cursor::Cursor(Cursor&& o) noexcept
    : attachment_(o.attachment_),
      transaction_(o.transaction_),
      rs_(std::exchange(o.rs_, nullptr)),
      layout_(std::move(o.layout_)),
      columns_(o.columns_),
      owned_(std::move(o.owned_)),
      buffer_(std::move(o.buffer_)),
      has_row_(std::exchange(o.has_row_, false)) {}

Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this != &o) {
    this->~Cursor();
    new (this) Cursor(std::move(o));
  }
  return *this;
}

// has_row_ is true only for RESULT_OK, so both end of data and an error leave Current() throwing.
bool Cursor::Next() {
  if (!rs_) return false;
  auto& st = ThreadStatus();
  const int rc = rs_->fetchNext(st.Get(), buffer_.data());
  has_row_ = rc == Firebird::IStatus::RESULT_OK;
  // End of data is not an error and returns before the status check.
  if (rc == Firebird::IStatus::RESULT_NO_DATA) return false;
  st.Check();
  return has_row_;
}

// has_row_ is cleared first, so the row cannot be used even if close throws.
void Cursor::Close() {
  has_row_ = false;
  if (!rs_) return;
  auto& st = ThreadStatus();
  rs_->close(st.Get());
  // The error is taken before release, and rs_ is cleared so the destructor does not close the
  // result set again.
  if (st.Failed()) {
    DbError e = st.TakeError();
    rs_->release();
    rs_ = nullptr;
    throw e;
  }
  rs_ = nullptr;
}

// Compares column names, meaning aliases or field names, ASCII case-insensitively, and the first
// match wins: "total" finds TOTAL.
std::size_t Cursor::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    const std::string& c = (*columns_)[i].name;
    if (c.size() == name.size() &&
        std::equal(c.begin(), c.end(), name.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        }))
      return i;
  }
  throw DbError(fmt::format("the result has no column \"{}\"", name));
}

// A 37-byte message gives a stride of 48.
std::size_t Cursor::RowBytes() const {
  // Rows of a block keep the alignment the message's fields were laid out for.
  return (layout_->length + 15u) & ~std::size_t{15};
}

// Fills block with up to maxRows rows spaced RowBytes() apart and returns how many were fetched;
// block only ever grows. These rows bypass buffer_, so Current() and every getter throw
// afterwards.
std::size_t Cursor::FetchInto(std::vector<unsigned char>& block, std::size_t maxRows) {
  has_row_ = false;
  if (!rs_) return 0;
  const std::size_t stride = RowBytes();
  if (block.size() < stride * maxRows) block.resize(stride * maxRows);
  auto& st = ThreadStatus();
  std::size_t n = 0;
  for (; n < maxRows; ++n) {
    const int rc = rs_->fetchNext(st.Get(), block.data() + n * stride);
    if (rc == Firebird::IStatus::RESULT_NO_DATA) break;
    st.Check();
  }
  return n;
}

// The view reads buffer_ directly, so it shows the next row once Next is called.
RowView Cursor::Current() const {
  if (!has_row_) throw DbError("the cursor has no current row");
  return RowView(*this, buffer_.data());
}

// Each getter builds a RowView over the current row, so all of them throw when there is none.
bool Cursor::IsNull(std::size_t i) const { return Current().IsNull(i); }
std::int64_t Cursor::GetInt64(std::size_t i) const { return Current().GetInt64(i); }
double Cursor::GetDouble(std::size_t i) const { return Current().GetDouble(i); }
bool Cursor::GetBool(std::size_t i) const { return Current().GetBool(i); }
Decimal Cursor::GetDecimal(std::size_t i) const { return Current().GetDecimal(i); }
Date Cursor::GetDate(std::size_t i) const { return Current().GetDate(i); }
Time Cursor::GetTime(std::size_t i) const { return Current().GetTime(i); }
Timestamp Cursor::GetTimestamp(std::size_t i) const { return Current().GetTimestamp(i); }
void Cursor::AppendString(std::size_t i, std::string& out) const { Current().AppendString(i, out); }
std::string Cursor::GetString(std::size_t i) const { return Current().GetString(i); }
std::string Cursor::GetBytes(std::size_t i) const { return Current().GetBytes(i); }
Value Cursor::GetValue(std::size_t i) const { return Current().GetValue(i); }

// ---- RowView ----

void RowView::Check(std::size_t i) const {
  // Shared bounds check for every RowView accessor, tested against the layout's slot count.
  if (i >= cursor_->layout_->slots.size())
    throw DbError(fmt::format("column {} is out of range (the result has {})", i, cursor_->layout_->slots.size()));
}

// Expands to the slot and row buffer that the detail readers take as their first two arguments.
#define QOR_FIELD(i) cursor_->layout_->slots[i], row_
// Blob context taken from the cursor, for fields that hold a blob id.
#define QOR_BLOBS \
  detail::BlobContext { cursor_->attachment_, cursor_->transaction_ }

bool RowView::IsNull(std::size_t i) const {
  Check(i);
  return detail::FieldIsNull(QOR_FIELD(i));
}

namespace {
[[noreturn]] void NullRead(const std::vector<ColumnInfo>& columns, std::size_t i) {
  throw DbError(fmt::format("column \"{}\" is NULL", columns[i].name));
}
}  // namespace

// Body of the typed getters: check the range, throw with the column name on NULL, then call the
// reader. Type mismatches throw from the reader itself.
#define QOR_READ(i, reader)                                                      \
  Check(i);                                                                      \
  if (detail::FieldIsNull(QOR_FIELD(i))) NullRead(*cursor_->columns_, i);        \
  return detail::reader(QOR_FIELD(i))

std::int64_t RowView::GetInt64(std::size_t i) const { QOR_READ(i, ReadInt64); }
double RowView::GetDouble(std::size_t i) const { QOR_READ(i, ReadDouble); }
bool RowView::GetBool(std::size_t i) const { QOR_READ(i, ReadBool); }
Decimal RowView::GetDecimal(std::size_t i) const { QOR_READ(i, ReadDecimal); }
Date RowView::GetDate(std::size_t i) const { QOR_READ(i, ReadDate); }
Time RowView::GetTime(std::size_t i) const { QOR_READ(i, ReadTime); }
Timestamp RowView::GetTimestamp(std::size_t i) const { QOR_READ(i, ReadTimestamp); }

void RowView::AppendString(std::size_t i, std::string& out) const {
  Check(i);
  if (detail::FieldIsNull(QOR_FIELD(i))) return;  // NULL reads as empty text
  detail::AppendText(QOR_FIELD(i), cursor_->layout_->win1252, QOR_BLOBS, out);
}

std::string RowView::GetString(std::size_t i) const {
  std::string s;
  AppendString(i, s);
  return s;
}

std::string RowView::GetBytes(std::size_t i) const {
  Check(i);
  // NULL reads as no bytes, the same way AppendString reads NULL as no text.
  if (detail::FieldIsNull(QOR_FIELD(i))) return {};
  return detail::ReadBytes(QOR_FIELD(i), QOR_BLOBS);
}

Value RowView::GetValue(std::size_t i) const {
  Check(i);
  // No NULL check is needed here, because ReadValue returns monostate for NULL.
  return detail::ReadValue(QOR_FIELD(i), cursor_->layout_->win1252, QOR_BLOBS);
}

#undef QOR_BLOBS
#undef QOR_READ
#undef QOR_FIELD

}  // namespace qor::db
