// What each background worker did last, for the status console and the metrics. Per worker name:
// its runs (a cycle of an outside-service worker, a pass of the task worker) and failures, the last
// run's start, length and result, and the last line it logged. Process-wide and thread-safe: its
// small lock is taken at a run's start and end and when a worker logs, never on a client call's
// path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::host {

struct TEstadoTrabalhador {
  std::string Nome;
  std::uint64_t Execucoes = 0;  // finished runs
  std::uint64_t Falhas = 0;     // of which failed
  bool Executando = false;      // a run is going on now (since Inicio)
  std::chrono::system_clock::time_point Inicio;  // the start of the last run (or of the one going on)
  std::chrono::milliseconds Duracao{0};          // the length of the last finished run
  bool Falhou = false;                           // the last finished run failed
  std::string Resultado;                         // its error, empty when it went well
  std::string UltimaMensagem;                    // the last line the worker logged, in any run
  std::chrono::system_clock::time_point QuandoMensagem;
};

// One run of a worker, on the worker's thread, from construction to destruction; lines logged on
// that thread meanwhile become the worker's last message. Falhou marks the run failed.
class TExecucaoTrabalhador {
 public:
  explicit TExecucaoTrabalhador(std::string_view nome) noexcept;
  ~TExecucaoTrabalhador();
  TExecucaoTrabalhador(const TExecucaoTrabalhador&) = delete;
  TExecucaoTrabalhador& operator=(const TExecucaoTrabalhador&) = delete;

  void Falhou(std::string_view erro) noexcept;

 private:
  std::string nome_;
  std::chrono::steady_clock::time_point inicio_;
  bool falhou_ = false;
  std::string erro_;
  TExecucaoTrabalhador* anterior_;
};

// Every worker that ran at least once, by name.
std::vector<TEstadoTrabalhador> EstadoTrabalhadores();

// Called by the event log: a line logged on a thread running a worker's run is that worker's last
// message. Never throws.
void AnotaMensagemTrabalhador(std::string_view texto, std::chrono::system_clock::time_point quando) noexcept;

}  // namespace qor::host
