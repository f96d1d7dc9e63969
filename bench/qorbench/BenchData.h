// The benchmarks' own tables and the database side of each comparison: the same rows fetched and
// inserted through platform/db in this process. Tables are named QORBENCH_*; every one made is
// dropped again by DropAll(). Used by qorbench (in the database the server serves) and by
// provider_bench (in a database of its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/Connection.h"

namespace qor::bench {

class BenchData {
 public:
  // Works on `conn`, which must outlive it.
  explicit BenchData(db::Connection& conn) : conn_(conn) {}

  // QORBENCH_FETCH with `rows` rows (integer, accented text, NUMERIC(15,2), date), made anew.
  void CreateFetchTable(int rows);
  static std::string FetchQuery();
  // Reads every row and column into C++ values, text as UTF-8; returns the seconds taken.
  double FetchRaw(int expectedRows);

  // A new, empty insert target, QORBENCH_APPLY_<n>, so no side pays for another's garbage.
  std::string NewApplyTable();
  // `rows` inserts as one prepared statement in one transaction; returns the seconds taken.
  double InsertRaw(const std::string& table, int rows);
  // The same rows as an insert delta, ready to send; their IDs start at `firstId`.
  static std::string InsertDelta(int rows, int firstId = 1);
  // The rows `table` holds now.
  std::int64_t CountRows(const std::string& table);

  // QORBENCH_MIX, one counter row per session, for the mixed load's script.
  void CreateMixTable(int sessions);

  // Drops every table made; returns those the server still uses (with why), kept for a later try.
  std::vector<std::string> DropAll() noexcept;

 private:
  void Make(const std::string& table, const std::string& columns);

  db::Connection& conn_;
  std::vector<std::string> made_;
  int applyTables_ = 0;
};

}  // namespace qor::bench
