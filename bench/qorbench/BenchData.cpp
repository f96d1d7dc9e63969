/*
 * Builds and fills the benchmarks' QORBENCH_* tables on the shared connection and times the
 * plain-database side of each comparison. Make records each table it creates in made_, so DropAll
 * can drop them later. CreateFetchTable must run before FetchRaw, and NewApplyTable gives each
 * InsertRaw or delta a fresh target. InsertDelta builds the same rows InsertRaw writes, with the
 * same IDs, RowText and values, as a packet, without touching the database.
 */
#include "BenchData.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/db/Statement.h"
#include "platform/packet/DataPacket.h"
#include "platform/packet/Table.h"

namespace qor::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Shared by InsertRaw and InsertDelta so both sides insert identical text; the accented letters
// make the UTF-8 conversion do real work.
std::string RowText(int i) { return fmt::format("Cliente São João número {}", i); }

}  // namespace

void BenchData::Make(const std::string& table, const std::string& columns) {
  conn_.Execute(fmt::format("recreate table {} ({})", table, columns));
  // Recreate replaces a table of the same name, so a table is listed only once however often it is
  // made; a duplicate entry would make DropAll drop it twice and report the second drop as a
  // failure.
  if (std::find(made_.begin(), made_.end(), table) == made_.end()) made_.push_back(table);
}

void BenchData::CreateFetchTable(int rows) {
  Make("QORBENCH_FETCH", "ID integer not null primary key, NOME varchar(60), VALOR numeric(15,2), DATA date");
  // One statement fills it on the database server: no round trip per row.
  conn_.Execute(fmt::format(
      "execute block as declare i integer = 0; begin while (i < {}) do begin i = i + 1; "
      "insert into QORBENCH_FETCH values (:i, 'Cliente São João número ' || :i, :i * 1.25, "
      "dateadd(mod(:i, 3650) day to date '2015-01-01')); end end",
      rows));
}

std::string BenchData::FetchQuery() { return "select ID, NOME, VALOR, DATA from QORBENCH_FETCH"; }

double BenchData::FetchRaw(int expectedRows) {
  const auto t0 = Clock::now();
  auto tr = conn_.StartTransaction();
  auto c = tr.Query(FetchQuery());
  std::string text;
  std::int64_t sum = 0;
  int rows = 0;
  while (c.Next()) {
    sum += c.GetInt64(0);
    text.clear();
    c.AppendString(1, text);
    // Every value read is folded into sum, and sum is checked below, so no read can be dropped as
    // unused.
    sum += static_cast<std::int64_t>(text.size()) + c.GetDecimal(2).unscaled + c.GetDate(3).day;
    ++rows;
  }
  c.Close();
  tr.Commit();
  const double s = Seconds(t0);
  if (rows != expectedRows || sum == 0)
    throw std::runtime_error(fmt::format("the raw fetch read {} rows, not {}", rows, expectedRows));
  return s;
}

std::string BenchData::NewApplyTable() {
  // The counter starts at zero, so the first call makes QORBENCH_APPLY_1 and the next
  // QORBENCH_APPLY_2; a name never repeats within one BenchData, so each insert run starts on an
  // empty table.
  const std::string table = fmt::format("QORBENCH_APPLY_{}", ++applyTables_);
  Make(table, "ID integer not null primary key, NOME varchar(60), VALOR numeric(15,2)");
  return table;
}

double BenchData::InsertRaw(const std::string& table, int rows) {
  const auto t0 = Clock::now();
  auto tr = conn_.StartTransaction();
  auto st = tr.Prepare(fmt::format("insert into {} (ID, NOME, VALOR) values (?, ?, ?)", table));
  for (int i = 1; i <= rows; ++i) {
    // VALOR is i * 1.25 held as an unscaled value at scale 2: for i = 3, 375 at scale 2 is 3.75.
    const std::vector<db::Value> row = {std::int64_t{i}, RowText(i), db::Decimal{i * 125LL, 2}};
    st.Execute(tr, row);
  }
  tr.Commit();
  return Seconds(t0);
}

std::string BenchData::InsertDelta(int rows, int firstId) {
  using namespace packet;
  // The field layout mirrors NewApplyTable's columns, so the delta can be applied to any table it
  // makes.
  Table delta({{"ID", FieldType::Integer}, {"NOME", FieldType::String, 60}, {"VALOR", FieldType::Bcd, 18, 2}});
  for (int i = firstId; i < firstId + rows; ++i) {
    // Each row is marked Inserted, so applying the delta performs inserts only.
    const auto r = delta.Append(RowState::Inserted);
    delta.Set(r, 0, std::int64_t{i});
    delta.Set(r, 1, RowText(i));
    delta.Set(r, 2, Decimal{i * 125LL, 2});
  }
  return WriteXml(delta, true);
}

std::int64_t BenchData::CountRows(const std::string& table) {
  auto tr = conn_.StartTransaction();
  auto c = tr.Query("select count(*) from " + table);
  // Gives -1 when the count query returns no row.
  const std::int64_t n = c.Next() ? c.GetInt64(0) : -1;
  c.Close();
  tr.Commit();
  return n;
}

void BenchData::CreateMixTable(int sessions) {
  Make("QORBENCH_MIX", "ID integer not null primary key, N integer not null");
  conn_.Execute(fmt::format(
      "execute block as declare i integer = 0; begin while (i < {}) do begin i = i + 1; "
      "insert into QORBENCH_MIX values (:i, 0); end end",
      sessions));
}

// A failed drop keeps the table listed and adds its name with the error text to the result; the
// loop goes on to the next table.
std::vector<std::string> BenchData::DropAll() noexcept {
  std::vector<std::string> left, kept;
  for (const auto& table : made_) {
    try {
      conn_.Execute("drop table " + table);
    } catch (const std::exception& e) {
      left.push_back(table + " (" + e.what() + ")");
      kept.push_back(table);
    }
  }
  made_ = std::move(kept);  // a later call tries these again
  return left;
}

}  // namespace qor::bench
