// The headless wait window: its moments as debug-level log lines.
#include "helpers/uAguarde.h"

#include <algorithm>
#include <fmt/format.h>

#include "host/EventLog.h"

namespace qor::helpers {
namespace {

std::string_view Sentido(TWorkMode modo) { return modo == TWorkMode::wmRead ? "recebimento" : "envio"; }

}  // namespace

TAguarde::TAguarde(TRegistro registro) : registro_(std::move(registro)) { Registra("Aguarde: " + FLabel); }

void TAguarde::setStatus(std::string_view Value) {
  FLabel = std::string(Value);
  Registra("Aguarde: " + FLabel);
}

void TAguarde::IdHTTPWorkBegin(TWorkMode AWorkMode, std::int64_t AWorkCountMax) {
  FMax = AWorkCountMax;
  FGauge = 0;
  ultimaPosicaoRegistrada_ = -1;
  Registra(fmt::format("Aguarde: início do {} de {} bytes", Sentido(AWorkMode), AWorkCountMax));
}

void TAguarde::IdHTTPWork(TWorkMode AWorkMode, std::int64_t AWorkCount) {
  if (FMax < 1 || AWorkCount < 1) return;
  // In 64 bits, quotient and remainder apart: no overflow for any count while the size is below
  // 92 PB (AWorkCount * 100 alone would overflow for a count past that, however small the size).
  const std::int64_t posicao = (AWorkCount / FMax) * 100 + (AWorkCount % FMax) * 100 / FMax;
  FGauge = static_cast<int>(std::clamp<std::int64_t>(posicao, 0, 100));
  if (FGauge == ultimaPosicaoRegistrada_) return;
  ultimaPosicaoRegistrada_ = FGauge;
  Registra(fmt::format("Aguarde: {}% do {}", FGauge, Sentido(AWorkMode)));
}

void TAguarde::IdHTTPWorkEnd(TWorkMode AWorkMode) { Registra(fmt::format("Aguarde: fim do {}", Sentido(AWorkMode))); }

void TAguarde::IdHTTPStatus(std::string_view AStatusText) { Registra(fmt::format("Aguarde: {}", AStatusText)); }

void TAguarde::Registra(const std::string& linha) const {
  if (registro_) {
    registro_(linha);
  } else {
    host::LogDepuracao(linha);
  }
}

}  // namespace qor::helpers
