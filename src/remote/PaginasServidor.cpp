#include "remote/PaginasServidor.h"

#include <ctime>
#include <future>
#include <mutex>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "Version.h"
#include "host/EstadoTrabalhadores.h"
#include "host/Globais.h"
#include "host/LogRecente.h"
#include "host/SecaoServidor.h"
#include "host/uMain.h"
#include "platform/db/Connection.h"
#include "platform/os/Processes.h"
#include "platform/rpc/Server.h"
#include "remote/Autenticacao.h"

namespace qor::remote {

// The console's files, built into the program from src/remote/console/.
std::string_view ConsoleHtml();
std::string_view ConsoleCss();
std::string_view ConsoleJs();

namespace {

namespace json = boost::json;

constexpr std::size_t kLinhasLog = 50;  // log entries the console shows
// /health asks the database at most this often; the answers in between repeat the last result.
constexpr auto kValidadeSaude = std::chrono::seconds(1);
// A database that has not answered /health's probe by then counts as not answering.
constexpr auto kEsperaSaude = std::chrono::seconds(5);

// Local time as "dd/mm/yyyy hh:nn:ss", the console's one format.
std::string Momento(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

json::value Valor(const packet::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* s = std::get_if<std::string>(&v)) return json::string(*s);
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return nullptr;  // the status tables hold no other kind
}

// The rows of a status table as objects of its field names.
json::array Linhas(const packet::Table& tabela) {
  json::array linhas;
  for (std::size_t r = 0; r < tabela.RowCount(); ++r) {
    json::object linha;
    for (std::size_t f = 0; f < tabela.Fields().size(); ++f) linha[tabela.Fields()[f].name] = Valor(tabela.Get(r, f));
    linhas.push_back(std::move(linha));
  }
  return linhas;
}

std::int64_t SegundosAtivo() {
  return std::chrono::duration_cast<std::chrono::seconds>(host::TServidorQORServico::Relogio::now() -
                                                          host::Servico().Inicio())
      .count();
}

struct Sessoes {
  std::int64_t tcp = 0, http = 0;
};

Sessoes ContaSessoes(const rpc::Server& servidor) {
  Sessoes s;
  for (const auto& sessao : servidor.Sessions()) ++(sessao->Via() == rpc::Transport::Tcp ? s.tcp : s.http);
  return s;
}

// The probe of /health: its own attachment, so that neither the main lock nor a busy session can
// make a healthy database look dead. One probe at a time; its result serves kValidadeSaude.
class SondaBanco {
 public:
  bool Responde(rpc::Server& servidor) {
    std::shared_future<bool> resultado;
    {
      std::lock_guard lock(mutex_);
      const auto agora = std::chrono::steady_clock::now();
      if (!emCurso_.valid() && quando_ && agora - *quando_ < kValidadeSaude) return responde_;
      if (!emCurso_.valid()) {
        auto promessa = std::make_shared<std::promise<bool>>();
        emCurso_ = promessa->get_future().share();
        // On the server's page threads, so that the stop waits for it before the database
        // client ends.
        servidor.PostPageWork([this, promessa] {
          bool ok = false;
          try {
            host::VerificaConexao(conexao_);
            ok = true;
          } catch (const std::exception&) {
            // A database that cannot be reached is what this probe reports, not an error of its own.
          }
          {
            std::lock_guard lock(mutex_);
            responde_ = ok;
            quando_ = std::chrono::steady_clock::now();
            emCurso_ = {};
          }
          promessa->set_value(ok);
        });
      }
      resultado = emCurso_;
    }
    return resultado.wait_for(kEsperaSaude) == std::future_status::ready && resultado.get();
  }

