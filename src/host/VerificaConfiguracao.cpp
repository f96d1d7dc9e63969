// `servidorqor --check-config`: the settings in effect and their problems, for the administrator.
// Reads the files directly (not through TLeIni), so checking logs nothing.
#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/CatalogoConfiguracao.h"
#include "platform/os/AsciiText.h"
#include "platform/os/IniFile.h"
#include "platform/os/PasswordHash.h"

namespace qor::host {
namespace {

// Letter case is folded one character at a time with os::ToLowerAscii, and every key comparison in
// this file goes through it.
std::string Minusculas(std::string_view s) {
  std::string out;
  for (char c : s) out += os::ToLowerAscii(c);
  return out;
}

// The one key shape shared by lidas, conhecidas and emVigor_: section Server and key Database give
// "server|database", so [SERVER] DATABASE in any letter case matches its catalogue entry.
std::string ChaveDe(std::string_view secao, std::string_view chave) { return Minusculas(secao) + "|" + Minusculas(chave); }

// Keys this version does not know may still hold a secret (a misspelt password key, say).
bool PareceSecreta(std::string_view chave) {
  // Matches by substring on the lowered name, so "DB_Password" hits "pass" and "ApiKey" hits
  // "key".
  const std::string c = Minusculas(chave);
  for (const char* s : {"pass", "pasw", "pwd", "senha", "secret", "token", "key"})
    if (c.find(s) != std::string::npos) return true;
  return false;
}

// A value as printed: masked when secret, visibly empty when empty.
std::string Mostra(const std::string& valor, bool secreto) {
  // The empty test comes first, so an empty secret prints as "" rather than asterisks and shows it
  // is unset.
  if (valor.empty()) return "\"\"";
  return secreto ? "********" : valor;
}

// Why a value is not valid for its entry; empty when it is.
std::string Invalido(const TDefinicaoConfiguracao& d, const std::string& valor) {
  if (valor.empty()) return {};  // an empty value is no value: the default applies
  switch (d.tipo) {
    case TipoIni::Texto: return {};
    case TipoIni::Inteiro: {
      const auto n = os::ParseIniInteger(valor);
      if (!n) return "not a 32-bit integer";
      // An upper bound of INT_MAX means no upper limit, so only the lower one is named: with
      // minimo 1, a value of 0 reads "below 1"; with 1 to 60, a value of 90 reads "outside 1 to
      // 60".
      if (*n < d.minimo || *n > d.maximo)
        return d.maximo == INT_MAX ? fmt::format("below {}", d.minimo)
                                   : fmt::format("outside {} to {}", d.minimo, d.maximo);
      return {};
    }
    case TipoIni::Booleano: return os::ParseIniBool(valor) ? "" : "not true, false or a number";
    case TipoIni::Flutuante: return os::ParseIniFloat(valor) ? "" : "not a number";
    case TipoIni::Data: return os::ParseIniDate(valor) ? "" : "not a date";
    case TipoIni::Hora: return os::ParseIniTime(valor) ? "" : "not a time";
    case TipoIni::DataHora: return os::ParseIniDateTime(valor) ? "" : "not a date and time";
  }
  return {};
}

// The folder of the program with its first "/servidor/" (letter case ignored) replaced, as the
// suite lays out its folders.
std::string PastaIrma(const std::string& outra) {
  std::string pasta = PastaPrograma();
  // The search runs on a lowered copy but the replacement is made in the original, keeping the
  // rest of the path's letter case; 10 is the length of "/servidor/". For example
  // /opt/Suite/Servidor/ with "modulos" becomes /opt/Suite/modulos/; a path without that segment
  // is returned unchanged.
  const auto at = Minusculas(pasta).find("/servidor/");
  if (at != std::string::npos) pasta.replace(at, 10, "/" + outra + "/");
  return pasta;
}

// The default as it takes effect here, where the program derives it.
std::string PadraoEfetivo(const TDefinicaoConfiguracao& d, const std::map<std::string, std::string>& emVigor) {
  // Only [SERVER] entries of the server file have derived defaults; every other entry, and any
  // other SERVER key, uses the catalogue's padrao.
  if (d.arquivo != TArquivoConfiguracao::Servidor || d.secao != "SERVER") return std::string(d.padrao);
  // Requires BDCLI_FOLDER to be recorded in emVigor already, so the marker follows the folder in
  // effect, read or defaulted; at throws if it is not there.
  if (d.chave == "FB3_MARKER") return emVigor.at(ChaveDe("SERVER", "BDCLI_FOLDER")) + "/fb3.qor";
  if (d.chave == "EXPORT_FOLDER") return PastaIrma("modulos/temp");
  if (d.chave == "IMPORT_FOLDER") return PastaPrograma() + "importacao";
  if (d.chave == "MODULES_FOLDER") return PastaIrma("modulos");
  if (d.chave == "UPDATE_FOLDER") return PastaIrma("update");
  return std::string(d.padrao);
}

bool Legivel(const std::string& arquivo, std::string& erro) {
  // "re" opens read-only with close-on-exec; only opening is tested, and on failure erro gets the
  // system's text for errno, such as a missing file or denied permission.
  std::FILE* f = std::fopen(arquivo.c_str(), "re");
  if (!f) {
    erro = std::generic_category().message(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

class Verificacao {
 public:
  explicit Verificacao(std::ostream& saida) : saida_(saida) {}

  // Prints each catalogue entry of this file type with its value in effect, records that value in
  // emVigor_, then lists the keys the catalogue does not know; problems are kept for Fim.
  void Arquivo(TArquivoConfiguracao tipo, const std::filesystem::path& caminho) {
    const os::IniContents conteudo = os::ReadIniFile(caminho);
    std::string estado;
    if (!conteudo.exists) estado = " (absent: every key has its default)";
    saida_ << caminho.string() << estado << ":\n";
    if (!conteudo.readError.empty())
      Problema(fmt::format("{} cannot be read ({}): every key has its default", caminho.string(), conteudo.readError));
    if (conteudo.firstBadLine > 0)
      Problema(fmt::format("{} line {} is no [section], key=value line or comment: it is skipped", caminho.string(),
                           conteudo.firstBadLine));
    // The first occurrence of a key wins, as for the server's own reads.
    std::map<std::string, const os::IniEntry*> lidas;
    for (const os::IniEntry& e : conteudo.entries) lidas.try_emplace(ChaveDe(e.section, e.key), &e);
    std::map<std::string, bool> conhecidas;
    for (const TDefinicaoConfiguracao& d : CatalogoConfiguracao()) {
      if (d.arquivo != tipo) continue;
      const std::string chave = ChaveDe(d.secao, d.chave);
      conhecidas[chave] = true;
      const auto lida = lidas.find(chave);
      // The default is computed first because both an unset and an invalid value fall back to it.
      const std::string padrao = PadraoEfetivo(d, emVigor_);
      std::string linha = fmt::format("  [{}] {} = ", d.secao, d.chave);
      // For non-text types an empty value counts as unset and takes the default; a text entry
      // keeps an explicit empty value, which Mostra prints as "".
      if (lida == lidas.end() || (d.tipo != TipoIni::Texto && lida->second->value.empty())) {
        emVigor_[chave] = padrao;
        linha += Mostra(padrao, d.secreta) + " (default)";
      } else {
        const std::string& valor = lida->second->value;
        const std::string motivo = Invalido(d, valor);
        const std::string mostrado = Mostra(valor, d.secreta);
        if (motivo.empty()) {
          emVigor_[chave] = valor;
          linha += mostrado;
        } else {
          // The default goes into emVigor_ so that Conjunto checks the value that takes effect,
          // and the bad value is reported both inline and as a problem.
          emVigor_[chave] = padrao;
          linha += fmt::format("{} (default; \"{}\" is {})", Mostra(padrao, d.secreta), mostrado, motivo);
          Problema(fmt::format("{} [{}] {} = \"{}\": {}; the default {} applies", caminho.string(), d.secao, d.chave,
                               mostrado, motivo, Mostra(padrao, d.secreta)));
        }
      }
      saida_ << linha << "\n";
    }
    for (const os::IniEntry& e : conteudo.entries) {
      const std::string chave = ChaveDe(e.section, e.key);
      // Known keys are skipped, and so are repeats: lidas keeps each key's first entry, so a
      // pointer that differs marks a later duplicate and each unknown key prints once.
      if (conhecidas.count(chave) || lidas.at(chave) != &e) continue;
      saida_ << fmt::format("  [{}] {} = {} (not a setting of this version: no effect)\n", e.section, e.key,
                            Mostra(e.value, PareceSecreta(e.key)));
    }
  }

  // What no single value shows: settings that only work together.
  void Conjunto() {
    // Runs after both files are read, since it takes values from either one through emVigor_,
    // defaults included.
    const std::string servidor = ArquivoIniServidor().string(), programa = ArquivoIniPrograma().string();
    if (Valor("SERVER", "DATABASE").empty())
      Problema(fmt::format("{} [SERVER] DATABASE is empty: the server cannot open a database", servidor));
    for (const char* chave : {"MANAGER_PASSWORD", "CLIENT_PASSWORD"}) {
      const std::string valor = Valor("AUTH", chave);
      // An empty password is only a note, not a problem; a set value must have the hash format,
      // otherwise no password can match it.
      if (valor.empty())
        saida_ << fmt::format("note: {} [AUTH] {} is not set: such logins are all refused\n", servidor, chave);
      else if (!os::IsPasswordHash(valor))
        Problema(fmt::format("{} [AUTH] {} is not a value made by servidorqor hash-password: no password matches it",
                             servidor, chave));
    }
    const std::string certificado = Valor("SERVER", "TLS_CERTIFICATE"), chave = Valor("SERVER", "TLS_KEY");
    // Having exactly one of the two set is a problem; when both are empty no TLS file is checked.
    if (certificado.empty() != chave.empty())
      Problema(fmt::format("{} [SERVER] TLS_CERTIFICATE and TLS_KEY must be set together", programa));
    for (const auto& [nome, arquivo] : {std::pair{"TLS_CERTIFICATE", certificado}, std::pair{"TLS_KEY", chave}}) {
      std::string erro;
      if (!arquivo.empty() && !Legivel(arquivo, erro))
        Problema(fmt::format("{} [SERVER] {} = \"{}\": {}", programa, nome, arquivo, erro));
    }
    const std::string endereco = Valor("SERVER", "BIND_ADDRESS");
    unsigned char buffer[16];
    // The 16-byte buffer fits an IPv6 address, the larger form; the text must parse as IPv4 or
    // IPv6, so a host name or an empty value is reported.
    if (inet_pton(AF_INET, endereco.c_str(), buffer) != 1 && inet_pton(AF_INET6, endereco.c_str(), buffer) != 1)
      Problema(fmt::format("{} [SERVER] BIND_ADDRESS = \"{}\" is not an IP address", programa, endereco));
  }

  int Fim() {
    if (problemas_.empty()) {
      saida_ << "No problems found.\n";
    } else {
      saida_ << "Problems:\n";
      for (const std::string& p : problemas_) saida_ << "  " << p << "\n";
      saida_ << problemas_.size() << (problemas_.size() == 1 ? " problem.\n" : " problems.\n");
    }
    // The number of problems is returned, so 0 means none were found.
    return static_cast<int>(problemas_.size());
  }

 private:
  void Problema(std::string texto) { problemas_.push_back(std::move(texto)); }
  // Keys are unique across the two files, so one table serves both.
  std::string Valor(std::string_view secao, std::string_view chave) const {
    const auto it = emVigor_.find(ChaveDe(secao, chave));
    return it == emVigor_.end() ? std::string() : it->second;
  }

  std::ostream& saida_;
  std::map<std::string, std::string> emVigor_;  // "section|key" -> the value in effect
  std::vector<std::string> problemas_;
};

}  // namespace

int VerificaConfiguracao(std::ostream& saida) {
  Verificacao v(saida);
  saida << "Program folder " << PastaPrograma() << "\n";
  // The server file is read before the program file, and Conjunto runs only after both have filled
  // emVigor_.
  v.Arquivo(TArquivoConfiguracao::Servidor, ArquivoIniServidor());
  v.Arquivo(TArquivoConfiguracao::Programa, ArquivoIniPrograma());
  v.Conjunto();
  return v.Fim();
}

}  // namespace qor::host
