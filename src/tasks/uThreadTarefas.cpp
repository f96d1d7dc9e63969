#include "tasks/uThreadTarefas.h"

#include <ctime>

#include <fmt/format.h>

#include "host/Configuracao.h"
#include "host/EstadoTrabalhadores.h"
#include "host/EventLog.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"

namespace qor::tasks {
namespace {

std::function<void(TPassoTarefas&)> g_enviaEmails;  // set once at program start

// The local calendar date of a moment, as the day-change rule compares them.
std::string Dia(Relogio::time_point t) {
  const std::time_t s = Relogio::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return fmt::format("{:02}/{:02}/{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

// The requests a pass may clear, as they stood when it began.
struct Pedidos {
  bool tarefas, baixa, emails, web, totais;
  std::int32_t codEmp, empresaTotais;
};

Pedidos Fotografa(const TPedidosTarefas& p) {
  return {p.Tarefas, p.Baixa, p.Emails, p.Web, p.Totais, p.CodEmp, p.EmpresaTotais};
}

// A pass that failed as a whole was rolled back: what it took is pending again, besides anything
// posted meanwhile.
void Devolve(const Pedidos& antes, TPedidosTarefas& p) {
  if (antes.tarefas) p.Tarefas = true;
  if (antes.baixa) p.Baixa = true;
  if (antes.emails) p.Emails = true;
  if (antes.web) p.Web = true;
  if (antes.totais) p.Totais = true;
  std::int32_t nenhuma = 0;
  if (antes.codEmp != 0) p.CodEmp.compare_exchange_strong(nenhuma, antes.codEmp);
  nenhuma = 0;
  if (antes.empresaTotais != 0) p.EmpresaTotais.compare_exchange_strong(nenhuma, antes.empresaTotais);
}

int Segundos(const char* chave, int padrao) {
  return std::max(1, host::LeIniServidor().LeInteiro("SERVER", chave, padrao));
}

}  // namespace

TThreadTarefas::TThreadTarefas(Opcoes opcoes) : opcoes_(std::move(opcoes)), pedidos_(*opcoes_.pedidos) {
  if (!opcoes_.log) {
    opcoes_.log = [](std::string_view m) { host::MeuLogMessageSemExcecao(m); };
    if (!opcoes_.logTipo) opcoes_.logTipo = [](std::string_view m, std::uint32_t t) { host::MeuLogMessageSemExcecao(m, t); };
  }
  if (!opcoes_.conecta) opcoes_.conecta = [](db::Connection& c) { host::TUtilitarioServidorQOR::ConnectDB(c); };
  pedidos_.Tarefas = true;
  pedidos_.Baixa = true;
  pedidos_.Emails = true;
  pedidos_.Web = true;
  pedidos_.CodEmp = 0;
  const auto agora = opcoes_.agora();
  FDataThread = agora - std::chrono::hours(24);
  prazo_ = agora;
  novaTentativa_ = Relogio::time_point::min();
  if (opcoes_.iniciaThread) thread_ = std::thread([this] { Execute(); });
}

TThreadTarefas::~TThreadTarefas() {
  Terminate();
  if (thread_.joinable()) {
    if (Finished())
      thread_.join();
    else
      thread_.detach();  // still in a pass after WaitFor gave up; the process is ending
  }
}

void TThreadTarefas::Terminate() {
  std::lock_guard lock(mutex_);
  terminar_ = true;
  mudou_.notify_all();
}

bool TThreadTarefas::Terminado() const {
  std::lock_guard lock(mutex_);
  return terminar_;
}

bool TThreadTarefas::Finished() const {
  std::lock_guard lock(mutex_);
  return terminou_ || !thread_.joinable();
}

void TThreadTarefas::WaitFor() {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;
  if (!mudou_.wait_for(lock, opcoes_.esperaParada, [this] { return terminou_; })) {
    // A statement that does not end on its own is stopped on the database server.
    if (FConnection) FConnection->Cancel();
    if (!mudou_.wait_for(lock, std::chrono::seconds(5), [this] { return terminou_; })) {
      const std::string_view aviso = "A thread de tarefas não terminou a tempo; o processo segue sem esperá-la.";
      opcoes_.logTipo ? opcoes_.logTipo(aviso, 2) : opcoes_.log(aviso);
      return;
    }
  }
  lock.unlock();
  thread_.join();
}

void TThreadTarefas::Execute() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (mudou_.wait_for(lock, std::chrono::seconds(1), [this] { return terminar_; })) break;
    }
    try {
      Ciclo(opcoes_.agora());
    } catch (...) {
      // Ciclo logs what a pass raises; anything else must not end the service.
      opcoes_.log("Erro nos processos de tarefas:\r\rerro desconhecido");
    }
  }
  std::lock_guard lock(mutex_);
  terminou_ = true;
  mudou_.notify_all();
}

