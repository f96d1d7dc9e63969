// The common base of the background workers that talk to outside services: a thread at the lowest
// scheduling priority that runs one cycle, sleeps, and runs the next until it is asked to stop.
// The clock and the sleep are injected, so a test runs single cycles (Ciclo) on its own thread and
// moves time itself. Terminate, Finished and WaitFor may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/Trabalhadores.h"

namespace qor::web {

using Relogio = std::chrono::system_clock;

class TTrabalhadorWeb : public host::TTrabalhador {
 public:
  struct Tempo {
    std::function<Relogio::time_point()> agora;                      // default: the system clock
    std::function<void(std::chrono::milliseconds)> dorme;            // default: waits, waking on Terminate
  };

  // `nome` names the worker in the log; `intervalo` is the pause between two cycles.
  TTrabalhadorWeb(std::string nome, std::chrono::milliseconds intervalo, Tempo tempo = {});
  ~TTrabalhadorWeb() override;
  TTrabalhadorWeb(const TTrabalhadorWeb&) = delete;
  TTrabalhadorWeb& operator=(const TTrabalhadorWeb&) = delete;

  // Starts the thread; a derived worker calls it once it is fully built.
  void Inicia();
  void Terminate() override;
  bool Finished() const override;
  // Waits at most `limite` (default 30 s) for the thread to end; a thread still busy then is left
  // to end with the process.
  void WaitFor() override;
  bool Terminated() const;

  // One cycle of the worker's work. Called by the thread, or by a test. A derived worker calls
  // Para() in its own destructor, so no cycle runs on a half-destroyed object.
  virtual void Ciclo() = 0;
  // Terminate, then WaitFor.
  void Para();

  std::chrono::milliseconds limiteParada{30000};

 protected:
  Relogio::time_point Agora() const { return tempo_.agora(); }
  // Sleeps `d` (the injected sleep in tests); returns false when the worker was asked to stop.
  bool Dorme(std::chrono::milliseconds d);
  const std::string& Nome() const { return nome_; }

 private:
  void Executa();

  std::string nome_;
  std::chrono::milliseconds intervalo_;
  Tempo tempo_;
  mutable std::mutex mutex_;
  std::condition_variable mudou_;
  bool terminar_ = false;
  bool terminou_ = false;
  std::thread thread_;
};

// Fixed Brazilian formats, whatever the machine's locale: "dd/mm/yyyy", "hh:nn:ss" (local time)
// and decimals with "," and the given number of places.
std::string DataBR(Relogio::time_point t);
std::string HoraBR(Relogio::time_point t);
std::string DecimalBR(double valor, int casas);

// Text files of the suite's Windows side: Windows-1252 bytes read as UTF-8, and UTF-8 written as
// Windows-1252 (characters it lacks become '?'). Throw std::runtime_error naming the file.
std::string LeTextoWin1252(const std::string& arquivo);
void GravaTextoWin1252(const std::string& arquivo, std::string_view utf8);

}  // namespace qor::web
