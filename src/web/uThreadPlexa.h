// The link to the vendor: every 30 seconds the worker compresses and uploads the maintenance
// monitoring files the desktop modules leave, e-mails the vendor's support when the database's
// maintenance looks neglected or a corruption was recorded, and once a day (at an hour that
// depends on the client code and the month) exchanges versions, warnings, news and courses with
// the vendor's web service, storing the reply in TUPDATE and in the two files the modules read.
// One cycle runs on the worker's thread (or a test's); each has its own connection and transaction.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "platform/db/Value.h"
#include "web/TrabalhadorWeb.h"

namespace qor::db {
class Connection;
class Transaction;
}  // namespace qor::db

namespace qor::web {

// Whether the daily exchange may run now: the hour reaches 8 + the code's last digit in even
// months (17 − it in odd ones) and the minute reaches the worker's random minute.
bool PortaoAberto(std::int64_t codigoCliente, int mes, int hora, int minuto, int minutoSorteado);

// The body of the maintenance e-mail, or "" for none.
std::string CorpoManutencao(std::optional<db::Date> ultimaManutencao, const db::Date& hoje,
                            const std::string& sistemasExternos, const std::string& motivoCorrupcao);

class TThreadPlexa : public TTrabalhadorWeb {
 public:
  struct Opcoes {
    Tempo tempo;                                      // default: the real clock and sleep
    std::optional<int> minutoSorteado;                // default: drawn once, 1 to 59
    std::function<std::array<std::string, 8>()> versoes;  // the modules' versions, slots 1 to 8
    std::function<void(std::string_view)> log;        // default: the event log
  };
  explicit TThreadPlexa(Opcoes opcoes);
  ~TThreadPlexa() override;

  void Ciclo() override;
  int MinutoSorteado() const { return minuto_; }

 private:
  struct Personalizacao;
  struct Update;
  void EnviaMonitoramento(std::int64_t codigo, db::Transaction& tr);
  void EnviaEmailManutencao(std::int64_t codigo, const std::string& corpo);
  void Troca(const Personalizacao& p, const Update& u, db::Transaction& tr);

  Opcoes opcoes_;
  int minuto_ = 1;
  std::optional<db::Date> ultimaManutencao_;  // kept when a later read fails
  bool avisouSemSoap_ = false;
  bool avisouSemEmail_ = false;
};

// The modules folder (MODULES_FOLDER: default the program folder with its "/servidor/" replaced by
// "/modulos/") and the update folder (UPDATE_FOLDER: "/update/"), each with a trailing "/".
std::string PastaModulos();
std::string PastaUpdate();

// Registers the worker with the host (program start); `versoes` reads the modules' versions.
void RegistraThreadPlexa(std::function<std::array<std::string, 8>()> versoes);

}  // namespace qor::web
