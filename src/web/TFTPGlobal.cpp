// The vendor's FTP servers: their connection data read from the settings, and the retry loop of
// listing and downloading.
#include "web/TFTPGlobal.h"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "host/Configuracao.h"

namespace qor::web {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSessaoVelha{59'999};  // a session opened longer ago is reopened first
constexpr milliseconds kPrazoRetentativas{120'000};
constexpr milliseconds kIntervaloRetentativas{1'000};
constexpr const char* kSecao = "FTP";
constexpr int kPortaPadrao = 21;

// The settings of one kind of server: their key prefix and the defaults of its login.
struct DadosServidor {
  const char* prefixo;
  const char* usuario;
  const char* senha;
};

const DadosServidor* DadosDe(TServerFTP prServer) {
  static constexpr DadosServidor kQORReport{"QORREPORT", "tirel", "bravo31572864"};
  static constexpr DadosServidor kKaleo{"KALEO", "dat", "k52738194rowan"};
  switch (prServer) {
    case TServerFTP::sfQORReport:
      return &kQORReport;
    case TServerFTP::sfKaleo:
      return &kKaleo;
    case TServerFTP::sfFluvia:
    case TServerFTP::sfFluviaExpEmp:
      break;
  }
  return nullptr;
}

std::string Chave(const DadosServidor& dados, const char* campo) { return std::string(dados.prefixo) + "_" + campo; }

}  // namespace

TFTPGlobal::TFTPGlobal()
    : relogio_([] { return std::chrono::steady_clock::now(); }),
      espera_([](milliseconds tempo) { std::this_thread::sleep_for(tempo); }) {}

int TFTPGlobal::getCodPersonalizacao() { return -1; }

bool TFTPGlobal::GetPreencheDadosConexao(TServerFTP prServer) {
  const DadosServidor* dados = DadosDe(prServer);
  if (dados == nullptr) return false;
  const host::TLeIni ini = host::LeIniServidor();
  SetHost(ini.LeTexto(kSecao, Chave(*dados, "HOST"), ""));
  SetUser(ini.LeTexto(kSecao, Chave(*dados, "USER"), dados->usuario));
  SetPassword(ini.LeTexto(kSecao, Chave(*dados, "PASSWORD"), dados->senha));
  SetPort(ini.LeInteiro(kSecao, Chave(*dados, "PORT"), kPortaPadrao));
  return true;
}

void TFTPGlobal::Connect(TServerFTP prServer) {
  if (!GetPreencheDadosConexao(prServer)) throw std::runtime_error("TFTPQOR.Connect - Implementar o prServer usado.");
  if (Host().empty()) {
    const DadosServidor* dados = DadosDe(prServer);
    const std::string chave = dados != nullptr ? Chave(*dados, "HOST") : "o servidor";
    throw std::runtime_error("TFTPQOR.Connect - O servidor FTP não está configurado: defina " + chave +
                             " na seção [FTP] de ServidorQOR.ini.");
  }
  Connect();
  wTickInicio = relogio_();
}

void TFTPGlobal::ListIt(std::vector<std::string>& ADest, const std::string& ASpecifier, bool ADetais) {
  ExecutaComRetentativas([&] { ADest = List(ASpecifier, ADetais); });
}

void TFTPGlobal::GetIt(const std::string& ASourceFile, const std::filesystem::path& ADestFile, bool ACanOverwrite,
                       bool AResumo) {
  std::error_code erro;
  // A refusal no retry can change: it fails at once instead of after two minutes.
  if (!ACanOverwrite && !AResumo && std::filesystem::exists(ADestFile, erro)) {
    throw net::FtpError("the local file " + ADestFile.string() + " already exists", "");
  }
  ExecutaComRetentativas([&] { Get(ASourceFile, ADestFile, ACanOverwrite, AResumo); });
}

void TFTPGlobal::ExecutaComRetentativas(const std::function<void()>& operacao) {
  const EstadoSessao estado{CurrentDir(), TransferType(), Passive()};
  const auto inicio = relogio_();
  for (;;) {
    if (!wTickInicio) wTickInicio = relogio_();
    // Long imports never run on a stale control connection.
    if (relogio_() - *wTickInicio > kSessaoVelha && Connected()) Reabre(estado, inicio);
    try {
      operacao();
      return;
    } catch (const std::exception&) {
      wTickInicio = relogio_();
      if (relogio_() - inicio > kPrazoRetentativas) throw;  // the last error goes to the caller
    }
    espera_(kIntervaloRetentativas);
    Reabre(estado, inicio);
  }
}

// A new session back in the remembered folder, mode and type. A failing reopen is tried again a
// second later while the operation's time lasts; then its error goes to the caller, so a server
// that is gone never holds the caller forever.
void TFTPGlobal::Reabre(const EstadoSessao& estado, std::chrono::steady_clock::time_point inicio) {
  for (;;) {
    try {
      Disconnect();
      Connect();
      SetTransferType(estado.tipo);
      SetPassive(estado.passivo);
      wTickInicio = relogio_();
      if (!estado.pasta.empty()) ChangeDir(estado.pasta);
      return;
    } catch (const std::exception&) {
      if (relogio_() - inicio > kPrazoRetentativas) throw;
    }
    espera_(kIntervaloRetentativas);
  }
}

}  // namespace qor::web
