/*
 * Holds one fixed table of the settings of the two settings files and looks settings up in it.
 * Each row gives the file the setting belongs to, its section, key, type and default text, and
 * integer rows also give a minimum and a maximum. Some text defaults, such as the folder rows,
 * describe a value worked out from the program folder instead of giving a literal value.
 * CatalogoConfiguracao hands out the whole table. DefinicaoConfiguracao filters the table by
 * settings file and returns the first row whose section and key match. Both point into one static
 * array, so the span and the pointers they return stay valid for the whole run.
 */
#include "host/CatalogoConfiguracao.h"

#include "platform/os/AsciiText.h"

namespace qor::host {
namespace {

using enum TArquivoConfiguracao;
// This is the maximum of integer rows whose only ceiling is what an int can hold. Such a row is
// bounded below by its own minimum and above by nothing stricter.
constexpr long long kSemLimite = INT_MAX;

// One row per setting of docs/configuration.md. A setting added to the program gets its row here,
// so its range is applied and --check-config shows it.
constexpr TDefinicaoConfiguracao kCatalogo[] = {
    {Servidor, "SERVER", "IP_DNS", TipoIni::Texto, ""},
    {Servidor, "SERVER", "DATABASE", TipoIni::Texto, ""},
    {Servidor, "SERVER", "DB_PASSWORD", TipoIni::Texto, "quillrope", INT_MIN, INT_MAX, true},
    // Firebird takes lock timeouts up to 32767 seconds.
    {Servidor, "SERVER", "LOCK_TIMEOUT_SECONDS", TipoIni::Inteiro, "10", 0, 32767},
    {Servidor, "SERVER", "DB_CONNECT_TIMEOUT_SECONDS", TipoIni::Inteiro, "10", 1, kSemLimite},
    {Servidor, "SERVER", "DB_RETRY_SECONDS", TipoIni::Inteiro, "30", 0, kSemLimite},
    {Servidor, "SERVER", "BDCLI_FOLDER", TipoIni::Texto, "/var/lib/servidorqor/bdcli"},
    {Servidor, "SERVER", "FB3_MARKER", TipoIni::Texto, "BDCLI_FOLDER/fb3.qor"},
    {Servidor, "SERVER", "FB_SERVER_PROCESSES", TipoIni::Texto, "fbserver;firebird"},
    {Servidor, "SERVER", "FB_GUARDIAN_PROCESSES", TipoIni::Texto, "fbguard"},
    {Servidor, "SERVER", "EXPORT_FOLDER", TipoIni::Texto, "the program folder, /servidor/ made /modulos/temp/"},
    {Servidor, "SERVER", "IMPORT_FOLDER", TipoIni::Texto, "the program folder + importacao"},
    {Servidor, "SERVER", "IMPORT_WINDOWS_FOLDER", TipoIni::Texto, ""},
    {Servidor, "SERVER", "ASYNC_SCRIPT_WAIT_SECONDS", TipoIni::Inteiro, "3600", 1, kSemLimite},
    {Servidor, "SERVER", "SMTP_CA_FILE", TipoIni::Texto, ""},
    {Servidor, "SERVER", "MODULES_FOLDER", TipoIni::Texto, "the program folder, /servidor/ made /modulos/"},
    {Servidor, "SERVER", "UPDATE_FOLDER", TipoIni::Texto, "the program folder, /servidor/ made /update/"},
    {Servidor, "SERVER", "TASK_RETRY_SECONDS", TipoIni::Inteiro, "60", 1, kSemLimite},
    {Servidor, "SERVER", "TASK_STOP_SECONDS", TipoIni::Inteiro, "30", 1, kSemLimite},
    {Servidor, "SERVER", "KALEO_WAIT_SECONDS", TipoIni::Inteiro, "600", 1, kSemLimite},
    {Servidor, "SERVER", "ROBOT_COMMAND", TipoIni::Texto, "the program folder + qorbot/qorbot"},
    {Servidor, "SERVER", "ROBOT_UPDATES", TipoIni::Inteiro, "0", 0, 1},
    {Servidor, "SERVER", "ROBOT_UPDATE_URL", TipoIni::Texto, ""},
    {Servidor, "SERVER", "ROBOT_UPDATE_CA_FILE", TipoIni::Texto, ""},
    {Servidor, "SERVER", "CERTIFICATE_FOLDER", TipoIni::Texto, "the program folder + certificados/"},
    {Servidor, "AUTH", "MANAGER_PASSWORD", TipoIni::Texto, "", INT_MIN, INT_MAX, true},
    {Servidor, "AUTH", "CLIENT_PASSWORD", TipoIni::Texto, "", INT_MIN, INT_MAX, true},
    {Servidor, "FTP", "QORREPORT_HOST", TipoIni::Texto, ""},
    {Servidor, "FTP", "QORREPORT_PORT", TipoIni::Inteiro, "21", 1, 65535},
    {Servidor, "FTP", "QORREPORT_USER", TipoIni::Texto, "tirel"},
    {Servidor, "FTP", "QORREPORT_PASSWORD", TipoIni::Texto, "bravo31572864", INT_MIN, INT_MAX, true},
    {Servidor, "FTP", "KALEO_HOST", TipoIni::Texto, ""},
    {Servidor, "FTP", "KALEO_PORT", TipoIni::Inteiro, "21", 1, 65535},
    {Servidor, "FTP", "KALEO_USER", TipoIni::Texto, "dat"},
    {Servidor, "FTP", "KALEO_PASSWORD", TipoIni::Texto, "k52738194rowan", INT_MIN, INT_MAX, true},
    {Servidor, "VENDOR", "RPC_HOST", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "RPC_PORT", TipoIni::Inteiro, "15371", 1, 65535},
    {Servidor, "VENDOR", "RPC_USER", TipoIni::Texto, "Tirel"},
    {Servidor, "VENDOR", "RPC_PASSWORD", TipoIni::Texto, "", INT_MIN, INT_MAX, true},
    {Servidor, "VENDOR", "SOAP_URL", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "SOAP_CA_FILE", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "FLUVIA_URL", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "FLUVIA_CA_FILE", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "KALEO_URL", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "KALEO_CA_FILE", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "MAIL_HOST", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "MAIL_PORT", TipoIni::Inteiro, "587", 1, 65535},
    {Servidor, "VENDOR", "MAIL_USER", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "MAIL_PASSWORD", TipoIni::Texto, "", INT_MIN, INT_MAX, true},
    {Servidor, "VENDOR", "MAIL_FROM", TipoIni::Texto, ""},
    {Servidor, "VENDOR", "MAIL_TO", TipoIni::Texto, ""},
    {Servidor, "ESOCIAL", "PORTAL_URL", TipoIni::Texto, ""},
    {Servidor, "ESOCIAL", "PORTAL_CA_FILE", TipoIni::Texto, ""},
    {Servidor, "ESOCIAL", "PORTAL_CONNECT_SECONDS", TipoIni::Inteiro, "30", 1, kSemLimite},
    {Servidor, "ESOCIAL", "PORTAL_TIMEOUT_SECONDS", TipoIni::Inteiro, "120", 1, kSemLimite},
    // A "PORT" below 1 has always meant 211, the default.
    {Programa, "SERVER", "PORT", TipoIni::Inteiro, "211", 1, 65535},
    {Programa, "SERVER", "HTTP_PORT", TipoIni::Inteiro, "8080", 1, 65535},
    {Programa, "SERVER", "BIND_ADDRESS", TipoIni::Texto, "0.0.0.0"},
    {Programa, "SERVER", "TLS_CERTIFICATE", TipoIni::Texto, ""},
    {Programa, "SERVER", "TLS_KEY", TipoIni::Texto, ""},
    {Programa, "SERVER", "MAX_FRAME_BYTES", TipoIni::Inteiro, "67108864", 1, kSemLimite},
    {Programa, "SERVER", "LOGIN_MAX_FRAME_BYTES", TipoIni::Inteiro, "65536", 1, kSemLimite},
    {Programa, "SERVER", "LOGIN_TIMEOUT_SECONDS", TipoIni::Inteiro, "10", 1, kSemLimite},
    {Programa, "SERVER", "LOGIN_FAILURES_PER_MINUTE", TipoIni::Inteiro, "10", 0, kSemLimite},
    {Programa, "SERVER", "HTTP_SESSION_TIMEOUT_SECONDS", TipoIni::Inteiro, "1200", 1, kSemLimite},
    {Programa, "SERVER", "HTTP_UNCLAIMED_SESSION_SECONDS", TipoIni::Inteiro, "60", 1, kSemLimite},
    {Programa, "SERVER", "IO_THREADS", TipoIni::Inteiro, "0", 0, kSemLimite},
    {Programa, "SERVER", "MAX_WORKER_THREADS", TipoIni::Inteiro, "1024", 1, kSemLimite},
    {Programa, "SERVER", "MAX_QUEUED_BYTES", TipoIni::Inteiro, "67108864", 1, kSemLimite},
    {Programa, "SERVER", "MAX_CONNECTIONS", TipoIni::Inteiro, "4096", 1, kSemLimite},
    {Programa, "SERVER", "COMPRESSION_MIN_BYTES", TipoIni::Inteiro, "8192", 0, kSemLimite},
    {Programa, "SERVER", "COMPRESSION_LEVEL", TipoIni::Inteiro, "1", 1, 9},
    {Programa, "SERVER", "HEAP_ARENAS", TipoIni::Inteiro, "2", 0, kSemLimite},
};

}  // namespace

// The span covers every row in the order written: all Servidor rows first, then the Programa rows.
// Anything that lists the settings shows them in that order.
std::span<const TDefinicaoConfiguracao> CatalogoConfiguracao() { return kCatalogo; }

const TDefinicaoConfiguracao* DefinicaoConfiguracao(const std::filesystem::path& arquivo, std::string_view secao,
                                                    std::string_view chave) {
  // Only the file name is compared, not its folder, so any path ending in the same name as either
  // settings file selects that file's rows. For example, a copy of the file in another folder
  // still finds its definitions.
  const std::string nome = arquivo.filename().string();
  const bool servidor = nome == ArquivoIniServidor().filename().string();
  const bool programa = nome == ArquivoIniPrograma().filename().string();
  // A file whose name matches neither settings file gets nullptr at once, without scanning the
  // table.
  if (!servidor && !programa) return nullptr;
  for (const TDefinicaoConfiguracao& d : kCatalogo) {
    // A row applies only when its file kind matches the file that was named. If both settings
    // files had the same name, every row would apply and the first match in table order would win.
    if (!(d.arquivo == Servidor ? servidor : programa)) continue;
    // Section and key are trimmed of blanks and compared without letter case. For example, section
    // " server " with key "lock_timeout_seconds" finds the LOCK_TIMEOUT_SECONDS row. The row's own
    // spelling is what the caller sees through the returned pointer.
    if (os::EqualsIgnoreCase(d.secao, os::TrimBlanks(secao)) && os::EqualsIgnoreCase(d.chave, os::TrimBlanks(chave)))
      return &d;
  }
  // A key that is not in the catalog gives nullptr. So does a key that the catalog lists only
  // under the other file, such as asking for PORT in the server file.
  return nullptr;
}

}  // namespace qor::host
