#include "methods/EspacoDisco.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "host/Globais.h"
#include "platform/db/Connection.h"

namespace qor::methods {
namespace {

constexpr std::uintmax_t kMiB = 1024 * 1024;

bool EstaMaquina(std::string_view host) {
  host = host.substr(0, host.find('/'));  // "host/port"
  if (host.empty() || host == "localhost" || host == "127.0.0.1") return true;
  char nome[256] = {};
  return ::gethostname(nome, sizeof nome - 1) == 0 && host == nome;
}

// The database name of the server's own connection, read under the main lock.
std::string NomeDoBanco() {
  std::lock_guard lock(host::MutexServidor);
  return host::ConexaoGlobal ? host::ConexaoGlobal->DatabaseName() : std::string();
}

// Free bytes of the file system holding `arquivo`; 0 when it cannot be asked.
std::uintmax_t Livres(const std::filesystem::path& arquivo) {
  struct statvfs fs {};
  if (::statvfs(arquivo.parent_path().c_str(), &fs) != 0) return 0;
  return static_cast<std::uintmax_t>(fs.f_bavail) * fs.f_frsize;
}

std::optional<std::uintmax_t> Tamanho(const std::optional<std::filesystem::path>& arquivo) {
  std::error_code ec;
  if (!arquivo || !std::filesystem::is_regular_file(*arquivo, ec)) return std::nullopt;
  const std::uintmax_t bytes = std::filesystem::file_size(*arquivo, ec);
  if (ec) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::filesystem::path> CaminhoLocalDoBanco(std::string_view database) {
  // A bare path is the embedded engine's file; "host:path" names a server, local or not.
  std::string_view caminho = database;
  if (const auto doisPontos = database.find(':'); doisPontos != std::string_view::npos) {
    if (!EstaMaquina(database.substr(0, doisPontos))) return std::nullopt;
    caminho = database.substr(doisPontos + 1);
  }
  // An alias or a Windows path ("d:\dados\base.fdb") is no file of this machine.
  if (caminho.empty() || caminho.front() != '/') return std::nullopt;
  return std::filesystem::path(caminho);
}

std::int64_t NaoEntraMB(std::uintmax_t tamanho, std::uintmax_t livre) {
  const auto necessario = static_cast<std::uintmax_t>(static_cast<double>(tamanho * 2) * 1.5);
  return livre < necessario ? static_cast<std::int64_t>(necessario / kMiB) : 0;
}

std::int64_t getEspacoHD() {
  const auto arquivo = CaminhoLocalDoBanco(NomeDoBanco());
  return arquivo ? static_cast<std::int64_t>(Livres(*arquivo) / kMiB) : 0;
}

std::int64_t getTamanhoBanco() {
  const auto tamanho = Tamanho(CaminhoLocalDoBanco(NomeDoBanco()));
  return tamanho ? static_cast<std::int64_t>(*tamanho / kMiB) : 0;
}

std::int64_t GetNaoEntraTirelHDSemEspacoMB() {
  const auto arquivo = CaminhoLocalDoBanco(NomeDoBanco());
  const auto tamanho = Tamanho(arquivo);
  if (!tamanho) return 0;
  return NaoEntraMB(*tamanho, Livres(*arquivo));
}

}  // namespace qor::methods
