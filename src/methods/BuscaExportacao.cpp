#include "methods/BuscaExportacao.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "host/uClassesServidorQOR.h"
#include "methods/TQOR_Util.h"
#include "methods/uServidorMetodos.h"
#include "platform/db/Charset.h"
#include "platform/db/Connection.h"
#include "platform/rpc/Values.h"

namespace qor::methods {
namespace {

// Tried in this order; "ì" is its Windows-1252 byte, as the file holds it.
constexpr std::string_view kSeparadores[] = {";", "^", "\xEC", "!", "@", "#", "$", "%", "&",
                                             "*", "(", ")", "+", ":", "?", "<", ">"};
constexpr std::size_t kTamanhoBloco = 524287;  // the buffer is written once it is longer

std::atomic<std::int64_t> g_contador{0};

// An export file of its own: the next number whose file can be created exclusively (a stale file
// of that number is deleted first, so its name is used again).
class Arquivo {
 public:
  explicit Arquivo(const std::string& pasta) {
    for (;;) {
      nome_ = "DAOSearch_" + std::to_string(++g_contador) + ".tmp";
      const std::string caminho = pasta + nome_;
      std::error_code ignorado;  // a file that cannot be deleted makes the exclusive create fail
      std::filesystem::remove(caminho, ignorado);
      fd_ = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) return;
      if (errno != EEXIST) throw std::runtime_error("Cannot create file \"" + caminho + "\". " + std::strerror(errno));
    }
  }
  ~Arquivo() { ::close(fd_); }
  Arquivo(const Arquivo&) = delete;
  Arquivo& operator=(const Arquivo&) = delete;

  const std::string& Nome() const { return nome_; }
  void Escreve(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("Cannot write file \"" + nome_ + "\". " + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::string nome_;
  int fd_ = -1;
};

// The separator of a row: the first candidate none of its values holds.
std::string_view Separador(const std::vector<std::optional<std::string>>& valores) {
  for (std::string_view s : kSeparadores) {
    bool livre = true;
    for (const auto& v : valores)
      if (v && v->find(s) != std::string::npos) {
        livre = false;
        break;
      }
    if (livre) return s;
  }
  throw rpc::CallError("Erro interno em TQORMetodos.GetDAOSearch, faltaram separadores");
}

}  // namespace

boost::json::array GetDAOSearch(TQORMetodos& self, const std::string& prCommandText) {
  db::Connection* conexao = ConexaoDaSessaoAtual();
  if (!conexao) throw rpc::CallError("Erro interno em function TQORMetodos.GetDAOSearch. Connection=nil");
  std::unique_ptr<db::Transaction> propria;
  db::Transaction& tr = self.TransacaoDoScript(*conexao, propria);
  // On any failure the own transaction rolls back with `propria`; the file stays with what was
  // written.
  Arquivo arquivo(host::TUtilitarioServidorQOR::PastaExportacao());
  boost::json::array resultado{boost::json::value(arquivo.Nome())};
  auto q = tr.Query(prCommandText);
  std::string colunas;
  for (const auto& c : q.Columns()) colunas += (colunas.empty() ? "" : ";") + c.name;
  resultado.emplace_back(colunas);
  const std::size_t n = q.Columns().size();
  std::vector<std::optional<std::string>> valores(n);
  std::string bloco;
  while (q.Next()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (q.IsNull(i)) {
        valores[i].reset();
        continue;
      }
      const db::Value v = q.GetValue(i);
      valores[i] = std::holds_alternative<db::Bytes>(v) ? std::get<db::Bytes>(v).data
                                                         : db::Utf8ToWin1252(db::ToBrazilianText(v));
    }
    const std::string_view sep = Separador(valores);
    bloco += sep;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) bloco += sep;
      bloco += valores[i] ? *valores[i] : std::string("null");
    }
    bloco += sep;
    bloco += '\r';
    if (bloco.size() > kTamanhoBloco) {
      arquivo.Escreve(bloco);
      bloco.clear();
    }
  }
  arquivo.Escreve(bloco);
  q.Close();
  if (propria) propria->Commit();
  return resultado;
}

}  // namespace qor::methods