bool TThreadTarefas::Ciclo(Relogio::time_point agora) {
  if (agora < novaTentativa_) return false;
  const bool fechar = Dia(FDataThread) != Dia(agora) || pedidos_.Baixa;
  const bool vencido = agora >= prazo_;
  const bool devido = vencido || pedidos_.Tarefas || pedidos_.CodEmp != 0 || pedidos_.Emails || pedidos_.Web ||
                      pedidos_.Totais;
  if (vencido) pedidos_.EmpresaTotais = 0;
  if (!fechar && !devido) return false;
  Passo(agora, fechar);
  return true;
}

void TThreadTarefas::Passo(Relogio::time_point agora, bool fechar) {
  FDataThread = agora;
  const Pedidos antes = Fotografa(pedidos_);
  const bool primeira = primeiraPassada_;
  host::TExecucaoTrabalhador execucao("Tarefas");  // each pass reported to the status console
  db::Connection conexao;
  try {
    opcoes_.conecta(conexao);
    {
      std::lock_guard lock(mutex_);
      FConnection = &conexao;
    }
    auto FTransaction = conexao.StartTransaction();
    TPassoTarefas passo{conexao, FTransaction, pedidos_, agora, [this] { return Terminado(); }, opcoes_.log,
                        opcoes_.logTipo};
    if (primeiraPassada_) {
      primeiraPassada_ = false;
      pedidos_.Totais = true;
      pedidos_.EmpresaTotais = 0;
      CalculaTotais(passo);
    }
    if (fechar) BaixaTarefas(passo);
    if (!pedidos_.Totais) prazo_ = agora + kPrazoTarefas;
    TarefasAutomaticas(passo);
    CalculaTotais(passo);
    TarefasWeb(passo);
    if (g_enviaEmails) g_enviaEmails(passo);
    FTransaction.Commit();
  } catch (const std::exception& e) {
    // The transaction was rolled back as it went out of scope: nothing of the pass stays, so
    // what it took is posted again and tried after a pause.
    execucao.Falhou(e.what());
    opcoes_.log(MensagemErro("Erro nos processos de tarefas:", e.what()));
    Devolve(antes, pedidos_);
    if (primeira) primeiraPassada_ = true;
    novaTentativa_ = agora + opcoes_.esperaNovaTentativa;
  }
  std::lock_guard lock(mutex_);
  FConnection = nullptr;
}

void DefineEnviaEmails(std::function<void(TPassoTarefas&)> passo) { g_enviaEmails = std::move(passo); }

void RegistraThreadTarefas() {
  host::RegistraFabricaTrabalhador(host::TipoTrabalhador::Tarefas, [] {
    TThreadTarefas::Opcoes opcoes;
    opcoes.esperaNovaTentativa = std::chrono::seconds(Segundos("TASK_RETRY_SECONDS", kTaskRetrySecondsPadrao));
    opcoes.esperaParada = std::chrono::seconds(Segundos("TASK_STOP_SECONDS", kTaskStopSecondsPadrao));
    return std::make_unique<TThreadTarefas>(std::move(opcoes));
  });
}

}  // namespace qor::tasks
