#include <exception>

#include <fmt/format.h>

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/uMain.h"
#include "platform/packet/DataPacket.h"

namespace qor::host {
namespace {

constexpr int kTentativasGravacao = 3;

using packet::FieldType;

// Logs why a tick of the monitor failed. Never throws: it runs in the timer thread's last catch.
void LogaErroMonitor(std::exception_ptr erro) noexcept {
  try {
    std::string texto = "exceção desconhecida";
    try {
      std::rethrow_exception(erro);
    } catch (const std::exception& e) {
      texto = e.what();
    } catch (...) {
      // Not a standard exception: it has no text, the generic one stays.
    }
    MeuLogMessageSemExcecao("Erro no monitor do servidor: " + texto);
  } catch (...) {
    // Not even the text could be built (out of memory): this streak goes unlogged.
  }
}

}  // namespace

std::string FormataTempoAtivo(std::chrono::seconds ativo) {
  const long long s = ativo.count() < 0 ? 0 : ativo.count();
  return fmt::format("{}:{:02}:{:02}:{:02}", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
}

void TServidorQORServico::CriaTabelas() {
  FCdsActiveConnections = packet::Table({{"ID", FieldType::Integer},
                                         {"User_Windows", FieldType::String, 100},
                                         {"Pc_Name", FieldType::String, 100},
                                         {"IP_Client", FieldType::String, 100}});
  FCdsInfos = packet::Table({{"bdNRCONEXOES", FieldType::String, 100},
                             {"bdNRSTANDBY", FieldType::Integer},
                             {"bdPORTATCP", FieldType::Integer},
                             {"bdPROVIDERS", FieldType::String, 100},
                             {"bdASYNCNOW", FieldType::String, 100},
                             {"bdASYNCCANC", FieldType::Integer},
                             {"bdSTARTUP", FieldType::String, 100}});
}

bool TServidorQORServico::Salva(const packet::Table& tabela, const std::string& nome, bool& falhou) {
  std::string erro;
  for (int i = 0; i < kTentativasGravacao; ++i) {
    try {
      packet::SaveToFile(tabela, PastaPrograma() + nome);
      falhou = false;
      return true;
    } catch (const std::exception& e) {
      erro = e.what();
    }
  }
  if (falhou) return false;
  // Marked before logging, and logged without letting the log's own failure out: on a full disk
  // "logerr.xml" fails too, and that must neither repeat the entry every second nor skip the mark.
  falhou = true;
  MeuLogMessageSemExcecao("Não foi possível gravar o arquivo " + nome + ": " + erro);
  return false;
}

void TServidorQORServico::SalvaConexoesAtivas() {
  if (FInsideSalva) return;
  FInsideSalva = true;
  // Released on every way out: left set, no later change would ever be saved.
  struct Libera {
    bool& dentro;
    ~Libera() { dentro = false; }
  } libera{FInsideSalva};
  FSalvaPendente = true;  // until this save succeeds
  FSalvaPendente = !Salva(FCdsActiveConnections, "cdsactive.xml", FFalhaConexoes);
}

void TServidorQORServico::AdicionaConexaoAtiva(std::int32_t id, std::string_view usuario,
                                               std::string_view computador, std::string_view ip) {
  std::lock_guard lock(MutexServidor);
  const std::size_t r = FCdsActiveConnections.Append();
  FCdsActiveConnections.Set(r, 0, std::int64_t{id});
  FCdsActiveConnections.Set(r, 1, std::string(usuario));
  FCdsActiveConnections.Set(r, 2, std::string(computador));
  FCdsActiveConnections.Set(r, 3, std::string(ip));
  SalvaConexoesAtivas();
}

bool TServidorQORServico::RemoveConexaoAtiva(std::int32_t id) {
  std::lock_guard lock(MutexServidor);
  const auto r = FCdsActiveConnections.Locate(0, std::int64_t{id});
  if (!r) return false;
  FCdsActiveConnections.Delete(*r);
  SalvaConexoesAtivas();
  return true;
}

std::size_t TServidorQORServico::ConexoesAtivas() const {
  std::lock_guard lock(MutexServidor);
  return FCdsActiveConnections.RowCount();
}

bool TServidorQORServico::ExisteConexaoDoUsuario(std::string_view usuario) const {
  std::lock_guard lock(MutexServidor);
  return FCdsActiveConnections.Locate(1, std::string(usuario)).has_value();
}

void TServidorQORServico::TimerTimer() {
  std::lock_guard lock(MutexServidor);
  const auto& fontes = FontesStatus();
  const long long conexoes = static_cast<long long>(FCdsActiveConnections.RowCount());
  const long long sessoes = static_cast<long long>(RegistroSessoes.size());
  const TContagemAsync async = fontes.ContagemAsync ? fontes.ContagemAsync() : TContagemAsync{};
  FCdsInfos.Clear();
  const std::size_t r = FCdsInfos.Append();
  FCdsInfos.Set(r, 0, fmt::format("{} (Pico: {})", conexoes, sessoes));
  FCdsInfos.Set(r, 1, std::int64_t{sessoes - conexoes});
  // The port clients can reach, not a setting edited since the start or one out of range.
  const int porta = fontes.PortaTcp ? fontes.PortaTcp() : 0;
  FCdsInfos.Set(r, 2, std::int64_t{porta > 0 ? porta : Porta()});
  FCdsInfos.Set(r, 3, fmt::format("{} (Pico: {})", ContadorProviders.load(), PicoProviders.load()));
  FCdsInfos.Set(r, 4, fmt::format("{} (Pico: {})", async.Agora, async.Pico));
  FCdsInfos.Set(r, 5, std::int64_t{async.Canceladas});
  FCdsInfos.Set(r, 6, FormataTempoAtivo(std::chrono::duration_cast<std::chrono::seconds>(Relogio::now() - FINICIO)));
  Salva(FCdsInfos, "infos.xml", FFalhaInfos);
  if (FSalvaPendente) SalvaConexoesAtivas();
}

void TServidorQORServico::IniciaTimer(std::chrono::milliseconds intervalo) {
  ParaTimer();
  FTimerParado = false;
  FTimer = std::thread([this, intervalo] {
    bool falhando = false;  // the current streak of failing ticks has been logged
    auto proximo = Relogio::now() + intervalo;
    std::unique_lock lock(FTimerMutex);
    while (!FTimerParar.wait_until(lock, proximo, [this] { return FTimerParado; })) {
      lock.unlock();
      try {
        TimerTimer();
        falhando = false;
      } catch (...) {
        // A tick that fails must not end the process (nothing may escape a thread body); the
        // next tick tries again. One entry per streak, not one a second.
        if (!falhando) LogaErroMonitor(std::current_exception());
        falhando = true;
      }
      lock.lock();
      proximo += intervalo;
      if (proximo < Relogio::now()) proximo = Relogio::now() + intervalo;  // fell behind
    }
  });
}

void TServidorQORServico::ParaTimer() {
  {
    std::lock_guard lock(FTimerMutex);
    FTimerParado = true;
  }
  FTimerParar.notify_all();
  if (FTimer.joinable()) FTimer.join();
}

}  // namespace qor::host
