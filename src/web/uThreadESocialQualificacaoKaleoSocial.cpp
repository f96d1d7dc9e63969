/*
 * Polls the vendor's HR portal for preliminary admissions and hands each one to the helper robot.
 * Ciclo decides when a pass is due and logs what ended it. Passo reads the client code, proxy and
 * publishing companies from the database, then asks the portal once per company. For each
 * admission that ParametrosAdmissoes extracts, it rewrites the robot's settings file and runs the
 * robot's script. The pass keeps no state between runs except the next due time, the last logged
 * error and whether the missing URL was already reported.
 */
#include "web/uThreadESocialQualificacaoKaleoSocial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "helpers/uStatusVisualTirel.h"
#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/SecaoServidor.h"
#include "host/Trabalhadores.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Charset.h"
#include "platform/db/Connection.h"
#include "platform/net/Http.h"
#include "platform/os/Base64.h"
#include "platform/os/Utf8.h"
#include "web/KaleoRegistros.h"
#include "web/Proxy.h"

namespace qor::web {
namespace {

constexpr const char* kNome = "ESocialQualificacaoKaleoSocial";
// The robot runs this script once per admission, with that admission's parameter text.
constexpr const char* kScript = "QCKaleoSocial.pas";

// The portal answers a short list: a stuck request must end well within the minute.
constexpr auto kConexaoHttp = std::chrono::seconds(10);
constexpr auto kTransferenciaHttp = std::chrono::seconds(30);

std::string SemBarraFinal(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A member's value as text: strings as they are, anything else as JSON.
std::string Texto(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  return boost::json::serialize(v);
}

// "yyyy-mm-dd..." read as a date and written "dd/mm/yyyy".
std::string DataDoPortal(std::string_view texto) {
  // Each character is checked to be an ASCII digit before stoi sees it, so signs and spaces are
  // rejected. Text too short for the field throws rather than reading past the end.
  const auto digitos = [&](std::size_t de, std::size_t n) {
    if (texto.size() < de + n) throw std::invalid_argument(fmt::format("data inválida: \"{}\"", texto));
    for (std::size_t i = de; i < de + n; ++i)
      if (texto[i] < '0' || texto[i] > '9') throw std::invalid_argument(fmt::format("data inválida: \"{}\"", texto));
    return std::stoi(std::string(texto.substr(de, n)));
  };
  // Year, month and day are read at offsets 0, 5 and 8; the characters at 4 and 7 are not checked.
  const int ano = digitos(0, 4);
  const int mes = digitos(5, 2);
  const int dia = digitos(8, 2);
  const std::chrono::year_month_day data{std::chrono::year(ano), std::chrono::month(static_cast<unsigned>(mes)),
                                         std::chrono::day(static_cast<unsigned>(dia))};
  // A day of 31 in month 04 passes the digit checks but fails ok(), and so throws.
  if (!data.ok()) throw std::invalid_argument(fmt::format("data inválida: \"{}\"", texto));
  return fmt::format("{:02}/{:02}/{:04}", dia, mes, ano);
}

// The answer parsed as JSON; an answer with trailing text after the array (a script's warning)
// is read up to its first "]".
boost::json::value Json(std::string_view resposta) {
  boost::system::error_code erro;
  // The whole answer is tried first; the cut at the first "]" is only a second attempt.
  boost::json::value v = boost::json::parse(resposta, erro);
  if (!erro) return v;
  const std::size_t fecha = resposta.find(']');
  if (fecha != std::string_view::npos) {
    v = boost::json::parse(resposta.substr(0, fecha + 1), erro);
    if (!erro) return v;
  }
  // The message is that of the last parse tried.
  throw std::invalid_argument("a resposta do portal não é uma lista JSON: " + erro.message());
}

// The robot's settings file, written whole under a temporary name readable by the service alone
// (it holds the proxy's password) and then renamed over the old one.
void GravaIniRobo(bool usaProxy, const net::HttpProxy& proxy) {
  const std::filesystem::path pasta = helpers::PastaQorBot();
  std::filesystem::create_directories(pasta);
  const std::string texto = fmt::format(
      "[CONFIG]\r\nckUsarProxy={}\r\nProxyUserName={}\r\nProxyPassword={}\r\nProxyHost={}\r\nProxyPort={}\r\n",
      usaProxy ? 1 : 0, proxy.user, proxy.password, proxy.host, proxy.port);
  const std::string bytes = db::Utf8ToWin1252(texto);
  const std::filesystem::path final = pasta / "QORBot.ini";
  const std::filesystem::path temporario = pasta / "QORBot.ini.tmp";
  // O_NOFOLLOW refuses a symbolic link at the temporary name. The 0600 mode applies only when the
  // file is created, so fchmod also narrows a temporary file left by an earlier run.
  const int fd = ::open(temporario.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("Não foi possível gravar {}: {}", final.string(), std::strerror(errno)));
  bool ok = ::fchmod(fd, 0600) == 0;
  // Partial writes continue from where they stopped and EINTR retries; a write returning 0 counts
  // as a failure, so the loop cannot spin forever.
  for (std::size_t feito = 0; ok && feito < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + feito, bytes.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) feito += static_cast<std::size_t>(n);
  }
  // The write's errno is saved before close can overwrite it. When writing and closing succeeded,
  // the errno reported is the rename's instead.
  const int erro = errno;
  ok = (::close(fd) == 0) && ok;
  // rename replaces the old file in one step on the same filesystem, so the robot never reads a
  // half-written file. On any failure the temporary file is removed.
  if (!ok || ::rename(temporario.c_str(), final.c_str()) != 0) {
    std::filesystem::remove(temporario);
    throw std::runtime_error(fmt::format("Não foi possível gravar {}: {}", final.string(), std::strerror(ok ? errno : erro)));
  }
}

}  // namespace

std::vector<std::string> ParametrosAdmissoes(std::string_view resposta) {
  std::vector<std::string> parametros;
  // Text that is already valid UTF-8 is kept; anything else is read as Windows-1252.
  const std::string texto = os::ValidUtf8(resposta, false) == resposta ? std::string(resposta) : db::Win1252ToUtf8(resposta);
  if (texto.find('{') == std::string::npos) return parametros;  // empty, or no object at all
  const boost::json::value json = Json(texto);
  const auto* lista = json.if_array();
  if (lista == nullptr) throw std::invalid_argument("a resposta do portal não é uma lista JSON");
  for (const boost::json::value& item : *lista) {
    const auto* objeto = item.if_object();
    if (objeto == nullptr || objeto->size() < 8)
      throw std::invalid_argument("admissão preliminar sem os oito campos esperados: " + boost::json::serialize(item));
    // n is 1-based and follows the object's member order as parsed; the size check above
    // guarantees member 8 exists.
    const auto membro = [&](std::size_t n) { return Texto((objeto->begin() + static_cast<std::ptrdiff_t>(n - 1))->value()); };
    parametros.push_back(membro(3) + "^" + DataDoPortal(membro(5)) + "^" + membro(7) + "^" + membro(8) + "^");
  }
  return parametros;
}

TThreadESocialQualificacaoKaleoSocial::TThreadESocialQualificacaoKaleoSocial(Opcoes opcoes)
    : TTrabalhadorWeb(kNome, std::chrono::milliseconds(100), opcoes.tempo), opcoes_(std::move(opcoes)) {
  // The first pass is due at once.
  proximoPasso_ = Agora();
  if (opcoes_.iniciaThread) Inicia();
}

TThreadESocialQualificacaoKaleoSocial::~TThreadESocialQualificacaoKaleoSocial() { Para(); }

void TThreadESocialQualificacaoKaleoSocial::Ciclo() {
  const auto agora = Agora();
  if (agora < proximoPasso_) return;
  // The next due time is set before the pass runs, so the interval counts from its start and a
  // throwing pass still waits a full interval.
  proximoPasso_ = agora + kIntervaloAdmissaoPreliminar;
  try {
    Passo();
    // Clearing after a success lets a later recurrence of the same error be logged again.
    ultimoErro_.clear();
  } catch (const std::exception& e) {
    // The pass is tried again every minute: the same failure is logged once, not every minute.
    if (e.what() != ultimoErro_)
      host::MeuLogMessageSemExcecao(fmt::format("Erro nas admissões preliminares do Kaleo Social:\r\r{}", e.what()));
    ultimoErro_ = e.what();
  }
}

void TThreadESocialQualificacaoKaleoSocial::Passo() {
  if (opcoes_.url.empty()) {
    // The missing URL is logged once per instance; later passes return silently.
    if (!faltaUrlRegistrada_)
      host::MeuLogMessageSemExcecao(
          "O endereço do Kaleo Social não está configurado ([VENDOR] KALEO_URL); as admissões preliminares não são "
          "consultadas.");
    faltaUrlRegistrada_ = true;
    return;
  }
  db::Connection conexao;
  if (!host::TUtilitarioServidorQOR::ConnectDB(conexao)) throw std::runtime_error(host::ErroBancoIndisponivel());
  std::string cliente;
  std::optional<net::HttpProxy> proxy;
  std::vector<std::string> empresas;
  {
    // All database reads share one transaction. The connection is closed before any HTTP request,
    // so none stays open during network waits.
    auto tr = conexao.StartTransaction();
    auto q = tr.Query("select first 1 * from TPERSONALIZACAO");
    // cliente stays empty when TPERSONALIZACAO has no row.
    if (q.Next()) cliente = q.GetString(q.IndexOf("BDCODIGO"));
    q.Close();
    proxy = ProxyEmVigor(tr);
    auto e = tr.Query(
        "select EMP.* from TEMPRESAS EMP where upper(EMP.BDKALEO) = 'TRUE' and upper(EMP.BDEXPDINIKALEO) = 'TRUE'");
    while (e.Next()) empresas.push_back(e.GetString(e.IndexOf("BDCODEMP")));
    tr.Commit();
  }
  conexao.Close();

  net::HttpClientSettings ajustes;
  if (proxy) ajustes.proxy = *proxy;
  ajustes.caFile = opcoes_.caFile;
  ajustes.connectTimeout = kConexaoHttp;
  ajustes.transferTimeout = kTransferenciaHttp;
  net::HttpClient http(std::move(ajustes));
  const net::HttpProxy semProxy{};
  // Without a proxy the robot gets an empty proxy and the "use proxy" flag 0.
  const net::HttpProxy& p = proxy ? *proxy : semProxy;
  for (const std::string& empresa : empresas) {
    // A stop request is honoured between companies, not in the middle of one.
    if (Terminated()) return;
    net::HttpRequest pedido;
    pedido.url = SemBarraFinal(opcoes_.url) + "/ws/consultaAdmissaoPreliminar.php?hash=" +
                 kaleo::Url(os::Base64Encode(cliente + "." + empresa));
    // An answer ParametrosAdmissoes cannot read throws and ends the pass, leaving the remaining
    // companies for the next one.
    for (const std::string& parametros : ParametrosAdmissoes(http.SendChecked(pedido).body)) {
      // The settings file and robot configuration are refreshed before every run, so each run sees
      // the proxy read at the start of this pass.
      GravaIniRobo(proxy.has_value(), p);
      helpers::AtualizaQorBot(p.user, p.password, p.host, proxy.has_value(), p.port);
      std::string resposta;
      helpers::ExecutaQorBot(kScript, parametros, resposta, 0);
      host::LogDepuracao(fmt::format("Admissão preliminar da empresa {} entregue ao robô: {}", empresa, resposta));
    }
  }
}

TThreadESocialQualificacaoKaleoSocial::Opcoes OpcoesAdmissaoPreliminarConfiguradas() {
  const host::TLeIni ini = host::LeIniServidor();
  TThreadESocialQualificacaoKaleoSocial::Opcoes opcoes;
  opcoes.url = ini.LeTexto("VENDOR", "KALEO_URL", "");
  opcoes.caFile = ini.LeTexto("VENDOR", "KALEO_CA_FILE", "");
  return opcoes;
}

void RegistraThreadESocialQualificacaoKaleoSocial() {
  host::RegistraFabricaTrabalhador(host::TipoTrabalhador::QCKaleo, [] {
    // The factory reads the ini when the host creates the worker, so options changed later take
    // effect only with a new instance.
    return std::make_unique<TThreadESocialQualificacaoKaleoSocial>(OpcoesAdmissaoPreliminarConfiguradas());
  });
}

}  // namespace qor::web
