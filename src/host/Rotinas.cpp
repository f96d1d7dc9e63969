/*
 * Text helpers for SQL literals, document masks, accent removal, splitting and delimited fields,
 * plus thin wrappers that hand their arguments to the platform's process, file, Base64 and
 * program-launch routines. The masks call SomenteNumeros first, and several helpers reuse
 * SubstituiTudo. No helper keeps state between calls.
 */
#include "host/Rotinas.h"

#include <cctype>

#include <fmt/format.h>

#include "platform/os/Base64.h"
#include "platform/os/FileVersion.h"
#include "platform/os/Files.h"
#include "platform/os/Processes.h"
#include "platform/os/RunProgram.h"

namespace qor::host {
namespace {

// Inserts `sep[k]` after digit position `pos[k]` (1-based) when more digits follow.
std::string Mascara(std::string_view texto, std::initializer_list<std::pair<std::size_t, char>> marcas) {
  // Non-digits are dropped first, so an input that is already masked is masked again the same way.
  // For a CNPJ, "12345678000195" gives "12.345.678/0001-95" and "12345" gives "12.345".
  const std::string digitos = SomenteNumeros(texto);
  std::string out;
  out.reserve(digitos.size() + marcas.size());
  for (std::size_t i = 0; i < digitos.size(); ++i) {
    out += digitos[i];
    // The check i + 1 < size keeps a separator from ending the text: with 12 digits the CNPJ ends
    // at "0001" without the "-".
    for (const auto& [pos, sep] : marcas)
      if (i + 1 == pos && i + 1 < digitos.size()) out += sep;
  }
  return out;
}

// Only space, tab, CR and LF count as blanks here, unlike Apara, which uses std::isspace.
bool Branco(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int ContaProcessos(std::string_view nome) { return os::CountProcesses(nome); }

std::vector<std::string> ListaArquivos(std::string_view mascara, unsigned filtroAtributos, bool comPasta,
                                       bool recursivo) {
  return os::ListFiles(mascara, filtroAtributos, comPasta, recursivo);
}

std::string SomenteNumeros(std::string_view texto) {
  std::string out;
  for (char c : texto)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::string MascaraCNPJ(std::string_view texto) {
  return Mascara(texto, {{2, '.'}, {5, '.'}, {8, '/'}, {12, '-'}});
}

std::string MascaraCPF(std::string_view texto) { return Mascara(texto, {{3, '.'}, {6, '.'}, {9, '-'}}); }

std::string SqlTextoOuNulo(std::string_view texto) {
  // Trimming only decides between null and a literal; the literal keeps the original blanks, so "
  // a'b " becomes "' a''b '".
  std::size_t a = 0, b = texto.size();
  while (a < b && Branco(texto[a])) ++a;
  while (b > a && Branco(texto[b - 1])) --b;
  if (a == b) return "null";
  return "'" + SubstituiTudo(texto, "'", "''") + "'";
}

// Zero cannot be written as a value: it always becomes null.
std::string SqlInteiroOuNulo(long long valor) { return valor == 0 ? "null" : fmt::format("{}", valor); }

std::string SqlData(std::chrono::year_month_day data) {
  return fmt::format("'{:02}-{:02}-{:04}'", static_cast<unsigned>(data.month()),
                     static_cast<unsigned>(data.day()), static_cast<int>(data.year()));
}

std::string RemoveAcentos(std::string_view texto) {
  static constexpr std::string_view kAcentuadas = "áéíóúÁÉÍÓÚçÇãõÃÕâêôÂÊÔàèìòùÀÈÌÒÙº°ªäÄöÖ";
  static constexpr std::string_view kSemAcento = "aeiouAEIOUcCaoAOaeoAEOaeiouAEIOUooaaAoO";
  static_assert(kAcentuadas.size() == 2 * kSemAcento.size(), "one two-byte letter for each plain one");
  std::string out;
  out.reserve(texto.size());
  // At each position every two-byte pair of kAcentuadas is tried, and the pair's index j / 2 picks
  // the plain letter. A byte that starts no pair is copied alone, so other multibyte sequences
  // pass through unchanged.
  for (std::size_t i = 0; i < texto.size();) {
    // Each of the letters is a two-byte UTF-8 sequence.
    std::size_t achada = std::string_view::npos;
    // Needs two bytes left; a lone final byte is copied as it is.
    if (i + 1 < texto.size())
      for (std::size_t j = 0; j < kAcentuadas.size() && achada == std::string_view::npos; j += 2)
        if (kAcentuadas.substr(j, 2) == texto.substr(i, 2)) achada = j / 2;
    if (achada != std::string_view::npos) {
      out += kSemAcento[achada];
      i += 2;
    } else {
      out += texto[i++];
    }
  }
  return out;
}

std::string RemoveMarcadores(std::string_view texto) {
  return SubstituiTudo(SubstituiTudo(texto, "<send>", ""), "<abort>", "");
}

std::string SubstituiTudo(std::string_view texto, std::string_view de, std::string_view para) {
  // An empty pattern would match at every position and never advance, so the text is returned
  // unchanged.
  if (de.empty()) return std::string(texto);
  std::string out;
  std::size_t pos = 0;
  // Matches are found left to right without overlap, resuming after each one: replacing "aa" in
  // "aaa" gives "ba".
  for (std::size_t hit; (hit = texto.find(de, pos)) != std::string_view::npos; pos = hit + de.size()) {
    out.append(texto.substr(pos, hit - pos));
    out.append(para);
  }
  out.append(texto.substr(pos));
  return out;
}

std::string Apara(std::string_view texto) {
  std::size_t a = 0, b = texto.size();
  while (a < b && std::isspace(static_cast<unsigned char>(texto[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(texto[b - 1]))) --b;
  return std::string(texto.substr(a, b - a));
}

std::string Maiusculas(std::string texto) {
  for (char& c : texto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return texto;
}

std::vector<std::string> Divide(std::string_view texto, std::string_view separador) {
  std::vector<std::string> partes;
  // An empty separator gives the whole text as one part. Otherwise adjacent separators give empty
  // parts, so "a;;b" split at ";" gives "a", "", "b".
  if (separador.empty()) return {std::string(texto)};
  std::size_t pos = 0;
  for (std::size_t hit; (hit = texto.find(separador, pos)) != std::string_view::npos;
       pos = hit + separador.size())
    partes.emplace_back(texto.substr(pos, hit - pos));
  partes.emplace_back(texto.substr(pos));
  return partes;
}

std::string VersaoArquivo(const std::string& arquivo) { return os::ReadFileVersion(arquivo); }

std::string Base64Arquivo(const std::string& arquivo) { return os::Base64Encode(os::ReadFileBytes(arquivo)); }

std::string Base64Texto(std::string_view texto) { return os::Base64Encode(texto); }

bool ExecutaPrograma(std::string_view linhaComando, bool aguarda) {
  return os::RunProgram(os::SplitCommandLine(linhaComando), aguarda);
}

std::optional<std::vector<std::string>> CamposDelimitados(std::string_view linha, char separador) {
  std::vector<std::string> campos;
  std::size_t i = 0;
  for (;;) {
    std::string campo;
    // A quoted field is read up to its closing quote; a doubled quote inside adds one quote and
    // skips the second.
    if (i < linha.size() && linha[i] == '"') {
      for (++i;; ++i) {
        // Reaching the end inside the quotes is the unclosed-quote case.
        if (i >= linha.size()) return std::nullopt;
        if (linha[i] != '"') {
          campo += linha[i];
        } else if (i + 1 < linha.size() && linha[i + 1] == '"') {
          campo += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    }
    while (i < linha.size() && linha[i] != separador) campo += linha[i++];
    // Each pass pushes one field, so an empty line gives one empty field and "a," gives "a" and
    // "".
    campos.push_back(std::move(campo));
    if (i >= linha.size()) return campos;
    ++i;  // the separator
  }
}

std::vector<std::string> DivideLinhas(std::string_view texto) {
  std::vector<std::string> linhas;
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    const std::size_t fim = texto.find_first_of("\r\n", inicio);
    if (fim == std::string_view::npos) {
      linhas.emplace_back(texto.substr(inicio));
      break;
    }
    linhas.emplace_back(texto.substr(inicio, fim - inicio));
    inicio = fim + 1;
    // CR followed by LF is one break. A final break leaves inicio at the end, so no empty line
    // follows it.
    if (texto[fim] == '\r' && inicio < texto.size() && texto[inicio] == '\n') ++inicio;
  }
  return linhas;
}

}  // namespace qor::host
