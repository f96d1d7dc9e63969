#include "host/EventLog.h"

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "host/Configuracao.h"
#include "host/LogRecente.h"
#include "platform/os/ServiceNotify.h"
#include "platform/os/Utf8.h"
#include "platform/packet/DataPacket.h"

namespace qor::host {
namespace {

std::mutex g_log_mutex;                   // one writer of "logerr.xml" at a time
thread_local bool FInsideException = false;  // a log write in progress on this thread

int Priority(std::uint32_t eventType) {
  switch (eventType) {
    case 0: return LOG_DEBUG;
    case 1: return LOG_ERR;
    case 2: return LOG_WARNING;
    case 4: return LOG_INFO;
    default: return LOG_NOTICE;
  }
}

void ReportToSystem(std::string_view message, std::uint32_t eventType) {
  static std::once_flag opened;
  static bool toStderr = false;
  std::call_once(opened, [] {
    openlog("ServidorQORServico", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    toStderr = !os::StderrIsJournal();
  });
  syslog(Priority(eventType), "%.*s", static_cast<int>(message.size()), message.data());
  if (toStderr && eventType != 0) std::fprintf(stderr, "ServidorQORServico: %.*s\n", static_cast<int>(message.size()), message.data());
  GuardaEntradaRecente(eventType, message);  // for the status console
}

packet::Table NovaTabela() {
  return packet::Table({{"bdDATAHORA", packet::FieldType::DateTime},
                        {"bdMENSAGEM", packet::FieldType::String, static_cast<int>(kLogMessageChars)}});
}

packet::DateTime Agora() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return packet::DateTime{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                          static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                          static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
                          static_cast<unsigned>(ms)};
}

packet::Table CarregaLog(const std::filesystem::path& arquivo) {
  if (!std::filesystem::exists(arquivo)) return NovaTabela();
  try {
    packet::Table t = packet::LoadFromFile(arquivo);
    if (t.FieldIndex("bdDATAHORA") && t.FieldIndex("bdMENSAGEM")) return t;
  } catch (const packet::PacketError&) {
    // Not a data packet: set aside below, so one bad file cannot stop every later entry.
  }
  std::filesystem::rename(arquivo, arquivo.string() + ".bad");
  return NovaTabela();
}

}  // namespace

void MeuLogMessage(std::string_view Message, std::uint32_t EventType, int /*Category*/, int /*ID*/) {
  if (FInsideException) return;
  // Messages quote what clients and other servers sent; one stray byte or control character would
  // leave "logerr.xml" unreadable for the console, and terminals and syslog garbled.
  const std::string texto = os::ValidUtf8(Message, /*dropControls=*/true);
  std::lock_guard lock(g_log_mutex);
  FInsideException = true;
  struct Reset {
    ~Reset() { FInsideException = false; }
  } reset;

  ReportToSystem(texto, EventType);
  const std::filesystem::path arquivo = PastaPrograma() + "logerr.xml";
  packet::Table tabela = CarregaLog(arquivo);
  const std::size_t row = tabela.Append();
  tabela.Set(row, tabela.Field("bdDATAHORA"), Agora());
  tabela.Set(row, tabela.Field("bdMENSAGEM"), texto);
  packet::SaveToFile(tabela, arquivo);
  if (tabela.RowCount() > kLogMaxEntries) std::filesystem::remove(arquivo);
}

}  // namespace qor::host

namespace qor::host {

void LogDepuracao(std::string_view Message) noexcept {
  try {
    ReportToSystem(os::ValidUtf8(Message, /*dropControls=*/true), 0);
  } catch (...) {
    // Progress lines are a courtesy; losing one must not stop the work they describe.
  }
}

void LogSistema(std::string_view Message, std::uint32_t EventType) noexcept {
  try {
    ReportToSystem(os::ValidUtf8(Message, /*dropControls=*/true), EventType);
  } catch (...) {
    // Syslog and standard error are the last resort; nothing more can be done.
  }
}

void MeuLogMessageSemExcecao(std::string_view Message, std::uint32_t EventType) noexcept {
  try {
    MeuLogMessage(Message, EventType);
  } catch (...) {
    // Nothing is left to report to: the caller is already handling a failure.
  }
}

}  // namespace qor::host
