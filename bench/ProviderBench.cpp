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
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/db/Connection.h"
#include "platform/packet/DataPacket.h"
#include "platform/provider/DataSetProvider.h"
#include "qorbench/BenchData.h"

namespace {

using Clock = std::chrono::steady_clock;
using qor::bench::BenchData;
constexpr int kFetchRows = 100000;
constexpr int kApplyRows = 10000;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double FetchProvider(qor::db::Connection& conn) {
  const auto t0 = Clock::now();
  qor::provider::DataSetProvider p("dspBench", BenchData::FetchQuery(), -1);
  if (p.GetRecords(conn, -1, "", {}).empty()) throw std::runtime_error("the provider wrote no packet");
  return Seconds(t0);
}

double InsertProvider(qor::db::Connection& conn, const std::string& table, const std::string& delta) {
  const auto t0 = Clock::now();
  qor::provider::DataSetProvider p("dspBench", "select * from " + table, -1);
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
    BenchData data(conn);
    data.CreateFetchTable(kFetchRows);
    data.FetchRaw(kFetchRows);  // warm the cache for both sides
    const std::string delta = BenchData::InsertDelta(kApplyRows);
    std::vector<double> raw, prov, ins, app;
    for (int r = 0; r < runs; ++r) {  // interleaved, so drift hits both sides alike
      raw.push_back(data.FetchRaw(kFetchRows));
      prov.push_back(FetchProvider(conn));
      // Each side inserts into a new, empty table: deleted rows of an earlier run would make one
      // side pay for the other's garbage collection.
      ins.push_back(data.InsertRaw(data.NewApplyTable(), kApplyRows));
      app.push_back(InsertProvider(conn, data.NewApplyTable(), delta));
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
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "provider_bench: %s\n", e.what());
    if (!temp.empty()) std::filesystem::remove(temp);
    return 1;
  }
}
