// The six background workers. Each is started once, by its starter in TUtilitarioServidorQOR, when
// the first client session creates its main module; a subsystem that provides a worker registers
// its factory at program start. A worker nobody registered is simply never started.
// Thread-safe: starters and lookups may run on any thread.
#pragma once

#include <functional>
#include <memory>

namespace qor::host {

class TTrabalhador {
 public:
  virtual ~TTrabalhador() = default;
  virtual void Terminate() = 0;         // asks the worker to stop at its next check
  virtual bool Finished() const = 0;
  virtual void WaitFor() = 0;           // joins the worker's thread
};

enum class TipoTrabalhador { Plexa, Tarefas, Kaleo, Fluvia, QCESocial, QCKaleo };

using FabricaTrabalhador = std::function<std::unique_ptr<TTrabalhador>()>;

void RegistraFabricaTrabalhador(TipoTrabalhador tipo, FabricaTrabalhador fabrica);

// Starts the worker unless it was started before (running or ended: never restarted). Returns
// whether this call started it.
bool IniciaTrabalhador(TipoTrabalhador tipo);

// The started worker, or null. Lives until the process ends.
TTrabalhador* Trabalhador(TipoTrabalhador tipo);

// At the service stop: asks every started worker to stop, then waits for those still running.
void ParaTrabalhadores();

}  // namespace qor::host
