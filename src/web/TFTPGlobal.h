// The service's FTP client for the vendor's servers: the connection data of each kind of server
// (settings of section [FTP] of ServidorQOR.ini), and listing and downloading that reopen a stale
// session and retry failures within a bounded time. One thread at a time uses an instance.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Ftp.h"

namespace qor::web {

enum class TServerFTP { sfQORReport, sfKaleo, sfFluvia, sfFluviaExpEmp };

class TFTPGlobal : public net::FtpClient {
 public:
  // Injected so tests run the retry loop on a clock they move themselves.
  using Relogio = std::function<std::chrono::steady_clock::time_point()>;
  using Espera = std::function<void(std::chrono::milliseconds)>;

  TFTPGlobal();

  virtual int getCodPersonalizacao();
  // Fills host, user, password and port of a supported kind from the settings; false otherwise.
  virtual bool GetPreencheDadosConexao(TServerFTP prServer);

  // Connects to the server of `prServer`. Raises "TFTPQOR.Connect - Implementar o prServer
  // usado." for a kind without data, and names the missing setting when its host is empty; in both
  // cases no connection is opened. Connection errors go to the caller unchanged.
  void Connect(TServerFTP prServer);
  using net::FtpClient::Connect;  // reconnects with the data already filled

  // The current folder's listing (names, or detail lines when ADetais) into ADest.
  void ListIt(std::vector<std::string>& ADest, const std::string& ASpecifier, bool ADetais);
  // Downloads ASourceFile to ADestFile, overwriting or resuming as asked.
  void GetIt(const std::string& ASourceFile, const std::filesystem::path& ADestFile, bool ACanOverwrite,
             bool AResumo);

  void DefineRelogio(Relogio relogio) { relogio_ = std::move(relogio); }
  void DefineEspera(Espera espera) { espera_ = std::move(espera); }

 protected:
  int FCodPersonalizacao = -1;  // reserved for the client code

 private:
  // What a reopened session must get back.
  struct EstadoSessao {
    std::string pasta;
    net::FtpTransferType tipo;
    bool passivo;
  };

  void ExecutaComRetentativas(const std::function<void()>& operacao);
  void Reabre(const EstadoSessao& estado, std::chrono::steady_clock::time_point inicio);

  // When the session was last opened; empty: not yet.
  std::optional<std::chrono::steady_clock::time_point> wTickInicio;
  Relogio relogio_;
  Espera espera_;
};

}  // namespace qor::web
