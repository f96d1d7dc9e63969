#include "host/EstadoTrabalhadores.h"

#include <map>
#include <mutex>

namespace qor::host {
namespace {

struct Registro {
  std::mutex mutex;
  std::map<std::string, TEstadoTrabalhador, std::less<>> estados;
};

Registro& Instancia() {
  static auto* r = new Registro;  // workers may report until the process ends
  return *r;
}

TEstadoTrabalhador& Estado(Registro& r, std::string_view nome) {
  auto it = r.estados.find(nome);
  if (it == r.estados.end()) {
    it = r.estados.emplace(std::string(nome), TEstadoTrabalhador{}).first;
    it->second.Nome = std::string(nome);
  }
  return it->second;
}

thread_local TExecucaoTrabalhador* tExecucao = nullptr;  // the run going on in this thread
thread_local const std::string* tNome = nullptr;         // its worker's name

}  // namespace

TExecucaoTrabalhador::TExecucaoTrabalhador(std::string_view nome) noexcept
    : inicio_(std::chrono::steady_clock::now()), anterior_(tExecucao) {
  try {
    nome_ = std::string(nome);
    auto& r = Instancia();
    std::lock_guard lock(r.mutex);
    TEstadoTrabalhador& e = Estado(r, nome_);
    e.Executando = true;
    e.Inicio = std::chrono::system_clock::now();
  } catch (...) {
    // Out of memory: this run goes unrecorded; the worker's work matters more than its report.
  }
  tExecucao = this;
  tNome = &nome_;
}

TExecucaoTrabalhador::~TExecucaoTrabalhador() {
  tExecucao = anterior_;
  tNome = anterior_ ? &anterior_->nome_ : nullptr;
  try {
    auto& r = Instancia();
    std::lock_guard lock(r.mutex);
    TEstadoTrabalhador& e = Estado(r, nome_);
    e.Executando = false;
    e.Duracao = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio_);
    ++e.Execucoes;
    if (falhou_) ++e.Falhas;
    e.Falhou = falhou_;
    e.Resultado = erro_;
  } catch (...) {
    // Out of memory: as above.
  }
}

void TExecucaoTrabalhador::Falhou(std::string_view erro) noexcept {
  falhou_ = true;
  try {
    erro_ = std::string(erro);
  } catch (...) {
    // The run still counts as failed, without its text.
  }
}

std::vector<TEstadoTrabalhador> EstadoTrabalhadores() {
  auto& r = Instancia();
  std::lock_guard lock(r.mutex);
  std::vector<TEstadoTrabalhador> todos;
  for (const auto& [nome, e] : r.estados) todos.push_back(e);
  return todos;
}

void AnotaMensagemTrabalhador(std::string_view texto, std::chrono::system_clock::time_point quando) noexcept {
  if (!tNome) return;
  try {
    auto& r = Instancia();
    std::lock_guard lock(r.mutex);
    TEstadoTrabalhador& e = Estado(r, *tNome);
    e.UltimaMensagem = std::string(texto);
    e.QuandoMensagem = quando;
  } catch (...) {
    // Out of memory: the worker's last message stays the earlier one.
  }
}

}  // namespace qor::host
