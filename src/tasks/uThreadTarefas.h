// The task worker: once a second it looks at the pending requests, and when something is pending,
// the date has changed or the 240-minute deadline has passed, it runs a pass of the automatic task
// processes (totals, closing, generation, totals, web import, e-mails) on a connection and a
// transaction of its own. Owned by the host's worker registry; Terminate and WaitFor may be called
// from any thread, Ciclo only by the worker's own thread (or a test that started none).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "host/Trabalhadores.h"
#include "tasks/PassoTarefas.h"

namespace qor::tasks {

inline constexpr auto kPrazoTarefas = std::chrono::minutes(240);
inline constexpr int kTaskRetrySecondsPadrao = 60;
inline constexpr int kTaskStopSecondsPadrao = 30;

class TThreadTarefas : public host::TTrabalhador {
 public:
  struct Opcoes {
    TPedidosTarefas* pedidos = &PedidosTarefas();
    std::function<Relogio::time_point()> agora = [] { return Relogio::now(); };
    std::function<void(std::string_view)> log;         // default: the event log
    // Notices and warnings with their event type; default: the event log, or `log` when only
    // that was given.
    std::function<void(std::string_view, std::uint32_t)> logTipo;
    std::function<void(db::Connection&)> conecta;      // default: the connection factory
    std::chrono::seconds esperaNovaTentativa{kTaskRetrySecondsPadrao};  // after a failed pass
    std::chrono::seconds esperaParada{kTaskStopSecondsPadrao};          // WaitFor's bound
    bool iniciaThread = true;  // false: a test drives Ciclo itself
  };

  // Posts every request but the totals (so the first pass runs everything) and starts the loop.
  explicit TThreadTarefas(Opcoes opcoes);
  ~TThreadTarefas() override;
  TThreadTarefas(const TThreadTarefas&) = delete;
  TThreadTarefas& operator=(const TThreadTarefas&) = delete;

  void Terminate() override;
  bool Finished() const override;
  // Waits at most esperaParada for the loop to end; a pass still running then has its statement
  // cancelled and gets a few more seconds, after which the thread is left to end on its own.
  void WaitFor() override;

  // One look at the requests at moment `agora`: runs a pass when one is due. True when it ran one.
  bool Ciclo(Relogio::time_point agora);

 private:
  void Execute();
  void Passo(Relogio::time_point agora, bool fechar);
  bool Terminado() const;

  Opcoes opcoes_;
  TPedidosTarefas& pedidos_;
  Relogio::time_point FDataThread;      // the last pass
  Relogio::time_point prazo_;           // the 240-minute deadline
  Relogio::time_point novaTentativa_;   // no pass before this, after a failed one
  bool primeiraPassada_ = true;

  mutable std::mutex mutex_;            // guards the fields below
  std::condition_variable mudou_;
  bool terminar_ = false;
  bool terminou_ = false;
  db::Connection* FConnection = nullptr;  // the running pass's, for a cancel from WaitFor
  std::thread thread_;
};

// The e-mail step of a pass, provided by the e-mail subsystem at program start; a pass without one
// skips e-mails.
void DefineEnviaEmails(std::function<void(TPassoTarefas&)> passo);

// Registers the worker with the host, so that the first session's main module starts it. Program
// start.
void RegistraThreadTarefas();

}  // namespace qor::tasks
