// The HR-portal worker: every two hours, or at once on request, imports the event files and photos
// the portal left on its FTP server and exports the files and photos the desktop modules queued
// for it. Owned by the host's worker registry; the request operations may be called from any
// thread, everything else belongs to the worker's thread (or a test driving Ciclo).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "web/TrabalhadorWeb.h"

namespace qor::net {
struct HttpResponse;
}

namespace qor::web {

inline constexpr auto kIntervaloKaleo = std::chrono::minutes(120);

enum class ModoKaleo { Completo, Baixar, Enviar, Bloqueio };

class TThreadKaleo : public TTrabalhadorWeb {
 public:
  struct Opcoes {
    std::string url;     // the portal's base, "https://host[:port]"; empty: not configured
    std::string caFile;  // trusted CAs for https; empty: the system's bundle
    Tempo tempo{};
    bool iniciaThread = true;  // false: a test drives Ciclo itself
  };

  explicit TThreadKaleo(Opcoes opcoes);
  ~TThreadKaleo() override;

  // Runs when due: import, export or both, by the mode asked for.
  void Ciclo() override;

  // Each makes a run due at once and returns the request's number, served by the first run that
  // starts after it.
  std::uint64_t ExecutarAgora();
  std::uint64_t ExecutarBaixarArquivos();
  std::uint64_t ExecutarEnviarArquivos();
  std::uint64_t ExecutarBloqueioArquivos();
  // Whether the latest request has been served.
  bool FimExecute() const;
  // Whether request `pedido` has been served.
  bool Atendido(std::uint64_t pedido) const;
  std::string GetMensagemRetornoPHP() const;
  void ResetarVariaveis();

  std::int64_t CodPersonalizacao() const { return FCodPersonalizacao; }

 private:
  struct Execucao;
  std::uint64_t Pede(ModoKaleo modo);
  void Importa(Execucao& e);
  void ImportaArquivo(Execucao& e, const std::string& nome, int tipo);
  void ImportaFotos(Execucao& e);
  void Exporta(Execucao& e, bool somenteBloqueio);
  bool ExportacaoAceita(Execucao& e, const std::string& chave);
  // GET of `caminho` on the portal; throws when it is not configured or does not answer 2xx.
  net::HttpResponse Http(Execucao& e, const std::string& caminho);

  Opcoes opcoes_;
  std::int64_t FCodPersonalizacao = -1;
  bool faltaUrlRegistrada_ = false;

  // Under mutex_: the request fields the remote methods write and read.
  mutable std::mutex mutex_;
  Relogio::time_point wTimeExec;
  bool wExecutou = false;
  std::string wRetornoPHP;
  bool wSomenteBaixar = false;
  bool wSomenteEnviar = false;
  bool wSomenteBloqueio = false;
  std::uint64_t pedido_ = 0;    // the latest request
  std::uint64_t atendido_ = 0;  // the latest request a finished run served
};

// Asks `w` for a run of `modo` and waits for that request's own result, checking every `passo`
// for at most `limite`; throws std::runtime_error when the run did not end in time.
std::string ExecutaKaleoEAguarda(TThreadKaleo& w, ModoKaleo modo, std::chrono::milliseconds limite,
                                 std::chrono::milliseconds passo = std::chrono::milliseconds(100));

// [SERVER] KALEO_WAIT_SECONDS of ServidorQOR.ini (default 600): how long a remote method waits.
std::chrono::seconds EsperaKaleoConfigurada();

// The options as section "VENDOR" of ServidorQOR.ini gives them (KALEO_URL, KALEO_CA_FILE).
TThreadKaleo::Opcoes OpcoesKaleoConfiguradas();

// The worker the host started, or null when none was started.
TThreadKaleo* ThreadKaleo();

// Registers the worker with the host. Program start.
void RegistraThreadKaleo();

}  // namespace qor::web
