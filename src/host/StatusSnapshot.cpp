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
constexpr auto kIntervaloTimer = std::chrono::milliseconds(1000);

using packet::FieldType;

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
  if (!falhou) MeuLogMessage("Não foi possível gravar o arquivo " + nome + ": " + erro);
  falhou = true;
  return false;
}

void TServidorQORServico::SalvaConexoesAtivas() {
  if (FInsideSalva) return;
  FInsideSalva = true;
  FSalvaPendente = !Salva(FCdsActiveConnections, "cdsactive.xml", FFalhaConexoes);
  FInsideSalva = false;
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
  FCdsInfos.Set(r, 2, std::int64_t{Porta()});
  FCdsInfos.Set(r, 3, fmt::format("{} (Pico: {})", ContadorProviders.load(), PicoProviders.load()));
  FCdsInfos.Set(r, 4, fmt::format("{} (Pico: {})", async.Agora, async.Pico));
  FCdsInfos.Set(r, 5, std::int64_t{async.Canceladas});
  FCdsInfos.Set(r, 6, FormataTempoAtivo(std::chrono::duration_cast<std::chrono::seconds>(Relogio::now() - FINICIO)));
  Salva(FCdsInfos, "infos.xml", FFalhaInfos);
  if (FSalvaPendente) SalvaConexoesAtivas();
}

void TServidorQORServico::IniciaTimer() {
  ParaTimer();
  FTimerParado = false;
  FTimer = std::thread([this] {
    auto proximo = Relogio::now() + kIntervaloTimer;
    std::unique_lock lock(FTimerMutex);
    while (!FTimerParar.wait_until(lock, proximo, [this] { return FTimerParado; })) {
      lock.unlock();
      try {
        TimerTimer();
      } catch (const std::exception& e) {
        // A tick that fails must not end the process; the next tick tries again.
        try {
          MeuLogMessage(std::string("Erro no monitor do servidor: ") + e.what());
        } catch (const std::exception&) {
          // Even the log failed; syslog has had its copy.
        }
      }
      lock.lock();
      proximo += kIntervaloTimer;
      if (proximo < Relogio::now()) proximo = Relogio::now() + kIntervaloTimer;  // fell behind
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
