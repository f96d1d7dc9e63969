// The wait window of a download, headless: a service has no desktop, so nothing is drawn and each
// moment (created, status text, transfer start with its size, every new percentage, end) becomes a
// debug-level log line. One thread uses an instance.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qor::helpers {

enum class TWorkMode { wmRead, wmWrite };

class TAguarde {
 public:
  // Where the lines go; empty: host::LogDepuracao.
  using TRegistro = std::function<void(std::string_view)>;

  explicit TAguarde(TRegistro registro = {});
  TAguarde(const TAguarde&) = delete;
  TAguarde& operator=(const TAguarde&) = delete;

  void setStatus(std::string_view Value);

  // Handlers of an HTTP transfer.
  void IdHTTPWorkBegin(TWorkMode AWorkMode, std::int64_t AWorkCountMax);  // FMax := AWorkCountMax
  // Position := AWorkCount * 100 div FMax when FMax >= 1 and AWorkCount >= 1; each new
  // percentage is logged once, however many bytes arrive within it.
  void IdHTTPWork(TWorkMode AWorkMode, std::int64_t AWorkCount);
  void IdHTTPWorkEnd(TWorkMode AWorkMode);
  void IdHTTPStatus(std::string_view AStatusText);

  const std::string& Status() const { return FLabel; }
  int Posicao() const { return FGauge; }  // 0..100
  std::int64_t Max() const { return FMax; }

 private:
  void Registra(const std::string& linha) const;

  TRegistro registro_;
  std::string FLabel = "Aguarde...";
  int FGauge = 0;
  // 64 bits: a transfer may pass 2 GiB, which a 32-bit size would turn negative.
  std::int64_t FMax = 0;
  int ultimaPosicaoRegistrada_ = -1;
};

}  // namespace qor::helpers