 private:
  std::mutex mutex_;
  std::shared_future<bool> emCurso_;
  std::optional<std::chrono::steady_clock::time_point> quando_;
  bool responde_ = false;
  db::Connection conexao_;  // used by the one probe in flight only
};

SondaBanco& Sonda() {
  static auto* sonda = new SondaBanco;  // a probe may still run while the process ends
  return *sonda;
}

rpc::PageAnswer Texto(unsigned status, std::string corpo) {
  return rpc::PageAnswer{status, "text/plain; charset=utf-8", std::move(corpo), {}};
}

rpc::PageAnswer Arquivo(std::string_view corpo, const char* tipo) {
  rpc::PageAnswer a{200, tipo, std::string(corpo), {}};
  // Everything the console needs comes from this server; nothing runs inline or from elsewhere.
  a.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                         "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  return a;
}

}  // namespace

bool SenhaPaginaConfere(const rpc::LoginRequest& login) {
  return login.user == kUsuarioGerenciador && SenhaConfere(login);
}

std::string EstadoJson(const rpc::Server* servidor) {
  json::object estado;
  {
    std::lock_guard lock(host::MutexServidor);
    const auto& servico = host::Servico();
    estado["instantaneo"] = Linhas(servico.CdsInfos());
    estado["conexoes"] = Linhas(servico.CdsActiveConnections());
  }
  const Sessoes sessoes = servidor ? ContaSessoes(*servidor) : Sessoes{};
  estado["sessoes"] = json::object{{"tcp", sessoes.tcp}, {"http", sessoes.http}};
  const auto inicio = std::chrono::system_clock::now() - std::chrono::seconds(SegundosAtivo());
  estado["servidor"] = json::object{{"versao", QOR_VERSION},
                                    {"inicio", Momento(inicio)},
                                    {"agora", Momento(std::chrono::system_clock::now())},
                                    {"memoriaResidente", os::ResidentMemoryBytes()},
                                    {"portaTcp", servidor ? servidor->TcpPort() : 0},
                                    {"portaHttp", servidor ? servidor->HttpPort() : 0}};
  json::array trabalhadores;
  for (const auto& t : host::EstadoTrabalhadores()) {
    trabalhadores.push_back(json::object{
        {"nome", t.Nome},
        {"execucoes", t.Execucoes},
        {"falhas", t.Falhas},
        {"executando", t.Executando},
        {"inicio", Momento(t.Inicio)},
        {"duracaoMs", t.Duracao.count()},
        {"falhou", t.Falhou},
        {"resultado", t.Resultado},
        {"mensagem", t.UltimaMensagem},
        {"quandoMensagem", t.UltimaMensagem.empty() ? std::string() : Momento(t.QuandoMensagem)}});
  }
  estado["trabalhadores"] = std::move(trabalhadores);
  json::array log;
  for (const auto& e : host::EntradasRecentes(kLinhasLog))
    log.push_back(json::object{{"numero", e.Numero}, {"quando", Momento(e.Quando)}, {"tipo", e.Tipo}, {"texto", e.Texto}});
  estado["log"] = std::move(log);
  return json::serialize(estado);
}

std::vector<rpc::Page> PaginasServidor(ServidorDasPaginas servidor) {
  std::vector<rpc::Page> paginas;
  paginas.push_back({"/console", true, [](const rpc::PageRequest&) {
                       rpc::PageAnswer a = Texto(301, "/console/\n");
                       a.headers.emplace_back("Location", "/console/");
                       return a;
                     }});
  paginas.push_back({"/console/", true, [servidor](const rpc::PageRequest& pedido) {
                       const std::string_view arquivo = std::string_view(pedido.path).substr(9);
                       if (arquivo.empty() || arquivo == "index.html")
                         return Arquivo(ConsoleHtml(), "text/html; charset=utf-8");
                       if (arquivo == "console.css") return Arquivo(ConsoleCss(), "text/css; charset=utf-8");
                       if (arquivo == "console.js") return Arquivo(ConsoleJs(), "text/javascript; charset=utf-8");
                       if (arquivo == "estado.json")
                         return rpc::PageAnswer{200, "application/json; charset=utf-8", EstadoJson(servidor->load()), {}};
                       return Texto(404, "Not found\n");
                     }});
  paginas.push_back({"/metrics", true, [servidor](const rpc::PageRequest&) {
                       const rpc::Server* s = servidor->load();
                       if (!s) return Texto(503, "unavailable\n");
                       return rpc::PageAnswer{200, "text/plain; version=0.0.4; charset=utf-8", TextoMetricas(*s), {}};
                     }});
  // Says only whether the server serves: the transports listen and the database answers.
  paginas.push_back({"/health", false, [servidor](const rpc::PageRequest&) {
                       rpc::Server* s = servidor->load();
                       const bool serve = s && s->Running() && s->TcpPort() != 0 && s->HttpPort() != 0;
                       return serve && Sonda().Responde(*s) ? Texto(200, "ok\n") : Texto(503, "unavailable\n");
                     }});
  return paginas;
}

}  // namespace qor::remote
