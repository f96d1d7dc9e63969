/*
 * Runs the worker loop and adds fixed-format helpers. Executa repeats Ciclo, logs any failure,
 * then sleeps intervalo_ through Dorme. Terminate sets terminar_ under mutex_ and wakes the
 * default sleep. On its way out Executa sets terminou_ and notifies, which is what WaitFor waits
 * on. The date, number and file helpers share no state with the worker.
 */
#include "web/TrabalhadorWeb.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "host/EstadoTrabalhadores.h"
#include "host/EventLog.h"
#include "platform/db/Charset.h"

namespace qor::web {

TTrabalhadorWeb::TTrabalhadorWeb(std::string nome, std::chrono::milliseconds intervalo, Tempo tempo)
    : nome_(std::move(nome)), intervalo_(intervalo), tempo_(std::move(tempo)) {
  if (!tempo_.agora) tempo_.agora = [] { return Relogio::now(); };
  if (!tempo_.dorme)
    tempo_.dorme = [this](std::chrono::milliseconds d) {
      std::unique_lock lock(mutex_);
      mudou_.wait_for(lock, d, [this] { return terminar_; });
    };
}

TTrabalhadorWeb::~TTrabalhadorWeb() {
  Terminate();
  // A worker that was never started has nothing to join.
  if (!thread_.joinable()) return;
  // Joining an unfinished thread could block destruction forever, so such a thread is detached
  // instead; joining a finished one returns at once.
  if (Finished())
    thread_.join();
  else
    thread_.detach();  // WaitFor gave up on it; the process is ending
}

// Call this once: assigning to thread_ while it still holds a joinable thread calls
// std::terminate.
void TTrabalhadorWeb::Inicia() { thread_ = std::thread([this] { Executa(); }); }

void TTrabalhadorWeb::Terminate() {
  std::lock_guard lock(mutex_);
  terminar_ = true;
  mudou_.notify_all();
}

bool TTrabalhadorWeb::Terminated() const {
  std::lock_guard lock(mutex_);
  return terminar_;
}

bool TTrabalhadorWeb::Finished() const {
  std::lock_guard lock(mutex_);
  // A worker that was never started also counts as finished.
  return terminou_ || !thread_.joinable();
}

void TTrabalhadorWeb::WaitFor() {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;
  // The wait is on terminou_, not on the thread itself, so it lasts at most limiteParada.
  if (!mudou_.wait_for(lock, limiteParada, [this] { return terminou_; })) {
    host::MeuLogMessageSemExcecao(fmt::format("A thread {} não terminou a tempo; o processo segue sem esperá-la.", nome_));
    return;
  }
  // The mutex is released before join so that Terminated or Finished, called from other threads,
  // are not held up while the thread exits.
  lock.unlock();
  thread_.join();
}

void TTrabalhadorWeb::Para() {
  Terminate();
  WaitFor();
}

bool TTrabalhadorWeb::Dorme(std::chrono::milliseconds d) {
  // The flag is checked both before and after sleeping, so a stop requested during the sleep skips
  // the next cycle.
  if (Terminated()) return false;
  tempo_.dorme(d);
  return !Terminated();
}

void TTrabalhadorWeb::Executa() {
  // Outside services wait on the network; the sessions' work comes first. Linux takes the nice
  // value per thread.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19) != 0)
    host::MeuLogMessageSemExcecao(fmt::format("A thread {} segue na prioridade normal: {}", nome_, std::strerror(errno)));
  // Each pass creates a TExecucaoTrabalhador for the cycle. The inner handlers report a failure to
  // it before the outer ones log it, and any exception, even a non-standard one, ends only that
  // cycle.
  while (!Terminated()) {
    try {
      host::TExecucaoTrabalhador execucao(nome_);  // each cycle reported to the status console
      try {
        Ciclo();
      } catch (const std::exception& e) {
        execucao.Falhou(e.what());
        throw;
      } catch (...) {
        execucao.Falhou("erro desconhecido");
        throw;
      }
    } catch (const std::exception& e) {
      // A failed cycle must not end the worker: the next one tries again.
      host::MeuLogMessageSemExcecao(fmt::format("Erro na thread {}:\r\r{}", nome_, e.what()));
    } catch (...) {
      host::MeuLogMessageSemExcecao(fmt::format("Erro na thread {}:\r\rerro desconhecido", nome_));
    }
    if (!Dorme(intervalo_)) break;
  }
  // terminou_ is set under the mutex and then announced, which wakes WaitFor.
  std::lock_guard lock(mutex_);
  terminou_ = true;
  mudou_.notify_all();
}

namespace {

std::tm Local(Relogio::time_point t) {
  const std::time_t s = Relogio::to_time_t(t);
  std::tm tm{};
  // localtime_r fills a local tm, so workers formatting at the same time share no buffer.
  localtime_r(&s, &tm);
  return tm;
}

}  // namespace

std::string DataBR(Relogio::time_point t) {
  const std::tm tm = Local(t);
  // tm_mon counts from 0 and tm_year from 1900, hence the offsets.
  return fmt::format("{:02}/{:02}/{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

std::string HoraBR(Relogio::time_point t) {
  const std::tm tm = Local(t);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DecimalBR(double valor, int casas) {
  // DecimalBR(1234.5, 2) first formats "1234.50" and then becomes "1234,50"; no thousands
  // separator is added.
  std::string texto = fmt::format("{:.{}f}", valor, casas);
  for (char& c : texto)
    if (c == '.') c = ',';
  return texto;
}

std::string LeTextoWin1252(const std::string& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  // The message includes the errno text left by the failed open.
  if (!in) throw std::runtime_error(fmt::format("Cannot open file \"{}\". {}", arquivo, std::strerror(errno)));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return db::Win1252ToUtf8(bytes);
}

void GravaTextoWin1252(const std::string& arquivo, std::string_view utf8) {
  std::ofstream out(arquivo, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(fmt::format("Cannot create file \"{}\". {}", arquivo, std::strerror(errno)));
  out << db::Utf8ToWin1252(utf8);
  // A failed flush throws, so a write error is reported instead of being lost when the stream
  // closes.
  if (!out.flush()) throw std::runtime_error(fmt::format("Cannot write file \"{}\".", arquivo));
}

}  // namespace qor::web
