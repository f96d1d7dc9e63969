#include "tasks/TarefasWeb.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "host/Configuracao.h"
#include "platform/db/Charset.h"
#include "platform/os/Utf8.h"
#include "platform/db/Connection.h"
#include "tasks/PassoTarefas.h"

namespace qor::tasks {

namespace {

constexpr char kSeparador = '|';
constexpr std::string_view kArquivo = "tarefas.web";

constexpr std::string_view kSqlEmpresa = "select bdcodemp from tempresas where bdcnpjemp = ?";
constexpr std::string_view kSqlTarefa =
    "update or insert into VCT_EMPRESA_TAREFASWEB (bdcodemp, bdchave, bddata, bdcodsis, bddatacad, bdhoracad) "
    "values (?, ?, ?, ?, ?, ?) matching (bdcodemp, bdchave)";
constexpr std::string_view kSqlObservacao =
    "update or insert into VCT_EMPRESA_TAREFASWEBOBS (bdcodemp, bdchave, bdassunto, bddescricao) "
    "values (?, ?, ?, ?) matching (bdcodemp, bdchave, bdassunto)";

// A statement of the import with its values; nothing read from the file is ever part of the SQL.
struct Comando {
  std::string_view sql;
  std::vector<db::Value> parametros;
};

// A surrogate without its partner becomes U+FFFD; a lone last byte is half a character and dropped.
std::string Utf16ParaUtf8(std::string_view bytes, bool bigEndian) {
  const auto unidade = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unidade(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unidade(i + 2) >= 0xDC00 &&
        unidade(i + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unidade(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    os::AppendUtf8(c, out);
  }
  return out;
}

std::string TextoUtf8(std::string_view bytes) {
  const auto comeca = [&](std::string_view marca) { return bytes.substr(0, marca.size()) == marca; };
  if (comeca("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (comeca("\xFF\xFE")) return Utf16ParaUtf8(bytes.substr(2), false);
  if (comeca("\xFE\xFF")) return Utf16ParaUtf8(bytes.substr(2), true);
  return db::Win1252ToUtf8(bytes);
}

std::string LeArquivo(const std::filesystem::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open())
    throw std::runtime_error(fmt::format("Não foi possível ler o arquivo {}.", arquivo.string()));
  return bytes;
}

// The text before the first separator, quotes and all.
std::string_view TipoRegistro(std::string_view linha) { return linha.substr(0, linha.find(kSeparador)); }

std::string Campo(std::string_view linha, int n, int numeroLinha) {
  try {
    return ExtraiCampo(linha, n, kSeparador);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("Linha {}: {}", numeroLinha, e.what()));
  }
}

// Integers only (optional sign, no blanks): the value is bound, so a text that is not a number
// must stop here rather than reach the database in any form.
std::int64_t Inteiro(const std::string& texto, std::string_view nome, int n, int numeroLinha) {
  std::string_view digitos = texto;
  if (digitos.size() > 1 && digitos.front() == '+' && digitos[1] != '-') digitos.remove_prefix(1);
  std::int64_t valor = 0;
  const auto [fim, erro] = std::from_chars(digitos.data(), digitos.data() + digitos.size(), valor);
  if (erro == std::errc::result_out_of_range && fim == digitos.data() + digitos.size())
    throw std::runtime_error(
        fmt::format("Linha {}: {} (campo {}) está fora do intervalo permitido: \"{}\".", numeroLinha, nome, n, texto));
  if (erro != std::errc() || fim != digitos.data() + digitos.size())
    throw std::runtime_error(
        fmt::format("Linha {}: {} (campo {}) não é um número inteiro: \"{}\".", numeroLinha, nome, n, texto));
  return valor;
}

// Companies by CNPJ, with one statement prepared for the whole file.
class BuscaEmpresa {
 public:
  explicit BuscaEmpresa(db::Transaction& tr) : tr_(tr) {}

  // 0 when no company has the CNPJ. A CNPJ longer than the column (trailing blanks aside) matches
  // none; sent as it is, the server would refuse the parameter instead of comparing it.
  std::int64_t Codigo(const std::string& cnpj) {
    if (!busca_) busca_.emplace(tr_, kSqlEmpresa);
    const unsigned limite = busca_->Params().at(0).charLength;
    if (limite > 0 && Caracteres(cnpj.substr(0, cnpj.find_last_not_of(' ') + 1)) > limite) return 0;
    const std::vector<db::Value> p{cnpj};
    db::Cursor q = busca_->Open(tr_, p);
    const std::int64_t codigo = q.Next() ? q.GetInt64(0) : 0;
    q.Close();
    return codigo;
  }

 private:
  static std::size_t Caracteres(std::string_view utf8) {
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  }

  db::Transaction& tr_;
  std::optional<db::Statement> busca_;
};

// Every statement of the file, in file order. A "20" line belongs to the nearest "10" line above
// it; before any, it has company 0 and no key, and the database refuses it.
std::vector<Comando> MontaComandos(db::Transaction& tr, const std::vector<std::string>& linhas) {
  std::vector<Comando> comandos;
  BuscaEmpresa empresas(tr);
  std::int64_t empresa = 0;
  db::Value chave;
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    const std::string& linha = linhas[i];
    const int numero = static_cast<int>(i) + 1;
    const std::string_view tipo = TipoRegistro(linha);
    if (tipo == "10") {
      const std::string cnpj = Campo(linha, 4, numero);
      const std::string textoChave = Campo(linha, 3, numero);
      const std::string data = Campo(linha, 5, numero);
      const std::string textoSistema = Campo(linha, 6, numero);
      const std::string dataCad = Campo(linha, 7, numero);
      const std::string horaCad = Campo(linha, 8, numero);
      const std::int64_t valorChave = Inteiro(textoChave, "A chave da tarefa", 3, numero);
      const std::int64_t sistema = Inteiro(textoSistema, "O código do sistema", 6, numero);
      empresa = empresas.Codigo(cnpj);
      chave = valorChave;
      comandos.push_back({kSqlTarefa, {empresa, chave, data, sistema, dataCad, horaCad}});
    } else if (tipo == "20") {
      std::string assunto = Campo(linha, 2, numero);
      std::string descricao = Campo(linha, 3, numero);
      comandos.push_back({kSqlObservacao, {empresa, chave, std::move(assunto), std::move(descricao)}});
    }
  }
  return comandos;
}

}  // namespace

std::string ExtraiCampo(std::string_view linha, int n, char separador) {
  std::string s(linha);
  for (int i = 1; i < n; ++i) {
    if (s.find(separador) == std::string::npos) {
      s.clear();
      break;
    }
    if (s.front() == '"') {
      // A separator inside the quotes of a skipped field must not end it.
      s.erase(0, 1);
      const std::size_t fecha = s.find('"');
      if (fecha != std::string::npos)
        std::replace(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(fecha) + 1, separador, '_');
    }
    // A quoted last field holds the line's last separators: nothing follows it.
    const std::size_t fim = s.find(separador);
    s.erase(0, fim == std::string::npos ? s.size() : fim + 1);
  }
  std::string campo = s.substr(0, s.find(separador));
  if (campo.empty()) throw std::runtime_error(fmt::format("O campo {} está vazio ou não existe.", n));
  if (campo.front() == '"') campo.erase(0, 1);
  if (!campo.empty() && campo.back() == '"') campo.pop_back();
  return campo;
}

std::vector<std::string> LinhasTarefasWeb(std::string_view bytes) {
  const std::string texto = TextoUtf8(bytes);
  std::vector<std::string> linhas;
  std::size_t inicio = 0;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] != '\r' && texto[i] != '\n') continue;
    linhas.push_back(texto.substr(inicio, i - inicio));
    if (texto[i] == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
    inicio = i + 1;
  }
  if (inicio < texto.size()) linhas.push_back(texto.substr(inicio));
  return linhas;
}

void TarefasWeb(TPassoTarefas& passo) {
  if (!passo.Pedidos.Web.exchange(false)) return;
  const std::filesystem::path arquivo = host::PastaPrograma() + std::string(kArquivo);
  std::error_code ec;
  if (!std::filesystem::exists(arquivo, ec)) return;

  std::size_t quantidade = 0;
  std::optional<std::string> erro;
  try {
    const std::vector<Comando> comandos = MontaComandos(passo.FTransaction, LinhasTarefasWeb(LeArquivo(arquivo)));
    quantidade = comandos.size();
    for (const Comando& c : comandos) passo.FTransaction.Execute(c.sql, c.parametros);
  } catch (const std::exception& e) {
    erro = e.what();
  }
  // Run whether or not the import failed: a file that cannot be imported is not retried.
  if (quantidade > 0) passo.Informa("O servidor baixou as tarefas da web.");
  // A file that cannot be deleted is imported again on the next request; the statements are
  // update-or-insert, so that repeats no harm, and there is nothing better to do here.
  std::filesystem::remove(arquivo, ec);
  if (erro) passo.Log(MensagemErro("Erro nas tarefas da web:", *erro));
}

}  // namespace qor::tasks
