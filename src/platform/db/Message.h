// Internal to the database layer: where each field of a message buffer lives, how its metadata
// becomes ColumnInfo, and how a field's bytes become values and back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <firebird/Interface.h>

#include "platform/db/Statement.h"

namespace qor::db::detail {

struct FieldSlot {
  unsigned offset = 0;
  unsigned nullOffset = 0;
  unsigned sqlType = 0;
  unsigned length = 0;
  int scale = 0;     // digits after the point
  int subType = 0;
  unsigned charset = 0;
  ColumnType type = ColumnType::Integer;
};

struct BlobContext {
  Firebird::IAttachment* attachment;
  Firebird::ITransaction* transaction;
};

}  // namespace qor::db::detail

namespace qor::db {

struct MessageLayout {
  Firebird::IMessageMetadata* meta = nullptr;  // owned
  unsigned length = 0;
  std::vector<detail::FieldSlot> slots;
  bool win1252 = true;
  MessageLayout() = default;
  MessageLayout(const MessageLayout&) = delete;
  MessageLayout& operator=(const MessageLayout&) = delete;
  ~MessageLayout();
};

}  // namespace qor::db

namespace qor::db::detail {

// Takes ownership of meta. Fills infos (when given) with one ColumnInfo per field.
std::shared_ptr<MessageLayout> DescribeMessage(Firebird::IMessageMetadata* meta,
                                               std::vector<ColumnInfo>* infos, bool win1252);

ColumnType ColumnTypeOf(unsigned sqlType, int subType, int scale);

inline bool FieldIsNull(const FieldSlot& f, const unsigned char* buffer) {
  return *reinterpret_cast<const short*>(buffer + f.nullOffset) != 0;
}

// Readers of a non-null field. They throw DbError when the column's type cannot give the value.
std::int64_t ReadInt64(const FieldSlot& f, const unsigned char* buffer);
double ReadDouble(const FieldSlot& f, const unsigned char* buffer);
bool ReadBool(const FieldSlot& f, const unsigned char* buffer);
Decimal ReadDecimal(const FieldSlot& f, const unsigned char* buffer);
Date ReadDate(const FieldSlot& f, const unsigned char* buffer);
Time ReadTime(const FieldSlot& f, const unsigned char* buffer);
Timestamp ReadTimestamp(const FieldSlot& f, const unsigned char* buffer);
void AppendText(const FieldSlot& f, const unsigned char* buffer, bool win1252, const BlobContext& blob,
                std::string& out);
std::string ReadBytes(const FieldSlot& f, const unsigned char* buffer, const BlobContext& blob);
Value ReadValue(const FieldSlot& f, const unsigned char* buffer, bool win1252, const BlobContext& blob);

std::string ReadBlob(const BlobContext& blob, const ISC_QUAD& id);
ISC_QUAD WriteBlob(const BlobContext& blob, std::string_view bytes);

Date DecodeDate(ISC_DATE d);
ISC_DATE EncodeDate(const Date& d);
Time DecodeTime(ISC_TIME t);
ISC_TIME EncodeTime(const Time& t);

}  // namespace qor::db::detail
