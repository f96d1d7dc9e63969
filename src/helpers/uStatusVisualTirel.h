// The progress window of long helper work, headless (its text changes become debug-level log
// lines), and the helper routines: character count, date by mask, file checksum, and the helper
// robot "qorbot": its runner, its updater and the ending of the robots this process started.
// The routines are callable from any thread; a window object is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qor::helpers {

using TFuncaoCancelar = std::function<void()>;

class TfrStatusVisualTirel {
 public:
  // Where the lines go; empty: host::LogDepuracao.
  using TRegistro = std::function<void(std::string_view)>;

  // A text line of the window; a change of text is logged.
  class TRotulo {
   public:
    explicit TRotulo(const TfrStatusVisualTirel& janela) : janela_(janela) {}
    void setCaption(std::string_view texto);
    const std::string& Caption() const { return caption_; }

   private:
    const TfrStatusVisualTirel& janela_;
    std::string caption_;
  };

  struct TBarra {
    int Position = 0;
    int Max = 100;
  };

  explicit TfrStatusVisualTirel(TRegistro registro = {});
  TfrStatusVisualTirel(const TfrStatusVisualTirel&) = delete;
  TfrStatusVisualTirel& operator=(const TfrStatusVisualTirel&) = delete;

  static constexpr std::string_view Caption = "Processando";

  TRotulo lbPrimeiro{*this};
  TRotulo lbSegundo{*this};
  TRotulo lbTerceiro{*this};
  TBarra pbGeral;

  // An empty procedure hides the cancel button, any other shows it; either is stored.
  void setFuncaoCancelar(TFuncaoCancelar valor);
  bool BotaoCancelarVisivel() const { return btnCancelarVisible_; }
  void btnCancelarClick();  // calls the stored procedure, if any
  // Closes the window; later text changes are no longer logged.
  void Finalize();

 private:
  void Registra(const std::string& linha) const;

  TRegistro registro_;
  TFuncaoCancelar FFuncaoCancelar;
  bool btnCancelarVisible_ = true;
  bool finalizado_ = false;
};

// Occurrences of `c` in `texto`.
int ContaCaractere(std::string_view texto, char c);

// The date read from `texto` through `mascara` (letter case ignored): the year is the number at
// the position of the mask's first "y", as many characters long as the mask has "y" letters; the
// month the same with "m", the day with "d". Throws std::invalid_argument when the text does not
// fit (a letter missing from the mask, the text too short, anything but digits there), and
// std::out_of_range for a number above 65535 or an impossible date.
std::chrono::year_month_day DataPorMascara(std::string_view texto, std::string_view mascara);

// The suite's package checksum: from 0, each byte b is added (wrapping at 32 bits), then the sum
// is XORed with 12 after a "`" and with 41 after a "p". 0 for a file that cannot be opened.
std::uint32_t ChecksumArquivo(const std::filesystem::path& arquivo);

// The robot's folder: host::PastaPrograma() + "qorbot/" (its settings file QORBot.ini, the command
// and result files, "novaversao/" and "dll/").
std::filesystem::path PastaQorBot();

// The id of the last robot started by this process that is still running and whose program file
// name equals `exeName` (letter case ignored), or -1. Other processes are never considered.
int ProcuraProcesso(std::string_view exeName);

// Ends the robots this process started under that name that still run: up to 10 rounds of SIGTERM
// to the robot's process group, each followed by up to `espera` for it to end, then SIGKILL; every
// one is reaped. Processes this one did not start are never signalled.
void FinalizaProcesso(std::string_view exeName, std::chrono::milliseconds espera = std::chrono::milliseconds(1000));

// Brings the robot's files up to date from the vendor's download server when the setting
// ROBOT_UPDATES is 1; otherwise returns at once. Throws for the first request's failure (the
// texts "Erro de conexão com a internet. Verifique a configuração de proxy:" + CR + the error, or
// for a 403 the error + CR + "Verifique com o setor de TI se é possível acessar o site "..."."),
// and for a ROBOT_UPDATE_URL that is not https. Every package is checked against its listed
// checksum before it is unzipped; a failed or refused package restores the old list and is not
// raised. The proxy is used when `proxyHost` is not empty; its password is never logged.
void AtualizaQorBot(const std::string& proxyUser, const std::string& proxyPassword, const std::string& proxyHost,
                    bool proxyBasic, int proxyPort);

// Runs the robot (setting ROBOT_COMMAND) for script `scriptName` with `parametros` through a
// command file (those two lines, WIN1252 with CR LF breaks), and waits for its result file (read
// as UTF-8 when it is that, else as WIN1252). `resultado`: the result file's second non-empty
// line, the system's error text when the robot could not be started, or "Arquivo não encontrado
// (" + path + ") ou tempo limite alcançado." when no result came within `limite`. `modo` 1 runs the
// robot with "/browse", any other value with "/hide". Robots of the same file name that this
// process started earlier and that still run are ended first (FinalizaProcesso). Throws only when
// the command file cannot be written.
void ExecutaQorBot(const std::string& scriptName, const std::string& parametros, std::string& resultado, int modo,
                   std::chrono::milliseconds limite = std::chrono::seconds(120));

}  // namespace qor::helpers
