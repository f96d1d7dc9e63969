/*
 * Turns Firebird message metadata into a MessageLayout and reads typed values at the offsets it
 * records. DescribeMessage runs first and gives one FieldSlot per field, plus a ColumnInfo per
 * field when asked. The Read functions then take a slot and the start of a message buffer, and
 * throw DbError when the SQL type cannot give the requested kind. ReadValue dispatches on the
 * slot's ColumnType to the typed readers. Blob fields are fetched or created in segments through a
 * BlobContext, and all Firebird calls report through the thread's shared status.
 */
#include "platform/db/Message.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/db/Charset.h"
#include "platform/db/FbApi.h"

namespace qor::db {

// The layout owns meta and releases it once, when the last shared_ptr to the layout goes away.
MessageLayout::~MessageLayout() {
  if (meta) meta->release();
}

}  // namespace qor::db

namespace qor::db::detail {
namespace {

constexpr unsigned kCharsetOctets = 1;
constexpr std::size_t kMaxSegment = 65535;  // the largest blob segment the API moves at once

// Maximum bytes per character for a charset id, used to turn a field's byte length into a
// character count; ids not listed count as one byte.
unsigned BytesPerChar(unsigned charset) {
  switch (charset) {
    case 3: return 3;                                    // UNICODE_FSS
    case 4: case 69: return 4;                           // UTF8, GB18030
    case 5: case 6: case 44: case 56: case 57: case 67: case 68: return 2;
    default: return 1;
  }
}

// Copies sizeof(T) bytes out of the buffer, so p need not be aligned for T.
template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Gives the stored, unscaled integer of a SHORT, LONG or INT64 field, widened to int64; any other
// type throws.
std::int64_t RawInteger(const FieldSlot& f, const unsigned char* p) {
  switch (f.sqlType) {
    case SQL_SHORT: return Load<std::int16_t>(p);
    case SQL_LONG: return Load<std::int32_t>(p);
    case SQL_INT64: return Load<std::int64_t>(p);
    default: break;
  }
  throw DbError(fmt::format("column of SQL type {} is not an integer", f.sqlType));
}

// 10 to the power n, where n is a field scale: 0 gives 1 and 2 gives 100.
std::int64_t Pow10(int n) {
  std::int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// VARYING stores a 16-bit length before its bytes, while CHAR spans its full declared length,
// trailing padding included.
std::string_view TextBytes(const FieldSlot& f, const unsigned char* p) {
  if (f.sqlType == SQL_VARYING)
    return {reinterpret_cast<const char*>(p + 2), Load<std::uint16_t>(p)};
  return {reinterpret_cast<const char*>(p), f.length};
}

[[noreturn]] void WrongType(const FieldSlot& f, const char* wanted) {
  throw DbError(fmt::format("column of SQL type {} cannot be read as {}", f.sqlType, wanted));
}

}  // namespace

// Integer types that have a scale are NUMERIC, and only blob subtype 1 counts as text. Any SQL
// type not listed maps to Array.
ColumnType ColumnTypeOf(unsigned sqlType, int subType, int scale) {
  switch (sqlType) {
    case SQL_SHORT: return scale ? ColumnType::Numeric : ColumnType::SmallInt;
    case SQL_LONG: return scale ? ColumnType::Numeric : ColumnType::Integer;
    case SQL_INT64: return scale ? ColumnType::Numeric : ColumnType::BigInt;
    case SQL_FLOAT: return ColumnType::Float;
    case SQL_DOUBLE: case SQL_D_FLOAT: return ColumnType::Double;
    case SQL_TYPE_DATE: return ColumnType::Date;
    case SQL_TYPE_TIME: return ColumnType::Time;
    case SQL_TIMESTAMP: return ColumnType::Timestamp;
    case SQL_TEXT: return ColumnType::Char;
    case SQL_VARYING: return ColumnType::VarChar;
    case SQL_BLOB: return subType == 1 ? ColumnType::TextBlob : ColumnType::BinaryBlob;
    case SQL_BOOLEAN: return ColumnType::Boolean;
    case SQL_NULL: return ColumnType::Null;
    default: return ColumnType::Array;
  }
}

// The layout takes meta as soon as it is created, so a throw from any later step still releases
// meta through the layout's destructor.
std::shared_ptr<MessageLayout> DescribeMessage(Firebird::IMessageMetadata* meta,
                                               std::vector<ColumnInfo>* infos, bool win1252) {
  auto layout = std::make_shared<MessageLayout>();
  layout->meta = meta;
  layout->win1252 = win1252;
  auto& st = ThreadStatus();
  // getCount and getMessageLength are checked together, so a failure in either throws before any
  // slot is filled.
  const unsigned count = meta->getCount(st.Get());
  layout->length = meta->getMessageLength(st.Get());
  st.Check();
  auto name = [win1252](const char* s) { return win1252 ? Win1252ToUtf8(s) : std::string(s); };
  layout->slots.resize(count);
  if (infos) infos->assign(count, ColumnInfo{});
  for (unsigned i = 0; i < count; ++i) {
    FieldSlot& f = layout->slots[i];
    f.offset = meta->getOffset(st.Get(), i);
    f.nullOffset = meta->getNullOffset(st.Get(), i);
    // The low bit of a Firebird type marks a nullable field; clearing it lets the type compare
    // directly with the SQL_ constants.
    f.sqlType = meta->getType(st.Get(), i) & ~1u;
    f.length = meta->getLength(st.Get(), i);
    // Firebird reports scales as zero or negative; negating them gives digits after the point, so
    // NUMERIC(9,2) gets scale 2.
    f.scale = -meta->getScale(st.Get(), i);
    f.subType = meta->getSubType(st.Get(), i);
    f.charset = meta->getCharSet(st.Get(), i);
    st.Check();
    // Only integer types carry a decimal scale; clearing it for every other type keeps
    // ColumnTypeOf and the readers from treating them as scaled.
    if (f.sqlType != SQL_SHORT && f.sqlType != SQL_LONG && f.sqlType != SQL_INT64) f.scale = 0;
    f.type = ColumnTypeOf(f.sqlType, f.subType, f.scale);
    if (!infos) continue;
    ColumnInfo& c = (*infos)[i];
    c.field = name(meta->getField(st.Get(), i));
    c.relation = name(meta->getRelation(st.Get(), i));
    c.name = name(meta->getAlias(st.Get(), i));
    // Without an alias, the column is named after its field.
    if (c.name.empty()) c.name = c.field;
    c.nullable = meta->isNullable(st.Get(), i);
    st.Check();
    c.type = f.type;
    c.sqlType = f.sqlType;
    c.subType = f.subType;
    c.scale = f.scale;
    c.length = f.length;
    c.charset = f.charset;
    // For example, a UTF8 VARCHAR of 40 bytes gives 40 / 4 = 10 characters.
    if (c.type == ColumnType::Char || c.type == ColumnType::VarChar)
      c.charLength = f.length / BytesPerChar(f.charset);
  }
  return layout;
}

std::int64_t ReadInt64(const FieldSlot& f, const unsigned char* buffer) {
  const unsigned char* p = buffer + f.offset;
  switch (f.sqlType) {
    case SQL_SHORT: case SQL_LONG: case SQL_INT64: {
      std::int64_t v = RawInteger(f, p);
      if (f.scale == 0) return v;
      // Round half away from zero, as a NUMERIC assigned to an integer column would be.
      const std::int64_t div = Pow10(f.scale);
      const std::int64_t q = v / div, r = v % div;
      // With scale 2 and v = -1250, q is -12 and r is -50; since 2 * 50 >= 100 the result is -13,
      // while -1249 gives -12.
      if (2 * (r < 0 ? -r : r) >= div) return q + (v < 0 ? -1 : 1);
      return q;
    }
    case SQL_FLOAT: case SQL_DOUBLE: case SQL_D_FLOAT:
      // Floating values round to the nearest integer, with halves going away from zero.
      return static_cast<std::int64_t>(std::llround(ReadDouble(f, buffer)));
    case SQL_BOOLEAN: return ReadBool(f, buffer) ? 1 : 0;
    case SQL_TEXT: case SQL_VARYING: {
      // Only trailing CHAR padding is dropped. Empty text, a leading space or any trailing
      // character makes from_chars fail or stop early, and that throws.
      std::string_view t = TextBytes(f, p);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || end != t.data() + t.size())
        throw DbError(fmt::format("\"{}\" is not an integer", t));
      return v;
    }
    default: WrongType(f, "an integer");
  }
}

double ReadDouble(const FieldSlot& f, const unsigned char* buffer) {
  const unsigned char* p = buffer + f.offset;
  switch (f.sqlType) {
    case SQL_FLOAT: return Load<float>(p);
    case SQL_DOUBLE: case SQL_D_FLOAT: return Load<double>(p);
    case SQL_SHORT: case SQL_LONG: case SQL_INT64:
      // Scaled integers are divided out, so 12345 with scale 2 reads as 123.45.
      return static_cast<double>(RawInteger(f, p)) / static_cast<double>(Pow10(f.scale));
    default: WrongType(f, "a number");
  }
}

bool ReadBool(const FieldSlot& f, const unsigned char* buffer) {
  const unsigned char* p = buffer + f.offset;
  switch (f.sqlType) {
    case SQL_BOOLEAN: return *p != 0;
    // Integer columns read as true whenever they are non-zero.
    case SQL_SHORT: case SQL_LONG: case SQL_INT64: return RawInteger(f, p) != 0;
    default: WrongType(f, "a boolean");
  }
}

Decimal ReadDecimal(const FieldSlot& f, const unsigned char* buffer) {
  switch (f.sqlType) {
    case SQL_SHORT: case SQL_LONG: case SQL_INT64:
      // The stored unscaled value and scale pass through as they are, with no rounding.
      return Decimal{RawInteger(f, buffer + f.offset), f.scale};
    default: WrongType(f, "a decimal");
  }
}

Date DecodeDate(ISC_DATE d) {
  unsigned y = 0, m = 0, day = 0;
  Util()->decodeDate(d, &y, &m, &day);
  return Date{static_cast<int>(y), m, day};
}

ISC_DATE EncodeDate(const Date& d) {
  return Util()->encodeDate(static_cast<unsigned>(d.year), d.month, d.day);
}

Time DecodeTime(ISC_TIME t) {
  Time r;
  Util()->decodeTime(t, &r.hour, &r.minute, &r.second, &r.fraction);
  return r;
}

ISC_TIME EncodeTime(const Time& t) {
  return Util()->encodeTime(t.hour, t.minute, t.second, t.fraction);
}

Date ReadDate(const FieldSlot& f, const unsigned char* buffer) {
  const unsigned char* p = buffer + f.offset;
  if (f.sqlType == SQL_TYPE_DATE) return DecodeDate(Load<ISC_DATE>(p));
  // A timestamp read as a date keeps only its date part.
  if (f.sqlType == SQL_TIMESTAMP) return DecodeDate(Load<ISC_TIMESTAMP>(p).timestamp_date);
  WrongType(f, "a date");
}

Time ReadTime(const FieldSlot& f, const unsigned char* buffer) {
  const unsigned char* p = buffer + f.offset;
  if (f.sqlType == SQL_TYPE_TIME) return DecodeTime(Load<ISC_TIME>(p));
  if (f.sqlType == SQL_TIMESTAMP) return DecodeTime(Load<ISC_TIMESTAMP>(p).timestamp_time);
  WrongType(f, "a time");
}

Timestamp ReadTimestamp(const FieldSlot& f, const unsigned char* buffer) {
  const unsigned char* p = buffer + f.offset;
  if (f.sqlType == SQL_TIMESTAMP) {
    auto ts = Load<ISC_TIMESTAMP>(p);
    return Timestamp{DecodeDate(ts.timestamp_date), DecodeTime(ts.timestamp_time)};
  }
  // A date read as a timestamp gets a value-initialized Time.
  if (f.sqlType == SQL_TYPE_DATE) return Timestamp{DecodeDate(Load<ISC_DATE>(p)), Time{}};
  WrongType(f, "a timestamp");
}

void AppendText(const FieldSlot& f, const unsigned char* buffer, bool win1252, const BlobContext& blob,
                std::string& out) {
  const unsigned char* p = buffer + f.offset;
  switch (f.sqlType) {
    case SQL_TEXT: case SQL_VARYING: {
      std::string_view t = TextBytes(f, p);
      // OCTETS text is never converted; other text is converted from WIN1252 only when the
      // attachment uses that charset.
      if (win1252 && f.charset != kCharsetOctets) AppendWin1252AsUtf8(t, out);
      else out.append(t);
      return;
    }
    case SQL_BLOB: {
      std::string bytes = ReadBlob(blob, Load<ISC_QUAD>(p));
      // Only blob subtype 1 holds text, so binary blobs are appended unchanged.
      if (win1252 && f.subType == 1) AppendWin1252AsUtf8(bytes, out);
      else out += bytes;
      return;
    }
    case SQL_BOOLEAN: out += ReadBool(f, buffer) ? "true" : "false"; return;
    // Numbers, dates and times are formatted through ToText of their Value.
    default: out += ToText(ReadValue(f, buffer, win1252, blob)); return;
  }
}

std::string ReadBytes(const FieldSlot& f, const unsigned char* buffer, const BlobContext& blob) {
  const unsigned char* p = buffer + f.offset;
  if (f.sqlType == SQL_BLOB) return ReadBlob(blob, Load<ISC_QUAD>(p));
  if (f.sqlType == SQL_TEXT || f.sqlType == SQL_VARYING) return std::string(TextBytes(f, p));
  WrongType(f, "bytes");
}

Value ReadValue(const FieldSlot& f, const unsigned char* buffer, bool win1252, const BlobContext& blob) {
  // NULL gives monostate for every column type, so callers need not test it first.
  if (FieldIsNull(f, buffer)) return std::monostate{};
  switch (f.type) {
    case ColumnType::SmallInt: case ColumnType::Integer: case ColumnType::BigInt:
      return RawInteger(f, buffer + f.offset);
    case ColumnType::Numeric: return ReadDecimal(f, buffer);
    case ColumnType::Float: case ColumnType::Double: return ReadDouble(f, buffer);
    case ColumnType::Date: return ReadDate(f, buffer);
    case ColumnType::Time: return ReadTime(f, buffer);
    case ColumnType::Timestamp: return ReadTimestamp(f, buffer);
    case ColumnType::Boolean: return ReadBool(f, buffer);
    case ColumnType::BinaryBlob: return Bytes{ReadBytes(f, buffer, blob)};
    case ColumnType::Char: case ColumnType::VarChar:
      // CHAR or VARCHAR in OCTETS is returned as Bytes rather than as text.
      if (f.charset == kCharsetOctets) return Bytes{ReadBytes(f, buffer, blob)};
      [[fallthrough]];
    case ColumnType::TextBlob: {
      std::string s;
      AppendText(f, buffer, win1252, blob, s);
      return s;
    }
    case ColumnType::Null: return std::monostate{};
    case ColumnType::Array: break;
  }
  // Reached only for Array, which covers every SQL type that ColumnTypeOf does not recognize.
  throw DbError("ARRAY columns are not supported");
}

// Reads the whole blob. Each call grows data by one full segment buffer, and the buffer is then
// trimmed to the bytes actually received.
std::string ReadBlob(const BlobContext& ctx, const ISC_QUAD& id) {
  auto& st = ThreadStatus();
  ISC_QUAD quad = id;
  Firebird::IBlob* blob = ctx.attachment->openBlob(st.Get(), ctx.transaction, &quad, 0, nullptr);
  st.Check();
  std::string data;
  for (;;) {
    const std::size_t used = data.size();
    data.resize(used + kMaxSegment);
    unsigned got = 0;
    const int rc = blob->getSegment(st.Get(), kMaxSegment, data.data() + used, &got);
    data.resize(used + got);
    // RESULT_NO_DATA ends the blob; any other result without an error keeps the loop going.
    if (rc == Firebird::IStatus::RESULT_NO_DATA) break;
    if (rc == Firebird::IStatus::RESULT_ERROR || st.Failed()) {
      // The error is copied out before the blob is released, then rethrown.
      DbError e = st.TakeError();
      blob->release();
      throw e;
    }
  }
  blob->close(st.Get());
  // On a failed close, the blob is released and st.Check throws the close error.
  if (st.Failed()) {
    blob->release();
    st.Check();
  }
  return data;
}

// Stores bytes as a new blob in the transaction, in segments of at most kMaxSegment bytes, and
// returns the id that createBlob filled in. Empty input writes no segments and gives an empty
// blob.
ISC_QUAD WriteBlob(const BlobContext& ctx, std::string_view bytes) {
  auto& st = ThreadStatus();
  ISC_QUAD quad{};
  Firebird::IBlob* blob = ctx.attachment->createBlob(st.Get(), ctx.transaction, &quad, 0, nullptr);
  st.Check();
  // Stops at the first failed putSegment; that error is thrown below.
  for (std::size_t pos = 0; pos < bytes.size() && !st.Failed(); pos += kMaxSegment) {
    const std::size_t n = std::min(kMaxSegment, bytes.size() - pos);
    blob->putSegment(st.Get(), static_cast<unsigned>(n), bytes.data() + pos);
  }
  // Close is skipped after a failure, and the failed blob is released instead.
  if (!st.Failed()) blob->close(st.Get());
  if (st.Failed()) {
    DbError e = st.TakeError();
    blob->release();
    throw e;
  }
  return quad;
}

}  // namespace qor::db::detail
