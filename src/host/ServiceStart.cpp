#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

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

// Why the start failed when the database did not open: the database's name and where it came
// from, so the administrator knows which file to fix. The password is not part of it.
std::string MotivoFalhaBanco(std::string_view erro) {
  const std::filesystem::path arquivo = ArquivoIniServidor();
  std::error_code ec;
  const std::string origem =
      std::filesystem::exists(arquivo, ec)
          ? fmt::format("IP_DNS and DATABASE of section [SERVER] in {}", arquivo.string())
          : fmt::format("{} does not exist, so IP_DNS and DATABASE are empty", arquivo.string());
  return fmt::format("cannot open the database \"{}\" ({}): {}", TUtilitarioServidorQOR::ParametrosConexao().database,
                     origem, erro);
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
    try {
      TUtilitarioServidorQOR::ConnectDB(*ConexaoGlobal);
    } catch (const std::exception& e) {
      // Not in "logerr.xml" (the console cannot connect to read it anyway); the caller reports it.
      FMotivoFalha = MotivoFalhaBanco(e.what());
      return false;
    }
    ConsultaGlobal.Conexao = ConexaoGlobal.get();
    if (!VerificaFirebird()) FinalizarApplication();
    // A server that cannot listen serves nobody: the start has failed, whatever else is running.
    std::string motivo;
    if (!IniciarServidor(motivo)) {
      FMotivoFalha = "the server cannot listen: " + motivo;
      return false;
    }
    IniciaTimer();
    return true;
  } catch (const std::exception& e) {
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
  std::string mensagem, dica;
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
    // The version message is the one a standard Firebird 3 install meets first.
    if (ambiente.versao != "2.5.1" && !ambiente.pastaClienteExiste)
      dica = DicaFirebird3(pasta, marcador, ini.Arquivo().string());
  } catch (const std::exception& e) {
    mensagem = std::string("Ocorreu uma exceção ao retornar a versão do Firebird: ") + e.what();
  }
  if (mensagem.empty()) return true;
  MeuLogMessage(mensagem);
  if (!dica.empty()) MeuLogMessage(dica, 4);
  return false;
}

bool TServidorQORServico::IniciarServidor(std::string& motivo) { return !FIniciarServidor || FIniciarServidor(motivo); }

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
