// /metrics in the Prometheus text format (version 0.0.4). Every figure is read from counters kept
// without a lock on the call path (see rpc::CallMetrics, the provider and attachment counters) or
// from small registries of their own; none takes the main server lock.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "host/EstadoTrabalhadores.h"
#include "host/uMain.h"
#include "platform/db/Attachments.h"
#include "platform/os/Processes.h"
#include "platform/provider/Counters.h"
#include "platform/rpc/CallMetrics.h"
#include "platform/rpc/Server.h"
#include "remote/PaginasServidor.h"

namespace qor::remote {
namespace {

// A label value: backslash, double quote and line feed escaped.
std::string Rotulo(std::string_view v) {
  // Only the three characters that Prometheus escapes in label values are changed; every other
  // byte passes through. For example, a"b becomes a\"b.
  std::string out;
  // The input size is a lower bound; each escape adds one more character.
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// A bucket bound as Prometheus' own clients write it: "0.005", "1.0", "10.0".
std::string Limite(double v) {
  // A whole number gets one decimal, so 1 gives "1.0" and 10 gives "10.0". Any other number uses
  // fmt's shortest form, so 0.005 gives "0.005".
  return v == static_cast<double>(static_cast<long long>(v)) ? fmt::format("{:.1f}", v) : fmt::format("{}", v);
}

// Collects the whole exposition text in one string, family after family.
class Texto {
 public:
  // The HELP and TYPE lines of a family must come before its samples, so each family is opened
  // once and its samples follow it.
  void Familia(std::string_view nome, std::string_view tipo, std::string_view ajuda) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", nome, ajuda, nome, tipo);
  }
  template <typename T>
  void Amostra(std::string_view nome, std::string_view rotulos, T valor) {
    // An empty label string gives "name value", and any other gives "name{labels} value". For
    // example, ("x", "le=\"+Inf\"", 5) gives x{le="+Inf"} 5. The doubled braces are fmt's escape
    // for a literal brace.
    if (rotulos.empty()) fmt::format_to(std::back_inserter(out_), "{} {}\n", nome, valor);
    else fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", nome, rotulos, valor);
  }
  // Moves the text out, so the Texto is finished after this call.
  std::string Fim() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string TextoMetricas(const rpc::Server& servidor) {
  Texto t;

  std::int64_t tcp = 0, http = 0;
  // Each session counts once, as tcp for rpc::Transport::Tcp and as http for any other transport.
  for (const auto& s : servidor.Sessions()) ++(s->Via() == rpc::Transport::Tcp ? tcp : http);
  t.Familia("servidorqor_sessions", "gauge", "Client sessions open now, by transport.");
  t.Amostra("servidorqor_sessions", "transport=\"tcp\"", tcp);
  t.Amostra("servidorqor_sessions", "transport=\"http\"", http);

  // The calls, errors, unknown calls and histogram below all come from this single read.
  const rpc::CallMetrics::Snapshot chamadas = servidor.Metrics().Read();
  t.Familia("servidorqor_calls_total", "counter", "Calls run, by class and method (both transports).");
  // The calls and errors come from two loops over the same list because each family's samples must
  // follow their own header.
  for (const auto& m : chamadas.methods)
    t.Amostra("servidorqor_calls_total", fmt::format("class=\"{}\",method=\"{}\"", Rotulo(m.className), Rotulo(m.method)),
              m.calls);
  t.Familia("servidorqor_call_errors_total", "counter", "Calls that ended with an error, by class and method.");
  for (const auto& m : chamadas.methods)
    t.Amostra("servidorqor_call_errors_total",
              fmt::format("class=\"{}\",method=\"{}\"", Rotulo(m.className), Rotulo(m.method)), m.errors);
  t.Familia("servidorqor_unknown_calls_total", "counter", "Calls naming a class or method the server does not have.");
  t.Amostra("servidorqor_unknown_calls_total", "", chamadas.unknown);
  t.Familia("servidorqor_call_duration_seconds", "histogram",
            "Time from a decoded call to its answer ready to send, all methods.");
  // Each bucket pairs buckets[i] with the bound kBounds[i].
  for (std::size_t i = 0; i < rpc::CallMetrics::kBounds.size(); ++i)
    t.Amostra("servidorqor_call_duration_seconds_bucket", fmt::format("le=\"{}\"", Limite(rpc::CallMetrics::kBounds[i])),
              chamadas.buckets[i]);
  // The +Inf bucket is written as the total count, as the Prometheus format expects it to equal
  // _count.
  t.Amostra("servidorqor_call_duration_seconds_bucket", "le=\"+Inf\"", chamadas.count);
  t.Amostra("servidorqor_call_duration_seconds_sum", "", chamadas.sumSeconds);
  t.Amostra("servidorqor_call_duration_seconds_count", "", chamadas.count);

  // Relaxed loads read each counter on its own, with no ordering between the two.
  const auto& linhas = provider::Counters();
  t.Familia("servidorqor_rows_fetched_total", "counter", "Rows read into data packets by the providers.");
  t.Amostra("servidorqor_rows_fetched_total", "", linhas.rowsFetched.load(std::memory_order_relaxed));
  t.Familia("servidorqor_rows_applied_total", "counter", "Delta rows that changed a record and were kept.");
  t.Amostra("servidorqor_rows_applied_total", "", linhas.rowsApplied.load(std::memory_order_relaxed));

  t.Familia("servidorqor_database_attachments", "gauge", "Database attachments the process holds now.");
  t.Amostra("servidorqor_database_attachments", "", db::OpenAttachments());
  t.Familia("servidorqor_database_attachments_opened_total", "counter", "Database attachments made since start.");
  t.Amostra("servidorqor_database_attachments_opened_total", "", db::AttachmentsMade());

  // The worker states are read once and shared by the three worker families, so runs, failures and
  // last start describe the same moment.
  const auto trabalhadores = host::EstadoTrabalhadores();
  t.Familia("servidorqor_worker_runs_total", "counter",
            "Finished runs of each background worker (a cycle, or a pass of the task worker).");
  for (const auto& w : trabalhadores)
    t.Amostra("servidorqor_worker_runs_total", fmt::format("worker=\"{}\"", Rotulo(w.Nome)), w.Execucoes);
  t.Familia("servidorqor_worker_failures_total", "counter", "Runs of each background worker that failed.");
  for (const auto& w : trabalhadores)
    t.Amostra("servidorqor_worker_failures_total", fmt::format("worker=\"{}\"", Rotulo(w.Nome)), w.Falhas);
  t.Familia("servidorqor_worker_last_run_timestamp_seconds", "gauge",
            "Start of each background worker's last run, in seconds since the Unix epoch.");
  for (const auto& w : trabalhadores)
    t.Amostra("servidorqor_worker_last_run_timestamp_seconds", fmt::format("worker=\"{}\"", Rotulo(w.Nome)),
              std::chrono::duration<double>(w.Inicio.time_since_epoch()).count());

  t.Familia("process_resident_memory_bytes", "gauge", "Resident memory of the server process.");
  t.Amostra("process_resident_memory_bytes", "", os::ResidentMemoryBytes());
  t.Familia("servidorqor_uptime_seconds", "gauge", "Seconds since the service started.");
  // Uptime is the service clock's now minus the service's recorded start, in fractional seconds.
  t.Amostra("servidorqor_uptime_seconds", "",
            std::chrono::duration<double>(host::TServidorQORServico::Relogio::now() - host::Servico().Inicio()).count());
  return t.Fim();
}

}  // namespace qor::remote
