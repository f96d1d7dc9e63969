// The headless progress window and the small routines: character count, date by mask, checksum.
#include "helpers/uStatusVisualTirel.h"

#include <array>
#include <fstream>
#include <stdexcept>

#include "host/EventLog.h"
#include "platform/os/AsciiText.h"

namespace qor::helpers {

// Setting the same text again logs nothing, so a caller may set a caption repeatedly and get one
// line. The logged line is the window's fixed title, a colon and the text, as in "Processando:
// Iniciando qorbot...". The text is still stored after Finalize, but nothing more is logged.
void TfrStatusVisualTirel::TRotulo::setCaption(std::string_view texto) {
  if (texto == caption_) return;
  caption_ = std::string(texto);
  janela_.Registra(std::string(TfrStatusVisualTirel::Caption) + ": " + caption_);
}

TfrStatusVisualTirel::TfrStatusVisualTirel(TRegistro registro) : registro_(std::move(registro)) {}

// Visibility follows the stored procedure: an empty std::function hides the button. Until this is
// first called, the button counts as visible.
void TfrStatusVisualTirel::setFuncaoCancelar(TFuncaoCancelar valor) {
  FFuncaoCancelar = std::move(valor);
  btnCancelarVisible_ = static_cast<bool>(FFuncaoCancelar);
}

void TfrStatusVisualTirel::btnCancelarClick() {
  if (FFuncaoCancelar) FFuncaoCancelar();
}

void TfrStatusVisualTirel::Finalize() { finalizado_ = true; }

// After Finalize, every line stops here, whichever sink was given.
void TfrStatusVisualTirel::Registra(const std::string& linha) const {
  if (finalizado_) return;
  if (registro_) {
    registro_(linha);
  } else {
    host::LogDepuracao(linha);
  }
}

int ContaCaractere(std::string_view texto, char c) {
  int total = 0;
  for (const char letra : texto) {
    if (letra == c) ++total;
  }
  return total;
}

namespace {

// The number the mask's letter `letra` marks in `texto`.
unsigned CampoDaMascara(std::string_view texto, std::string_view mascara, char letra) {
  const auto inicio = mascara.find(letra);
  if (inicio == std::string_view::npos) {
    throw std::invalid_argument(std::string("a máscara não tem a letra '") + letra + "'");
  }
  // The field starts at the letter's first position and is as wide as the mask's total count of
  // that letter. For example, "dd/mm/yyyy" puts 'y' at 6 with width 4, so "25/12/2024" yields
  // "2024".
  const auto tamanho = static_cast<std::size_t>(ContaCaractere(mascara, letra));
  if (inicio + tamanho > texto.size()) {
    throw std::invalid_argument("'" + std::string(texto) + "' é mais curto que a máscara '" + std::string(mascara) + "'");
  }
  const std::string_view digitos = texto.substr(inicio, tamanho);
  unsigned long valor = 0;
  bool grande = false;
  for (const char c : digitos) {
    if (c < '0' || c > '9') {
      throw std::invalid_argument("'" + std::string(digitos) + "' não é um número válido");
    }
    // Accumulation stops once the value passes 65535, so a long run of digits cannot overflow. The
    // remaining characters are still checked to be digits.
    if (!grande) valor = valor * 10 + static_cast<unsigned>(c - '0');
    grande = grande || valor > 65535;
  }
  if (grande) throw std::out_of_range("'" + std::string(digitos) + "' passa de 65535");
  return static_cast<unsigned>(valor);
}

}  // namespace

std::chrono::year_month_day DataPorMascara(std::string_view texto, std::string_view mascara) {
  std::string minusculas(mascara);
  for (char& c : minusculas) c = os::ToLowerAscii(c);
  const unsigned ano = CampoDaMascara(texto, minusculas, 'y');
  const unsigned mes = CampoDaMascara(texto, minusculas, 'm');
  const unsigned dia = CampoDaMascara(texto, minusculas, 'd');
  const auto invalida = [&] {
    return std::out_of_range("data inválida: '" + std::string(texto) + "' pela máscara '" + std::string(mascara) + "'");
  };
  // Years 1 to 9999 only, as the suite's dates have always been; the bounds are checked before
  // building, since the calendar types do not hold larger values.
  if (ano < 1 || ano > 9999 || mes > 12 || dia > 31) throw invalida();
  const std::chrono::year_month_day data{std::chrono::year(static_cast<int>(ano)), std::chrono::month(mes),
                                         std::chrono::day(dia)};
  // Month 0 and day 0 pass the bounds check and are rejected here, as is a day past its month's
  // end: "31/02/2024" fails ok().
  if (!data.ok()) throw invalida();
  return data;
}

std::uint32_t ChecksumArquivo(const std::filesystem::path& arquivo) {
  std::ifstream entrada(arquivo, std::ios::binary);
  if (!entrada) return 0;
  std::array<char, 4096> bloco{};
  std::uint32_t soma = 0;
  // The last read fills only part of the block and sets failbit, but gcount still counts those
  // bytes, so the tail is summed. An empty file gives 0, the same as an unopenable one.
  while (entrada) {
    entrada.read(bloco.data(), bloco.size());
    const auto lidos = static_cast<std::size_t>(entrada.gcount());
    for (std::size_t i = 0; i < lidos; ++i) {
      const auto b = static_cast<unsigned char>(bloco[i]);
      soma += b;
      // The XOR comes after that byte is added: a lone "p" (112) sums to 112, then 112 ^ 41 gives
      // 89.
      if (b == '`') soma ^= 12U;
      if (b == 'p') soma ^= 41U;
    }
  }
  return soma;
}

}  // namespace qor::helpers
