// Small text, file and process routines shared by the service host and the workers. Stateless;
// callable from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::host {

// Running processes whose executable name equals `nome`, letter case ignored; 0 when unknown.
int ContaProcessos(std::string_view nome);

// Sorted files matching `mascara` (';' joins several masks; see os::ListFiles for the rules).
std::vector<std::string> ListaArquivos(std::string_view mascara, unsigned filtroAtributos, bool comPasta,
                                       bool recursivo);

std::string SomenteNumeros(std::string_view texto);
// Digits only, then "." after the 2nd and 5th digit, "/" after the 8th and "-" after the 12th.
std::string MascaraCNPJ(std::string_view texto);
// Digits only, then "." after the 3rd and 6th digit and "-" after the 9th.
std::string MascaraCPF(std::string_view texto);

// The text quoted for SQL (quotes doubled), or "null" when it is blank once trimmed.
std::string SqlTextoOuNulo(std::string_view texto);
// "null" for 0, else the decimal number.
std::string SqlInteiroOuNulo(long long valor);
// 'mm-dd-yyyy', quoted.
std::string SqlData(std::chrono::year_month_day data);

// The text with the 39 accented letters the suite plains ("áéíóúÁÉÍÓÚçÇãõÃÕâêôÂÊÔàèìòùÀÈÌÒÙº°ªäÄöÖ")
// replaced one for one by "aeiouAEIOUcCaoAOaeoAEOaeiouAEIOUooaaAoO"; anything else as it is. UTF-8.
std::string RemoveAcentos(std::string_view texto);
// Removes every "<send>" and "<abort>" marker.
std::string RemoveMarcadores(std::string_view texto);
std::string SubstituiTudo(std::string_view texto, std::string_view de, std::string_view para);
// Without leading and trailing blanks (ASCII white space).
std::string Apara(std::string_view texto);
// ASCII letters in upper case; other bytes (accented UTF-8 included) as they are.
std::string Maiusculas(std::string texto);
// Splits at every occurrence of `separador`; an empty text gives one empty part.
std::vector<std::string> Divide(std::string_view texto, std::string_view separador);
// The fields of a delimited line: a field opened by a double quote runs to its closing quote (a
// doubled quote inside stands for one) and may hold the separator; what follows the closing quote
// up to the next separator belongs to the field. nullopt when a quote is never closed.
std::optional<std::vector<std::string>> CamposDelimitados(std::string_view linha, char separador);
// The lines of a text as a string list takes them: CR LF, LF or CR end a line; a final line break
// opens no line; an empty text has none.
std::vector<std::string> DivideLinhas(std::string_view texto);

// "major.minor.release.build" of a Windows executable; "" for anything else or a missing file.
std::string VersaoArquivo(const std::string& arquivo);
std::string Base64Arquivo(const std::string& arquivo);  // throws when the file cannot be read
std::string Base64Texto(std::string_view texto);

// Starts a stored command line without a shell (blanks separate arguments, double quotes group);
// with `aguarda` waits for its end. True when the program started.
bool ExecutaPrograma(std::string_view linhaComando, bool aguarda);

}  // namespace qor::host
