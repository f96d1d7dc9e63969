// The program folder and the two INI files beside the executable, read afresh on every use
// (the administrator and the manager console edit them while the server runs).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace qor::host {

// The program folder, with a trailing "/": the executable's folder unless --home named another.
// Set once at start, before any thread runs; read from any thread afterwards.
std::string PastaPrograma();
void DefinePastaPrograma(const std::filesystem::path& folder);
// The executable's name without extension ("servidorqor"); names the program's own INI file.
// Set once at start, from NomeDoExecutavel, before any thread runs.
std::string NomePrograma();
void DefineNomePrograma(std::string_view name);
// The running executable's file name without extension: of /proc/self/exe (the file itself, so a
// renamed copy "outroservidor" gives "outroservidor" and a symbolic link gives its target's name,
// as the program folder does), else of `argv0`; "servidorqor" when neither names a file.
std::string NomeDoExecutavel(std::string_view argv0);

std::filesystem::path ArquivoIniServidor();  // "ServidorQOR.ini" in the program folder
std::filesystem::path ArquivoIniPrograma();  // "<program name>.ini" in the program folder

// Kinds of LeIni, in their historical numbering.
enum class TipoIni { Booleano = 0, Inteiro = 1, Texto = 2, Data = 3, Hora = 4, DataHora = 5, Flutuante = 6 };

using DataHoraIni = std::chrono::local_time<std::chrono::milliseconds>;
using ValorIni = std::variant<bool, int, std::string, std::chrono::year_month_day,
                              std::chrono::milliseconds, DataHoraIni, double>;

// Reads one key of one INI file. A missing file, section or key, an empty value, or a value that is
// not valid for the kind (a non-number for an integer, say) or, for an integer the settings
// catalogue knows, outside its range, yields the default. Section and key names compare without
// letter case. A value not valid, and a file that exists but cannot be read, are logged (warning)
// once, naming the file, section, key and value (secrets masked), until the value changes.
class TLeIni {
 public:
  explicit TLeIni(std::filesystem::path file) : file_(std::move(file)) {}

  ValorIni Le(TipoIni tipo, std::string_view secao, std::string_view chave, const ValorIni& padrao) const;

  bool LeBooleano(std::string_view secao, std::string_view chave, bool padrao) const;
  int LeInteiro(std::string_view secao, std::string_view chave, int padrao) const;
  std::string LeTexto(std::string_view secao, std::string_view chave, std::string_view padrao) const;
  double LeFlutuante(std::string_view secao, std::string_view chave, double padrao) const;

  const std::filesystem::path& Arquivo() const { return file_; }

 private:
  std::filesystem::path file_;
};

// A value as the settings write it ("211", "true", "11/12/2016", "12:34:56").
std::string TextoValorIni(const ValorIni& valor);

TLeIni LeIniServidor();  // on ArquivoIniServidor()
TLeIni LeIniPrograma();  // on ArquivoIniPrograma()

// TCP port of the remote-object server: "PORT" of the program's INI file, 211 when absent.
int Porta();

}  // namespace qor::host
