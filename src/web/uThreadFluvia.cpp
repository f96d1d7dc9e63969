#include "web/uThreadFluvia.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Rotinas.h"
#include "host/SecaoServidor.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Charset.h"
#include "platform/db/Connection.h"
#include "platform/net/Http.h"
#include "platform/os/Utf8.h"
#include "web/Proxy.h"

namespace qor::web {
namespace {

// Guards wTimeExec, wExecutou and FListaEmpresas of every instance; the remote methods take it too.
std::mutex MutexFluvia;

constexpr const char* kNome = "Fluvia";

// The service answers a few lines: a stuck request must end well within the worker's stop bound.
constexpr auto kConexaoHttp = std::chrono::seconds(10);
constexpr auto kTransferenciaHttp = std::chrono::seconds(15);

// TPERSONALIZACAO.BDCODIGO of the first row; 0 when the table is empty or the code is null.
std::int32_t CodigoCliente(db::Transaction& tr) {
  auto q = tr.Query("select first 1 BDCODIGO from TPERSONALIZACAO");
  if (!q.Next() || q.IsNull(0)) return 0;
  return static_cast<std::int32_t>(q.GetInt64(0));
}

// The field read as an integer; text that is not one (or does not fit) counts as 0.
std::int32_t Inteiro(std::string_view campo) {
  const auto branco = [](char c) { return c == ' ' || c == '\t'; };
  while (!campo.empty() && branco(campo.front())) campo.remove_prefix(1);
  while (!campo.empty() && branco(campo.back())) campo.remove_suffix(1);
  if (campo.size() > 1 && campo.front() == '+') campo.remove_prefix(1);
  std::int32_t valor = 0;
  const auto [fim, erro] = std::from_chars(campo.data(), campo.data() + campo.size(), valor);
  if (erro != std::errc() || fim != campo.data() + campo.size()) return 0;
  return valor;
}

// The answer as UTF-8: the service's side is a Windows-era script, so text that is not UTF-8 is
// read as Windows-1252; a leading byte-order mark is dropped.
std::string TextoUtf8(std::string_view resposta) {
  std::string texto = os::ValidUtf8(resposta, false) == resposta ? std::string(resposta) : db::Win1252ToUtf8(resposta);
  if (texto.rfind("\xEF\xBB\xBF", 0) == 0) texto.erase(0, 3);
  return texto;
}

std::string SemBarraFinal(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string ListaDaResposta(std::string_view resposta) {
  const std::string texto = TextoUtf8(resposta);
  std::string lista;
  std::size_t inicio = 0;
  while (inicio <= texto.size()) {
    std::size_t fim = texto.find('\n', inicio);
    if (fim == std::string::npos) fim = texto.size();
    std::string_view linha(texto.data() + inicio, fim - inicio);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    inicio = fim + 1;
    const auto campos = host::CamposDelimitados(linha, ',');
    if (!campos) return "";  // an answer that cannot be read reports nothing
    if (campos->size() < 2 || Inteiro((*campos)[1]) < 1) continue;
    if (!lista.empty()) lista += ',';
    lista += '[';
    lista += linha;
    lista += ']';
  }
  return lista;
}

TThreadFluvia::TThreadFluvia(Opcoes opcoes)
    : TTrabalhadorWeb(kNome, std::chrono::milliseconds(1000), opcoes.tempo), opcoes_(std::move(opcoes)) {
  {
    std::lock_guard lock(MutexFluvia);
    wTimeExec = Agora();
  }
  LeBanco();
  if (opcoes_.iniciaThread) Inicia();
}

TThreadFluvia::~TThreadFluvia() { Para(); }

bool TThreadFluvia::LeBanco() {
  try {
    db::Connection conexao;
    if (!host::TUtilitarioServidorQOR::ConnectDB(conexao)) throw std::runtime_error(host::ErroBancoIndisponivel());
    auto tr = conexao.StartTransaction();
    net::HttpClientSettings http;
    if (auto proxy = ProxyEmVigor(tr)) http.proxy = std::move(*proxy);
    http.caFile = opcoes_.caFile;
    http.connectTimeout = kConexaoHttp;
    http.transferTimeout = kTransferenciaHttp;
    const std::int32_t codigo = CodigoCliente(tr);
    tr.Commit();
    FHTTP = std::make_unique<net::HttpClient>(std::move(http));
    FCodPersonalizacao = codigo;
    bancoLido_ = true;
    return true;
  } catch (const std::exception& e) {
    // The service goes on without notices until the database answers; one line per outage.
    proximaLeitura_ = Agora() + opcoes_.esperaReleitura;
    if (!falhaBancoRegistrada_)
      host::MeuLogMessageSemExcecao(fmt::format(
          "Erro na thread {} ao ler o código do cliente e o proxy; nova tentativa a cada {} s:\r\r{}", kNome,
          std::chrono::duration_cast<std::chrono::seconds>(opcoes_.esperaReleitura).count(), e.what()));
    falhaBancoRegistrada_ = true;
    return false;
  }
}

void TThreadFluvia::Ciclo() {
  if (!bancoLido_ && (Agora() < proximaLeitura_ || !LeBanco())) return;
  if (FCodPersonalizacao <= 0) {
    {
      std::lock_guard lock(MutexFluvia);
      FListaEmpresas.clear();
    }
    Terminate();  // an office without a client code has nothing to ask
    return;
  }
  {
    std::lock_guard lock(MutexFluvia);
    const auto agora = Agora();
    if (agora < wTimeExec) return;
    wTimeExec = agora + kIntervaloFluvia;
  }
  std::string lista = MontaLista();
  std::lock_guard lock(MutexFluvia);
  wExecutou = true;
  FListaEmpresas = std::move(lista);
}

std::string TThreadFluvia::MontaLista() {
  if (opcoes_.url.empty()) {
    if (!faltaUrlRegistrada_)
      host::MeuLogMessageSemExcecao(
          "O serviço de avisos de notas fiscais do fornecedor não está configurado ([VENDOR] FLUVIA_URL); a lista de "
          "empresas fica vazia.");
    faltaUrlRegistrada_ = true;
    return "";
  }
  net::HttpRequest pedido;
  pedido.url = SemBarraFinal(opcoes_.url) + "/avisoNovasNotas.php?clienteId=" + std::to_string(FCodPersonalizacao);
  std::string resposta;
  try {
    resposta = FHTTP->SendChecked(pedido).body;
  } catch (const std::exception&) {
    // A service that does not answer has nothing to report; the desktop shows no notices and the
    // next refresh asks again, so the log is left alone.
    return "";
  }
  return ListaDaResposta(resposta);
}

void TThreadFluvia::ExecutarAgora() {
  std::lock_guard lock(MutexFluvia);
  wTimeExec = Agora() - std::chrono::hours(24);
  wExecutou = false;
  FListaEmpresas.clear();
}

bool TThreadFluvia::FimExecute() const {
  std::lock_guard lock(MutexFluvia);
  return wExecutou;
}

void TThreadFluvia::ResetarVariaveis() {
  std::lock_guard lock(MutexFluvia);
  wExecutou = false;
  FListaEmpresas.clear();
}

std::string TThreadFluvia::ListaEmpresas() const {
  std::lock_guard lock(MutexFluvia);
  return FListaEmpresas;
}

TThreadFluvia::Opcoes OpcoesFluviaConfiguradas() {
  const host::TLeIni ini = host::LeIniServidor();
  TThreadFluvia::Opcoes opcoes;
  opcoes.url = ini.LeTexto("VENDOR", "FLUVIA_URL", "");
  opcoes.caFile = ini.LeTexto("VENDOR", "FLUVIA_CA_FILE", "");
  return opcoes;
}

TThreadFluvia* ThreadFluvia() {
  return dynamic_cast<TThreadFluvia*>(host::Trabalhador(host::TipoTrabalhador::Fluvia));
}

void RegistraThreadFluvia() {
  host::RegistraFabricaTrabalhador(host::TipoTrabalhador::Fluvia,
                                   [] { return std::make_unique<TThreadFluvia>(OpcoesFluviaConfiguradas()); });
}

}  // namespace qor::web
