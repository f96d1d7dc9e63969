#include "host/Configuracao.h"

#include <stdexcept>

#include "platform/os/IniFile.h"

namespace qor::host {
namespace {

// Written once at start-up before other threads exist, then only read.
std::string g_pasta;
std::string g_nome = "servidorqor";

std::string ComBarra(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string PastaDoExecutavel() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ComBarra(std::filesystem::current_path().string());
  return ComBarra(exe.parent_path().string());
}

}  // namespace

std::string PastaPrograma() {
  if (g_pasta.empty()) g_pasta = PastaDoExecutavel();
  return g_pasta;
}

void DefinePastaPrograma(const std::filesystem::path& folder) {
  g_pasta = ComBarra(std::filesystem::absolute(folder).lexically_normal().string());
}

std::string NomePrograma() { return g_nome; }

void DefineNomePrograma(std::string_view name) { g_nome = std::string(name); }

std::string NomeDoExecutavel(std::string_view argv0) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.stem().empty()) exe = std::filesystem::path(argv0);
  std::string nome = exe.filename().string();
  // The kernel marks an executable replaced on disk since it started (an upgrade, say).
  constexpr std::string_view kApagado = " (deleted)";
  if (!ec && nome.ends_with(kApagado)) nome.resize(nome.size() - kApagado.size());
  nome = std::filesystem::path(nome).stem().string();
  return nome.empty() ? "servidorqor" : nome;
}

std::filesystem::path ArquivoIniServidor() { return PastaPrograma() + "ServidorQOR.ini"; }

std::filesystem::path ArquivoIniPrograma() { return PastaPrograma() + NomePrograma() + ".ini"; }

ValorIni TLeIni::Le(TipoIni tipo, std::string_view secao, std::string_view chave,
                    const ValorIni& padrao) const {
  // The kinds are numbered like the alternatives of ValorIni, so the default must match.
  if (padrao.index() != static_cast<std::size_t>(tipo))
    throw std::invalid_argument("INI default does not match the kind asked for");
  const auto texto = os::ReadIniValue(file_, secao, chave);
  auto ou = [&](auto parsed) -> ValorIni {
    if (parsed) return *parsed;
    return padrao;
  };
  switch (tipo) {
    case TipoIni::Texto:
      if (texto) return *texto;
      return padrao;
    case TipoIni::Booleano: return texto ? ou(os::ParseIniBool(*texto)) : padrao;
    case TipoIni::Inteiro: return texto ? ou(os::ParseIniInteger(*texto)) : padrao;
    case TipoIni::Data: return texto ? ou(os::ParseIniDate(*texto)) : padrao;
    case TipoIni::Hora: return texto ? ou(os::ParseIniTime(*texto)) : padrao;
    case TipoIni::DataHora: return texto ? ou(os::ParseIniDateTime(*texto)) : padrao;
    case TipoIni::Flutuante: return texto ? ou(os::ParseIniFloat(*texto)) : padrao;
  }
  throw std::invalid_argument("unknown INI value kind");
}

bool TLeIni::LeBooleano(std::string_view secao, std::string_view chave, bool padrao) const {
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

TLeIni LeIniServidor() { return TLeIni(ArquivoIniServidor()); }
TLeIni LeIniPrograma() { return TLeIni(ArquivoIniPrograma()); }

int Porta() { return LeIniPrograma().LeInteiro("SERVER", "PORT", 211); }

}  // namespace qor::host
