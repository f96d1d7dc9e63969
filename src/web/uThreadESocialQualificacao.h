// The eSocial cadastral-qualification worker: every two hours it uploads the employees and
// individual third parties not yet qualified to the government's batch portal, one file per
// company signed with the company's (or its payroll accountant's) certificate, then downloads the
// portal's result files and records each person's outcome. Owned by the host's worker registry;
// its state belongs to its thread (or to a test driving Ciclo or Passo).
#pragma once

#include <chrono>

#include "web/TrabalhadorWeb.h"

namespace qor::web {

inline constexpr auto kIntervaloQualificacao = std::chrono::minutes(120);

class TThreadESocialQualificacao : public TTrabalhadorWeb {
 public:
  struct Opcoes {
    Tempo tempo{};
    bool iniciaThread = true;  // false: a test drives Ciclo itself
  };

  explicit TThreadESocialQualificacao(Opcoes opcoes);
  ~TThreadESocialQualificacao() override;

  // Runs a pass when one is due: the first at once, each next one 120 minutes after the start of
  // the one before. A pass that fails is logged and tried again at the next due time.
  void Ciclo() override;

  // One pass: send, then download and import. Throws what ended it (the database, mostly); a
  // failed upload or download of one certificate is logged and the pass goes on with the next.
  void Passo();

 private:
  Relogio::time_point proximoPasso_;
};

// Registers the worker with the host, so that the first session's main module starts it. Program
// start.
void RegistraThreadESocialQualificacao();

}  // namespace qor::web
