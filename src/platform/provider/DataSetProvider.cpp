#include "platform/provider/DataSetProvider.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/db/Connection.h"
#include "platform/db/Error.h"
#include "platform/packet/DataPacket.h"
#include "platform/provider/Counters.h"

namespace qor::provider {
namespace {

// Rows travel from the database to the packet in blocks of up to 1,024 rows and 256 KiB (each
// block handed over costs the two threads a wake-up), and at most kBlocks of them are fetched
// ahead of the writing: what a fetch holds beyond its packet.
std::size_t BlockRows(std::size_t rowBytes) { return std::clamp<std::size_t>((256u << 10) / rowBytes, 1, 1024); }
constexpr std::size_t kBlocks = 4;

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

// One row of the result into the packet; text goes through `text`, one buffer for the whole fetch.
void WriteRow(packet::PacketWriter& writer, const db::RowView& row, const std::vector<db::ColumnInfo>& columns,
              bool blobs, std::string& text) {
  writer.BeginRow();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (row.IsNull(i)) continue;
    switch (columns[i].type) {
      case db::ColumnType::SmallInt:
      case db::ColumnType::Integer:
      case db::ColumnType::BigInt: writer.AddInteger(i, row.GetInt64(i)); break;
      case db::ColumnType::Numeric: {
        const db::Decimal d = row.GetDecimal(i);
        writer.Add(i, packet::Decimal{d.unscaled, d.scale});
        break;
      }
      case db::ColumnType::Float:
      case db::ColumnType::Double: writer.Add(i, row.GetDouble(i)); break;
      case db::ColumnType::Date: {
        const db::Date d = row.GetDate(i);
        writer.Add(i, packet::DateTime{d.year, d.month, d.day});
        break;
      }
      case db::ColumnType::Time: {
        const db::Time t = row.GetTime(i);
        writer.Add(i, packet::DateTime{1899, 12, 30, t.hour, t.minute, t.second, t.fraction / 10});
        break;
      }
      case db::ColumnType::Timestamp: {
        const db::Timestamp ts = row.GetTimestamp(i);
        writer.Add(i, packet::DateTime{ts.date.year, ts.date.month, ts.date.day, ts.time.hour, ts.time.minute,
                                       ts.time.second, ts.time.fraction / 10});
        break;
      }
      case db::ColumnType::Boolean: writer.Add(i, row.GetBool(i)); break;
      case db::ColumnType::Char:
      case db::ColumnType::VarChar:
        if (columns[i].IsBinary()) {
          writer.AddBytes(i, row.GetBytes(i));
        } else {
          text.clear();
          row.AppendString(i, text);
          writer.AddText(i, text);
        }
        break;
      case db::ColumnType::TextBlob:
        if (blobs) writer.AddBytes(i, row.GetString(i));
        break;
      case db::ColumnType::BinaryBlob:
        if (blobs) writer.AddBytes(i, row.GetBytes(i));
        break;
      case db::ColumnType::Null:
      case db::ColumnType::Array: break;
    }
  }
  writer.EndRow();
}

// Fetches the rest of `cursor` on a thread of its own, a block at a time and at most kBlocks
// ahead, while this thread hands each block to `write` in order: the database and the packet
// work at once instead of taking turns. What the fetch throws (a cancelled statement, say) is
// rethrown here once the fetching thread has ended; so is what `write` throws.
template <class Wanted, class Write>
void FetchAhead(db::Cursor& cursor, std::size_t blockRows, std::size_t fetchedSoFar, const Wanted& wanted,
                const Write& write) {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::vector<unsigned char>, std::size_t>> full;
  // Made here, not on the fetching thread: the blocks come from and go back to this thread's heap,
  // so that a fetch leaves nothing behind in another.
  std::vector<std::vector<unsigned char>> free(kBlocks, std::vector<unsigned char>(blockRows * cursor.RowBytes()));
  bool done = false, stop = false;
  std::exception_ptr failure;
  std::thread fetcher([&] {
    std::size_t fetched = fetchedSoFar;
    for (;;) {
      std::vector<unsigned char> block;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || !free.empty(); });
        if (stop) break;
        block = std::move(free.back());
        free.pop_back();
      }
      const std::size_t want = wanted(fetched);
      std::size_t n = 0;
      std::exception_ptr error;
      try {
        n = want ? cursor.FetchInto(block, want) : 0;
      } catch (...) {
        error = std::current_exception();
      }
      fetched += n;
      std::lock_guard lock(mutex);
      if (n > 0) full.emplace_back(std::move(block), n);
      failure = error;
      done = error || n < blockRows;
      changed.notify_all();
      if (done) break;
    }
  });
  std::exception_ptr writeFailure;
  for (;;) {
    std::pair<std::vector<unsigned char>, std::size_t> next;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return done || !full.empty(); });
      if (full.empty()) break;  // done: everything fetched was written
      next = std::move(full.front());
      full.pop_front();
    }
    try {
      write(next.first, next.second);
    } catch (...) {
      writeFailure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    free.push_back(std::move(next.first));
    if (writeFailure) stop = true;
    changed.notify_all();
    if (writeFailure) break;
  }
  fetcher.join();
  if (writeFailure) std::rethrow_exception(writeFailure);
  if (failure) std::rethrow_exception(failure);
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
  std::size_t rows = 0;
  auto write = [&](const std::vector<unsigned char>& block, std::size_t n) {
    const std::size_t stride = cursor.RowBytes();
    for (std::size_t r = 0; r < n; ++r) WriteRow(writer, cursor.Row(block.data() + r * stride), columns, blobs, text);
    rows += n;
  };
  // How many rows the next block asks for: a block, or what is left of `count`.
  const std::size_t blockRows = BlockRows(cursor.RowBytes());
  auto wanted = [count, blockRows](std::size_t fetched) {
    return count < 0 ? blockRows : std::min(blockRows, static_cast<std::size_t>(count) - fetched);
  };
  std::vector<unsigned char> block;
  std::size_t n = wanted(0) ? cursor.FetchInto(block, wanted(0)) : 0;
  write(block, n);
  if (n == blockRows && wanted(rows) > 0) {
    // More than a block: the rest is fetched ahead on a thread of its own, unless blobs are read
    // (they need the attachment while the fetch holds it).
    const bool readsBlobs = blobs && std::any_of(columns.begin(), columns.end(), [](const db::ColumnInfo& c) {
      return c.type == db::ColumnType::TextBlob || c.type == db::ColumnType::BinaryBlob;
    });
    if (readsBlobs) {
      do {
        n = cursor.FetchInto(block, wanted(rows));
        write(block, n);
      } while (n == blockRows && wanted(rows) > 0);
    } else {
      FetchAhead(cursor, blockRows, rows, wanted, write);
    }
  }
  writer.Finish();
  cursor.Close();
  if (own) own->Commit();
  Counters().rowsFetched.fetch_add(rows, std::memory_order_relaxed);
  return out;
}

}  // namespace qor::provider
