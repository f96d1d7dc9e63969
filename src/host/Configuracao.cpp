/*
 * Finds the program folder and its two INI files, and reads typed values from them, falling back
 * to the caller's default. TLeIni::Le fetches the raw text, parses it by kind, and checks integers
 * against the settings catalogue's range. Any problem is warned through Avisa, which keeps the
 * last bad value per file or key in a mutex-guarded map, so repeated reads log only once. A valid
 * read clears that entry through Esquece. Folder and name are plain globals, set before threads
 * start.
 */
#include "host/Configuracao.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "host/CatalogoConfiguracao.h"
#include "host/EventLog.h"
#include "platform/os/AsciiText.h"
#include "platform/os/IniFile.h"

namespace qor::host {
namespace {

// Written once at start-up before other threads exist, then only read.
std::string g_pasta;
std::string g_nome = "servidorqor";

// Appends "/" only when it is missing, so "/opt/qor" and "/opt/qor/" both give "/opt/qor/"; an
// empty string becomes "/".
std::string ComBarra(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string PastaDoExecutavel() {
  std::error_code ec;
  // On Linux this link names the running executable; when it cannot be read, the current directory
  // is taken as the folder instead.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ComBarra(std::filesystem::current_path().string());
  return ComBarra(exe.parent_path().string());
}

}  // namespace

std::string PastaPrograma() {
  // Filled lazily on the first call when DefinePastaPrograma was never called.
  if (g_pasta.empty()) g_pasta = PastaDoExecutavel();
  return g_pasta;
}

void DefinePastaPrograma(const std::filesystem::path& folder) {
  // Made absolute and normalised, so "./a/../b" run from /srv gives "/srv/b/".
  g_pasta = ComBarra(std::filesystem::absolute(folder).lexically_normal().string());
}

std::string NomePrograma() { return g_nome; }

void DefineNomePrograma(std::string_view name) { g_nome = std::string(name); }

std::string NomeDoExecutavel(std::string_view argv0) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // argv0 is used when the link cannot be read or its target has no stem.
  if (ec || exe.stem().empty()) exe = std::filesystem::path(argv0);
  std::string nome = exe.filename().string();
  // The kernel marks an executable replaced on disk since it started (an upgrade, say).
  constexpr std::string_view kApagado = " (deleted)";
  // Trimmed only when the name came from the link, so "servidorqor.bin (deleted)" becomes
  // "servidorqor.bin" and then, by stem, "servidorqor".
  if (!ec && nome.ends_with(kApagado)) nome.resize(nome.size() - kApagado.size());
  nome = std::filesystem::path(nome).stem().string();
  return nome.empty() ? "servidorqor" : nome;
}

// PastaPrograma always ends in "/", so plain concatenation forms the path.
std::filesystem::path ArquivoIniServidor() { return PastaPrograma() + "ServidorQOR.ini"; }

std::filesystem::path ArquivoIniPrograma() { return PastaPrograma() + NomePrograma() + ".ini"; }

namespace {

// Problems of the settings already logged, so a value read every second is reported once: key
// "file|section|key" (or "file|" for the file itself) -> the value reported. A key read valid
// again is forgotten, so the next bad value is reported anew.
std::mutex g_avisosMutex;
std::map<std::string, std::string> g_avisos;

void Avisa(const std::string& chave, const std::string& valor, const std::string& mensagem) {
  {
    std::lock_guard lock(g_avisosMutex);
    // A new key is stored and logged. A known key with the same value returns silently. A
    // different value replaces the stored one and is logged anew. Logging happens after the lock
    // is released.
    auto [it, novo] = g_avisos.try_emplace(chave, valor);
    if (!novo && it->second == valor) return;
    it->second = valor;
  }
  MeuLogMessageSemExcecao(mensagem, 2);
}

void Esquece(const std::string& chave) {
  std::lock_guard lock(g_avisosMutex);
  // The emptiness check skips the lookup in the common case where nothing was ever reported.
  if (!g_avisos.empty()) g_avisos.erase(chave);
}

// Section and key are trimmed and lowercased, so "[Server] Port" and "[SERVER]  PORT" share one
// entry, for example "/opt/q/servidorqor.ini|server|port"; the file part stays as written.
std::string ChaveAviso(const std::filesystem::path& arquivo, std::string_view secao, std::string_view chave) {
  std::string k = arquivo.string() + "|";
  for (char c : os::TrimBlanks(secao)) k += os::ToLowerAscii(c);
  k += '|';
  for (char c : os::TrimBlanks(chave)) k += os::ToLowerAscii(c);
  return k;
}

// Reason text for a value that does not parse; Le returns before parsing for Texto, so its generic
// text is not reached from there.
const char* NaoE(TipoIni tipo) {
  switch (tipo) {
    case TipoIni::Booleano: return "não é um valor lógico (true, false ou um número)";
    case TipoIni::Inteiro: return "não é um número inteiro de 32 bits";
    case TipoIni::Data: return "não é uma data (dd/mm/aaaa ou aaaa-mm-dd)";
    case TipoIni::Hora: return "não é uma hora (hh:nn ou hh:nn:ss)";
    case TipoIni::DataHora: return "não é uma data e hora";
    case TipoIni::Flutuante: return "não é um número";
    case TipoIni::Texto: break;
  }
  return "não é válido";
}

}  // namespace

std::string TextoValorIni(const ValorIni& valor) {
  struct Texto {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int i) const { return std::to_string(i); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::chrono::year_month_day& d) const {
      // Day, month, year: 2016-12-11 prints "11/12/2016".
      return fmt::format("{:02}/{:02}/{:04}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                         static_cast<int>(d.year()));
    }
    std::string operator()(std::chrono::milliseconds t) const {
      // Milliseconds are cut to whole seconds and hours are not wrapped at 24: 45296789 ms gives
      // 45296 s, which is "12:34:56".
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
      return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    }
    std::string operator()(const DataHoraIni& t) const {
      // Flooring to days splits the value into a date and a time of day, each printed by the
      // overloads above.
      const auto dia = std::chrono::floor<std::chrono::days>(t);
      return (*this)(std::chrono::year_month_day{std::chrono::local_days{dia}}) + " " +
             (*this)(std::chrono::duration_cast<std::chrono::milliseconds>(t - dia));
    }
    std::string operator()(double d) const { return fmt::format("{}", d); }
  };
  return std::visit(Texto{}, valor);
}

// The default's alternative must equal the kind's index; every path returns either that default or
// a parsed value of the same kind.
ValorIni TLeIni::Le(TipoIni tipo, std::string_view secao, std::string_view chave,
                    const ValorIni& padrao) const {
  // The kinds are numbered like the alternatives of ValorIni, so the default must match.
  if (padrao.index() != static_cast<std::size_t>(tipo))
    throw std::invalid_argument("INI default does not match the kind asked for");
  const os::IniLookup lido = os::LookUpIniValue(file_, secao, chave);
  const std::string chaveArquivo = file_.string() + "|";
  // The read error text is the remembered value, so one persisting error is logged once; a
  // successful read clears the file's entry.
  if (!lido.readError.empty())
    Avisa(chaveArquivo, lido.readError,
          fmt::format("O arquivo de configuração {} existe mas não pode ser lido ({}); valem os padrões de todas "
                      "as suas chaves.",
                      file_.string(), lido.readError));
  else
    Esquece(chaveArquivo);
  // Text keys return any present value, even an empty one, unlike the other kinds.
  if (tipo == TipoIni::Texto) return lido.value ? ValorIni(*lido.value) : padrao;
  // An empty value is no value, as on Windows.
  if (!lido.value || lido.value->empty()) return padrao;
  const std::string& texto = *lido.value;
  std::optional<ValorIni> valor;
  switch (tipo) {
    case TipoIni::Booleano: if (auto v = os::ParseIniBool(texto)) valor = *v; break;
    case TipoIni::Inteiro: if (auto v = os::ParseIniInteger(texto)) valor = *v; break;
    case TipoIni::Data: if (auto v = os::ParseIniDate(texto)) valor = *v; break;
    case TipoIni::Hora: if (auto v = os::ParseIniTime(texto)) valor = *v; break;
    case TipoIni::DataHora: if (auto v = os::ParseIniDateTime(texto)) valor = *v; break;
    case TipoIni::Flutuante: if (auto v = os::ParseIniFloat(texto)) valor = *v; break;
    case TipoIni::Texto: break;
  }
  const std::string chaveAviso = ChaveAviso(file_, secao, chave);
  // A null entry means no range check and no masking.
  const TDefinicaoConfiguracao* definicao = DefinicaoConfiguracao(file_, secao, chave);
  const bool secreta = definicao && definicao->secreta;
  auto invalido = [&](const std::string& motivo) {
    Avisa(chaveAviso, texto,
          fmt::format("Configuração inválida em {}, seção [{}], chave {}: \"{}\" {}; vale o padrão {}.", file_.string(),
                      os::TrimBlanks(secao), os::TrimBlanks(chave), secreta ? "********" : texto, motivo,
                      TextoValorIni(padrao)));
    return padrao;
  };
  if (!valor) return invalido(NaoE(tipo));
  // Only integers with a catalogue entry are range-checked; open bounds default to INT_MIN and
  // INT_MAX. With minimo 1 and no maximo, a value of 0 warns "é menor que 1".
  if (tipo == TipoIni::Inteiro && definicao) {
    const int n = std::get<int>(*valor);
    if (n < definicao->minimo || n > definicao->maximo)
      return invalido(definicao->maximo == INT_MAX
                          ? fmt::format("é menor que {}", definicao->minimo)
                          : fmt::format("está fora do intervalo de {} a {}", definicao->minimo, definicao->maximo));
  }
  // Forgetting the key lets a later bad value be logged, even one equal to an earlier bad value.
  Esquece(chaveAviso);
  return *valor;
}

bool TLeIni::LeBooleano(std::string_view secao, std::string_view chave, bool padrao) const {
  // The bool default gives the matching alternative, so std::get cannot fail here; the same holds
  // for the other wrappers.
  return std::get<bool>(Le(TipoIni::Booleano, secao, chave, padrao));
}

int TLeIni::LeInteiro(std::string_view secao, std::string_view chave, int padrao) const {
  return std::get<int>(Le(TipoIni::Inteiro, secao, chave, padrao));
}

std::string TLeIni::LeTexto(std::string_view secao, std::string_view chave, std::string_view padrao) const {
  return std::get<std::string>(Le(TipoIni::Texto, secao, chave, std::string(padrao)));
}

double TLeIni::LeFlutuante(std::string_view secao, std::string_view chave, double padrao) const {
  return std::get<double>(Le(TipoIni::Flutuante, secao, chave, padrao));
}

// Each call makes a new reader holding only the path.
TLeIni LeIniServidor() { return TLeIni(ArquivoIniServidor()); }
TLeIni LeIniPrograma() { return TLeIni(ArquivoIniPrograma()); }

// 211 is used when the key is missing, empty or not an integer.
int Porta() { return LeIniPrograma().LeInteiro("SERVER", "PORT", 211); }

}  // namespace qor::host
