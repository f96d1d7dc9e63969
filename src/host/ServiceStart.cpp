#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/Rotinas.h"
#include "host/Trabalhadores.h"
#include "host/uClassesServidorQOR.h"
#include "host/uMain.h"
#include "platform/db/Connection.h"

namespace qor::host {
namespace {

// Linux stand-ins for the suite's Windows client folder and its Firebird 3 marker, and for the
// process names of a Firebird server that is not in Classic mode and of the Guardian.
constexpr const char* kPastaClientePadrao = "/var/lib/servidorqor/bdcli";
constexpr const char* kProcessosServidorPadrao = "fbserver;firebird";
constexpr const char* kProcessosGuardianPadrao = "fbguard";

bool AlgumProcesso(const std::string& nomes) {
  for (const std::string& nome : Divide(nomes, ";"))
    if (!nome.empty() && ContaProcessos(nome) > 0) return true;
  return false;
}

}  // namespace

TServidorQORServico& Servico() {
  static auto* servico = new TServidorQORServico;  // lives as long as the process
  return *servico;
}

TServidorQORServico::TServidorQORServico() = default;

TServidorQORServico::~TServidorQORServico() { ParaTimer(); }

bool TServidorQORServico::ServiceStart() {
  FInsideSalva = false;
  FINICIO = Relogio::now();
  FMotivoFalha.clear();
  if (!TestaGravacao()) return false;
  try {
    CriaTabelas();
    ConexaoGlobal = std::make_unique<db::Connection>();
    // Its statements run under MutexServidor: a row held by someone else must not stop every
    // login, key allocation and status tick for longer than this.
    ConexaoGlobal->SetLockTimeout(LeIniServidor().LeInteiro("SERVER", "LOCK_TIMEOUT_SECONDS", 10));
    TUtilitarioServidorQOR::ConnectDB(*ConexaoGlobal);
    ConsultaGlobal.Conexao = ConexaoGlobal.get();
    if (!VerificaFirebird()) FinalizarApplication();
    IniciarServidor();
    IniciaTimer();
    return true;
  } catch (const std::exception& e) {
    // Not logged here (the database layer's message says it all); the caller reports it.
    FMotivoFalha = e.what();
    return false;
  }
}

bool TServidorQORServico::TestaGravacao() {
  const std::filesystem::path arquivo = PastaPrograma() + "writetest.tmp";
  try {
    std::error_code ec;
    std::filesystem::remove(arquivo, ec);
    if (ec) throw std::runtime_error("Cannot delete file \"" + arquivo.string() + "\". " + ec.message());
    std::ofstream out(arquivo, std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot create file \"" + arquivo.string() + "\". " + std::strerror(errno));
    return true;
  } catch (const std::exception& e) {
    FMotivoFalha = "the program folder cannot be written (see the log)";
    try {
      MeuLogMessage(std::string("A pasta '") + PastaPrograma() + "' está sem permissão de gravação: " + e.what());
    } catch (const std::exception&) {
      // "logerr.xml" cannot be written in that folder either; syslog has the entry.
    }
    return false;
  }
}

bool TServidorQORServico::VerificaFirebird() {
  std::lock_guard lock(MutexServidor);
  std::string mensagem;
  try {
    auto tr = ConexaoGlobal->StartTransaction();
    auto consulta = tr.Query(
        "select RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') as VERSAO_FIREBIRD from rdb$database");
    TAmbienteFirebird ambiente;
    if (consulta.Next()) ambiente.versao = consulta.GetString(consulta.IndexOf("VERSAO_FIREBIRD"));
    consulta.Close();
    tr.Commit();
    const TLeIni ini = LeIniServidor();
    const std::string pasta = ini.LeTexto("SERVER", "BDCLI_FOLDER", kPastaClientePadrao);
    const std::string marcador = ini.LeTexto("SERVER", "FB3_MARKER", pasta + "/fb3.qor");
    std::error_code ec;
    ambiente.pastaClienteExiste = std::filesystem::is_directory(pasta, ec);
    ambiente.marcadorFb3Existe = std::filesystem::exists(marcador, ec);
    if (!ambiente.marcadorFb3Existe) {
      ambiente.servidorNaoClassic = AlgumProcesso(ini.LeTexto("SERVER", "FB_SERVER_PROCESSES", kProcessosServidorPadrao));
      ambiente.guardian = AlgumProcesso(ini.LeTexto("SERVER", "FB_GUARDIAN_PROCESSES", kProcessosGuardianPadrao));
    }
    mensagem = MensagemVerificacaoFirebird(ambiente);
  } catch (const std::exception& e) {
    mensagem = std::string("Ocorreu uma exceção ao retornar a versão do Firebird: ") + e.what();
  }
  if (mensagem.empty()) return true;
  MeuLogMessage(mensagem);
  return false;
}

void TServidorQORServico::IniciarServidor() {
  if (FIniciarServidor) FIniciarServidor();
}

void TServidorQORServico::ServiceStop(bool& Stopped) { Stopped = true; }

void TServidorQORServico::FinalizarApplication() {
  for (TipoTrabalhador tipo : {TipoTrabalhador::Plexa, TipoTrabalhador::Tarefas}) {
    if (TTrabalhador* t = Trabalhador(tipo)) {
      t->Terminate();
      t->WaitFor();
    }
  }
  std::fflush(nullptr);
  // Static destructors would race the threads still running; the process simply ends.
  std::_Exit(0);
}

void TServidorQORServico::ApplicationEvents1Exception(std::string_view message) { MeuLogMessage(message); }

}  // namespace qor::host
