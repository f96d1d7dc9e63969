// The invoice-notice worker: every two hours, or at once on request, asks the vendor's notice
// service which client companies have new electronic invoices and keeps the answer as a short list
// for the desktop modules. Owned by the host's worker registry. wTimeExec, wExecutou and
// FListaEmpresas are guarded by one process-wide mutex and may be used from any thread through the
// public operations; everything else belongs to the worker's thread (or a test driving Ciclo).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/TrabalhadorWeb.h"

namespace qor::net {
class HttpClient;
}

namespace qor::web {

inline constexpr auto kIntervaloFluvia = std::chrono::minutes(120);

class TThreadFluvia : public TTrabalhadorWeb {
 public:
  struct Opcoes {
    std::string url;     // the service's base, "https://host[:port]"; empty: not configured
    std::string caFile;  // trusted CAs for https; empty: the system's bundle
    Tempo tempo{};
    // A database that could not be read at creation is read again after this pause.
    std::chrono::milliseconds esperaReleitura = std::chrono::minutes(1);
    bool iniciaThread = true;  // false: a test drives Ciclo itself
  };

  // Reads the client code and the proxy in the creating thread (a failure is logged and read
  // again from the cycles, never thrown), then starts the thread.
  explicit TThreadFluvia(Opcoes opcoes);
  ~TThreadFluvia() override;

  // Refreshes the list when it is due; ends the worker when the client code is not positive.
  void Ciclo() override;

  // Makes a refresh due at once and empties the list until it completes.
  void ExecutarAgora();
  // Whether a refresh completed since the last ExecutarAgora or ResetarVariaveis.
  bool FimExecute() const;
  void ResetarVariaveis();
  // FListaEmpresas: "[line],[line]..." of the last refresh, "" when nothing is to be reported.
  std::string ListaEmpresas() const;

  // The client code, read at creation or by a later cycle (-1 while the database has not been read).
  std::int32_t CodPersonalizacao() const { return FCodPersonalizacao; }

 private:
  bool LeBanco();
  std::string MontaLista();

  Opcoes opcoes_;
  std::int32_t FCodPersonalizacao = -1;
  std::unique_ptr<net::HttpClient> FHTTP;
  bool bancoLido_ = false;
  bool falhaBancoRegistrada_ = false;
  bool faltaUrlRegistrada_ = false;
  Relogio::time_point proximaLeitura_{};

  // Under the process-wide mutex.
  Relogio::time_point wTimeExec;
  bool wExecutou = false;
  std::string FListaEmpresas;
};

// The kept lines of the service's answer, each wrapped in "[" and "]", joined by ","; "" when
// nothing is kept or the answer cannot be read.
std::string ListaDaResposta(std::string_view resposta);

// The options as section "VENDOR" of ServidorQOR.ini gives them (FLUVIA_URL, FLUVIA_CA_FILE).
TThreadFluvia::Opcoes OpcoesFluviaConfiguradas();

// The worker the host started, or null when none was started.
TThreadFluvia* ThreadFluvia();

// Registers the worker with the host, so that the first session's main module starts it. Program
// start.
void RegistraThreadFluvia();

}  // namespace qor::web
