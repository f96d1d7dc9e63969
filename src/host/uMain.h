// The service: start-up checks, the process-wide objects, the table of connected clients
// ("cdsactive.xml") and the one-second status snapshot ("infos.xml"). One instance per process;
// its tables are guarded by MutexServidor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/packet/Table.h"

namespace qor::host {

class TServidorQORServico {
 public:
  using Relogio = std::chrono::steady_clock;

  TServidorQORServico();
  ~TServidorQORServico();
  TServidorQORServico(const TServidorQORServico&) = delete;
  TServidorQORServico& operator=(const TServidorQORServico&) = delete;

  // Writes the test file, creates the tables, locks and the global connection, checks the
  // Firebird server, starts the remote-object server and the monitor timer. False when a step
  // failed, a server that cannot listen included (MotivoFalha() says why: for the database, its
  // name and the file it came from); a failed Firebird check ends the process with exit code 0.
  bool ServiceStart();
  // The stop handler: reports stopped and does nothing else; the process ends after it.
  void ServiceStop(bool& Stopped);
  const std::string& MotivoFalha() const { return FMotivoFalha; }

  // Stops the vendor-link and task workers, if running, and ends the process with exit code 0.
  [[noreturn]] void FinalizarApplication();
  // Unhandled exceptions end up here and are logged.
  void ApplicationEvents1Exception(std::string_view message);

  // How IniciarServidor creates and starts the server container; set by the program entry. It
  // returns whether the server listens, and otherwise sets why not (already logged).
  using IniciaServidor = std::function<bool(std::string& motivo)>;
  void DefineIniciarServidor(IniciaServidor iniciar) { FIniciarServidor = std::move(iniciar); }

  // The connected clients (called under MutexServidor). Each change saves "cdsactive.xml".
  void AdicionaConexaoAtiva(std::int32_t id, std::string_view usuario, std::string_view computador,
                            std::string_view ip);
  // False when no row has that id (then nothing is saved).
  bool RemoveConexaoAtiva(std::int32_t id);
  std::size_t ConexoesAtivas() const;
  // Whether some connected client's row has this User_Windows.
  bool ExisteConexaoDoUsuario(std::string_view usuario) const;
  const packet::Table& CdsActiveConnections() const { return FCdsActiveConnections; }
  const packet::Table& CdsInfos() const { return FCdsInfos; }

  // Creates the two tables, empty (ServiceStart does this first).
  void CriaTabelas();
  // One tick of the monitor timer: rebuilds CdsInfos and saves "infos.xml".
  void TimerTimer();
  // Starts the monitor timer (ServiceStart does): TimerTimer every `intervalo`, on its own thread.
  // A failing tick is logged once per streak of failing ticks.
  void IniciaTimer(std::chrono::milliseconds intervalo = std::chrono::seconds(1));
  // Stops the monitor timer (at the end of the process).
  void ParaTimer();

  Relogio::time_point Inicio() const { return FINICIO; }
  void DefineInicio(Relogio::time_point inicio) { FINICIO = inicio; }

 private:
  bool TestaGravacao();
  bool VerificaFirebird();
  bool IniciarServidor(std::string& motivo);
  void SalvaConexoesAtivas();
  // Saves with a few quick retries; false when every try failed (then logged once per streak,
  // `falhou` marking the streak). Never throws for a failing save or log.
  bool Salva(const packet::Table& tabela, const std::string& nome, bool& falhou);

  packet::Table FCdsActiveConnections;
  packet::Table FCdsInfos;
  bool FInsideSalva = false;
  bool FSalvaPendente = false;  // "cdsactive.xml" could not be saved: save at the next tick
  bool FFalhaConexoes = false;
  bool FFalhaInfos = false;
  Relogio::time_point FINICIO;
  std::string FMotivoFalha;
  IniciaServidor FIniciarServidor;

  std::thread FTimer;
  std::mutex FTimerMutex;
  std::condition_variable FTimerParar;
  bool FTimerParado = false;
};

// The one service object of the process.
TServidorQORServico& Servico();

// "d:hh:nn:ss": whole days, then hours, minutes and seconds.
std::string FormataTempoAtivo(std::chrono::seconds ativo);

// The Firebird checks of the start, as data: what was found, and the message that ends the start
// (empty when the server may start).
struct TAmbienteFirebird {
  std::string versao;
  bool pastaClienteExiste = false;   // the suite's client folder ("BDCLI_FOLDER")
  bool marcadorFb3Existe = false;    // its Firebird 3 marker ("FB3_MARKER")
  bool servidorNaoClassic = false;   // a process of "FB_SERVER_PROCESSES" runs
  bool guardian = false;             // a process of "FB_GUARDIAN_PROCESSES" runs
};
std::string MensagemVerificacaoFirebird(const TAmbienteFirebird& ambiente);
// Logged after the version message: how to mark a Firebird 3 installation of the suite.
std::string DicaFirebird3(std::string_view pasta, std::string_view marcador, std::string_view arquivoIni);

}  // namespace qor::host
