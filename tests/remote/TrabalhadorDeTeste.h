// A background worker of the outside-service kind for the console's tests: three cycles on its own
// thread, the second failing and the third logging "<name>: último ciclo" before it stops.
#pragma once

#include <stdexcept>
#include <string>

#include "host/EventLog.h"
#include "web/TrabalhadorWeb.h"

namespace qor::test {

class TrabalhadorDeTeste : public web::TTrabalhadorWeb {
 public:
  explicit TrabalhadorDeTeste(const std::string& nome) : TTrabalhadorWeb(nome, std::chrono::milliseconds(1)) {
    Inicia();
  }
  ~TrabalhadorDeTeste() override { Para(); }
  void Ciclo() override {
    if (++ciclos_ == 2) throw std::runtime_error("o segundo ciclo falhou");
    if (ciclos_ == 3) {
      host::MeuLogMessage(Nome() + ": último ciclo");
      Terminate();
    }
  }

 private:
  int ciclos_ = 0;
};

}  // namespace qor::test
