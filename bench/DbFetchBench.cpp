// Fetch speed of the database layer against the raw Firebird OO API, in the same run, on the same
// 100,000-row table. Both sides read every column of every row into C++ values, text as UTF-8
// (the work any caller of the layer needs), so the ratio shows what the layer itself costs.
//   db_fetch_bench [--database NAME] [--password P] [--runs N]
// The database NAME (default: a temporary file opened by the embedded engine) is created for the
// run and dropped at its end; on a server give e.g. localhost/3051:/path/bench.fdb.
// Prints "<name> <value> <unit>" lines and "ratio <name> <value>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <firebird/Interface.h>
#include <fmt/format.h>

#include "platform/db/Charset.h"
#include "platform/db/Connection.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 100000;
constexpr const char* kQuery = "select ID, NOME, VALOR, DATA from BENCH_FETCH";

struct Sink {  // keeps the compiler from dropping the reads
  std::int64_t ints = 0;
  std::size_t bytes = 0;
};

void Fill(qor::db::Connection& conn) {
  conn.Execute("recreate table BENCH_FETCH (ID integer not null primary key, NOME varchar(60), "
               "VALOR numeric(15,2), DATA date)");
  conn.Execute(fmt::format(
      "execute block as declare i integer = 0; begin while (i < {}) do begin i = i + 1; "
      "insert into BENCH_FETCH values (:i, 'Cliente São João número ' || :i, :i * 1.25, "
      "dateadd(mod(:i, 3650) day to date '2015-01-01')); end end",
      kRows));
}

double FetchLayer(qor::db::Connection& conn, Sink& sink) {
  const auto t0 = Clock::now();
  auto tr = conn.StartTransaction();
  auto cursor = tr.Query(kQuery);
  std::string text;
  int rows = 0;
  while (cursor.Next()) {
    sink.ints += cursor.GetInt64(0);
    text.clear();
    cursor.AppendString(1, text);
    sink.bytes += text.size();
    sink.ints += cursor.GetDecimal(2).unscaled;
    sink.ints += cursor.GetDate(3).day;
    ++rows;
  }
  cursor.Close();
  tr.Commit();
  if (rows != kRows) throw std::runtime_error("layer fetched a wrong row count");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Check(Firebird::CheckStatusWrapper& st) {
  if (st.getState() & Firebird::IStatus::STATE_ERRORS) {
    char buf[512];
    const ISC_STATUS* v = st.getErrors();
    fb_interpret(buf, sizeof buf, &v);
    throw std::runtime_error(buf);
  }
}

double FetchRaw(Firebird::IAttachment* att, Sink& sink) {
  using namespace Firebird;
  const auto t0 = Clock::now();
  IMaster* master = fb_get_master_interface();
  CheckStatusWrapper st(master->getStatus());
  IUtil* util = master->getUtilInterface();
  const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                               isc_tpb_rec_version, isc_tpb_wait};
  ITransaction* tra = att->startTransaction(&st, sizeof tpb, tpb);
  Check(st);
  IStatement* stmt = att->prepare(&st, tra, 0, kQuery, 3, IStatement::PREPARE_PREFETCH_METADATA);
  Check(st);
  IMessageMetadata* meta = stmt->getOutputMetadata(&st);
  std::vector<unsigned char> buffer(meta->getMessageLength(&st));
  unsigned off[4], nul[4];
  for (unsigned i = 0; i < 4; ++i) {
    off[i] = meta->getOffset(&st, i);
    nul[i] = meta->getNullOffset(&st, i);
  }
  IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
  Check(st);
  std::string text;
  int rows = 0;
  const unsigned char* b = buffer.data();
  while (rs->fetchNext(&st, buffer.data()) == IStatus::RESULT_OK) {
    auto isNull = [&](int i) { return *reinterpret_cast<const short*>(b + nul[i]) != 0; };
    if (!isNull(0)) sink.ints += *reinterpret_cast<const ISC_LONG*>(b + off[0]);
    text.clear();
    if (!isNull(1)) {
      const auto len = *reinterpret_cast<const unsigned short*>(b + off[1]);
      qor::db::AppendWin1252AsUtf8({reinterpret_cast<const char*>(b + off[1] + 2), len}, text);
    }
    sink.bytes += text.size();
    if (!isNull(2)) sink.ints += *reinterpret_cast<const ISC_INT64*>(b + off[2]);
    if (!isNull(3)) {
      unsigned y, m, d;
      util->decodeDate(*reinterpret_cast<const ISC_DATE*>(b + off[3]), &y, &m, &d);
      sink.ints += d;
    }
    ++rows;
  }
  Check(st);
  rs->close(&st);
  Check(st);
  meta->release();
  stmt->free(&st);
  tra->commit(&st);
  Check(st);
  st.dispose();
  if (rows != kRows) throw std::runtime_error("raw API fetched a wrong row count");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  qor::db::ConnectParams params;
  params.user = "SYSDBA";
  params.password = "quillrope";
  int runs = 11;
  std::filesystem::path temp;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--database") params.database = argv[i + 1];
    else if (a == "--password") params.password = argv[i + 1];
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  try {
    qor::db::Connection conn;
    if (params.database.empty()) {
      temp = std::filesystem::temp_directory_path() / fmt::format("qor-bench-{}.fdb", ::getpid());
      params.database = temp.string();
    }
    conn.Create(params);
    Fill(conn);
    Sink sink;
    FetchLayer(conn, sink);  // warm the page cache once for both sides
    std::vector<double> layer, raw;
    for (int r = 0; r < runs; ++r) {  // interleaved, so drift hits both sides alike
      raw.push_back(FetchRaw(conn.Handle(), sink));
      layer.push_back(FetchLayer(conn, sink));
    }
    std::sort(layer.begin(), layer.end());
    std::sort(raw.begin(), raw.end());
    // Best run of each side: on a shared machine, noise only ever adds time.
    const double layerRate = kRows / layer.front();
    const double rawRate = kRows / raw.front();
    std::printf("db_fetch_raw %.0f rows/s\n", rawRate);
    std::printf("db_fetch_layer %.0f rows/s\n", layerRate);
    std::printf("ratio db_fetch_layer_vs_raw %.3f\n", layerRate / rawRate);
    conn.Drop();
    return sink.bytes == 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "db_fetch_bench: %s\n", e.what());
    if (!temp.empty()) std::filesystem::remove(temp);
    return 1;
  }
}
