// The preliminary-admission worker: every minute it asks the vendor's HR portal for the
// preliminary admissions of each company that publishes to it, and hands each one to the helper
// robot's "QCKaleoSocial.pas" script. Owned by the host's worker registry; its state belongs to its
// thread (or to a test driving Ciclo or Passo).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "web/TrabalhadorWeb.h"

namespace qor::web {

inline constexpr auto kIntervaloAdmissaoPreliminar = std::chrono::seconds(60);

class TThreadESocialQualificacaoKaleoSocial : public TTrabalhadorWeb {
 public:
  struct Opcoes {
    std::string url;     // the HR portal's base, "https://host[:port]"; empty: not configured
    std::string caFile;  // trusted CAs for https; empty: the system's bundle
    Tempo tempo{};
    bool iniciaThread = true;  // false: a test drives Ciclo itself
  };

  explicit TThreadESocialQualificacaoKaleoSocial(Opcoes opcoes);
  ~TThreadESocialQualificacaoKaleoSocial() override;

  // Runs a pass when one is due: the first at once, each next one a minute after the start of the
  // one before. A failed pass is logged when its error differs from the last one logged.
  void Ciclo() override;

  // One pass over the companies; throws what ended it (the remaining companies wait for the next).
  void Passo();

 private:
  Opcoes opcoes_;
  Relogio::time_point proximoPasso_;
  std::string ultimoErro_;
  bool faltaUrlRegistrada_ = false;
};

// The parameter text of each admission of the portal's answer (a JSON array of flat objects
// whose members are read by position): the 3rd member, the 5th as a date "dd/mm/yyyy", the 7th
// and the 8th, each followed by "^". An empty answer or one without objects gives none. Throws
// std::invalid_argument for an answer that is not such an array, or a date that cannot be read.
std::vector<std::string> ParametrosAdmissoes(std::string_view resposta);

// The options as section "VENDOR" of ServidorQOR.ini gives them (KALEO_URL, KALEO_CA_FILE).
TThreadESocialQualificacaoKaleoSocial::Opcoes OpcoesAdmissaoPreliminarConfiguradas();

// Registers the worker with the host, so that the first session's main module starts it. Program
// start.
void RegistraThreadESocialQualificacaoKaleoSocial();

}  // namespace qor::web
