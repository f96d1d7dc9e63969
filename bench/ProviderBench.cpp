// Cost of the dataset provider against plain database access, in the same run: fetching 100,000
// rows as a data packet (AS_GetRecords' work) against reading them through platform/db, and
// resolving a 10,000-row insert delta (AS_ApplyUpdates' work) against the same inserts as one
// prepared statement in one transaction.
//   provider_bench [--database NAME] [--password P] [--runs N]
// The database (default: a temporary file opened by the embedded engine) is created for the run
// and dropped after it. Prints "<name> <value> <unit>" lines and "ratio <name> <value>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/db/Connection.h"
#include "platform/packet/DataPacket.h"
#include "platform/provider/DataSetProvider.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFetchRows = 100000;
constexpr int kApplyRows = 10000;
constexpr const char* kQuery = "select ID, NOME, VALOR, DATA from BENCH_FETCH";

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double FetchRaw(qor::db::Connection& conn, std::size_t& sink) {
  const auto t0 = Clock::now();
  auto tr = conn.StartTransaction();
  auto c = tr.Query(kQuery);
  std::string text;
  while (c.Next()) {
    sink += static_cast<std::size_t>(c.GetInt64(0));
    text.clear();
    c.AppendString(1, text);
    sink += text.size() + static_cast<std::size_t>(c.GetDecimal(2).unscaled) + c.GetDate(3).day;
  }
  c.Close();
  tr.Commit();
  return Seconds(t0);
}

double FetchProvider(qor::db::Connection& conn, std::size_t& sink) {
  const auto t0 = Clock::now();
  qor::provider::DataSetProvider p("dspBench", kQuery, -1);
  sink += p.GetRecords(conn, -1, "", {}).size();
  return Seconds(t0);
}

// Each side inserts into a new, empty table: deleted rows of an earlier run would make one side
// pay for the other's garbage collection.
void FreshApplyTable(qor::db::Connection& conn) {
  conn.Execute("recreate table BENCH_APPLY (ID integer not null primary key, NOME varchar(60), VALOR numeric(15,2))");
}

double InsertRaw(qor::db::Connection& conn) {
  FreshApplyTable(conn);
  const auto t0 = Clock::now();
  auto tr = conn.StartTransaction();
  auto st = tr.Prepare("insert into BENCH_APPLY (ID, NOME, VALOR) values (?, ?, ?)");
  for (int i = 1; i <= kApplyRows; ++i) {
    const std::vector<qor::db::Value> row = {std::int64_t{i}, fmt::format("Cliente São João {}", i),
                                             qor::db::Decimal{i * 125LL, 2}};
    st.Execute(tr, row);
  }
  tr.Commit();
  return Seconds(t0);
}

std::string InsertDelta() {
  using namespace qor::packet;
  Table delta({{"ID", FieldType::Integer}, {"NOME", FieldType::String, 60}, {"VALOR", FieldType::Bcd, 18, 2}});
  for (int i = 1; i <= kApplyRows; ++i) {
    const auto r = delta.Append(RowState::Inserted);
    delta.Set(r, 0, std::int64_t{i});
    delta.Set(r, 1, fmt::format("Cliente São João {}", i));
    delta.Set(r, 2, Decimal{i * 125LL, 2});
  }
  return WriteXml(delta, true);
}

double InsertProvider(qor::db::Connection& conn, const std::string& delta) {
  FreshApplyTable(conn);
  const auto t0 = Clock::now();
  qor::provider::DataSetProvider p("dspBench", "select * from BENCH_APPLY", -1);
  const auto r = p.ApplyUpdates(conn, delta, 0);
  if (r.errorCount != 0) throw std::runtime_error("the delta failed: " + r.errorPacket);
  return Seconds(t0);
}

double Best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  qor::db::ConnectParams params;
  params.user = "SYSDBA";
  params.password = "quillrope";
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--database") params.database = argv[i + 1];
    else if (a == "--password") params.password = argv[i + 1];
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::filesystem::path temp;
  if (params.database.empty()) {
    temp = std::filesystem::temp_directory_path() / fmt::format("qor-provider-bench-{}.fdb", ::getpid());
    params.database = temp.string();
  }
  try {
    qor::db::Connection conn;
    conn.Create(params);
    conn.Execute("create table BENCH_FETCH (ID integer not null primary key, NOME varchar(60), "
                 "VALOR numeric(15,2), DATA date)");
    conn.Execute(fmt::format(
        "execute block as declare i integer = 0; begin while (i < {}) do begin i = i + 1; "
        "insert into BENCH_FETCH values (:i, 'Cliente São João número ' || :i, :i * 1.25, "
        "dateadd(mod(:i, 3650) day to date '2015-01-01')); end end",
        kFetchRows));
    std::size_t sink = 0;
    FetchRaw(conn, sink);  // warm the cache for both sides
    const std::string delta = InsertDelta();
    std::vector<double> raw, prov, ins, app;
    for (int r = 0; r < runs; ++r) {  // interleaved, so drift hits both sides alike
      raw.push_back(FetchRaw(conn, sink));
      prov.push_back(FetchProvider(conn, sink));
      ins.push_back(InsertRaw(conn));
      app.push_back(InsertProvider(conn, delta));
    }
    const double rawRate = kFetchRows / Best(raw), provRate = kFetchRows / Best(prov);
    const double insRate = kApplyRows / Best(ins), appRate = kApplyRows / Best(app);
    std::printf("fetch_db %.0f rows/s\n", rawRate);
    std::printf("fetch_provider %.0f rows/s\n", provRate);
    std::printf("ratio fetch_provider_vs_db %.3f\n", provRate / rawRate);
    std::printf("insert_prepared %.0f rows/s\n", insRate);
    std::printf("insert_delta %.0f rows/s\n", appRate);
    std::printf("ratio insert_delta_vs_prepared %.3f\n", appRate / insRate);
    conn.Drop();
    return sink == 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "provider_bench: %s\n", e.what());
    if (!temp.empty()) std::filesystem::remove(temp);
    return 1;
  }
}
