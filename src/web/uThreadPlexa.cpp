/*
 * A worker that links the installation to the vendor. Each cycle opens the database, reads
 * TPERSONALIZACAO and TUPDATE in one transaction, compresses and sends the monitoring files from
 * the modules folder through the remote methods, and may mail a maintenance notice. Once per local
 * day, after a time gate drawn from the client code's last digit and a random minute, it exchanges
 * module versions and unsent warnings with the vendor's SOAP service. It then writes TUPDATE,
 * marks those warnings sent, and writes the news and courses files. Everything runs in a single
 * transaction committed at the cycle's end, and a failure is logged and retried on a later cycle.
 */
#include "web/uThreadPlexa.h"

#include <pwd.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Rotinas.h"
#include "host/Trabalhadores.h"
#include "host/uClassesServidorQOR.h"
#include "host/uEmail_Servidor.h"
#include "platform/db/Connection.h"
#include "platform/os/Base64.h"
#include "web/PlexaArquivos.h"
#include "web/PlexaSoap.h"
#include "web/Proxy.h"
#include "web/TMetodosRemotosClient.h"

namespace qor::web {
namespace {

namespace fs = std::filesystem;

// The maintenance mail body used when the last maintenance lies more than 90 days back.
constexpr const char* kCorpoLigue =
    "Ligue para o cliente e instrua-o sobre como configurar o processo de menutenção da base de dados no Gerenciador "
    "QOR";

// A null column reads as "".
std::string Texto(const db::Cursor& q, const char* coluna) {
  const std::size_t i = q.IndexOf(coluna);
  return q.IsNull(i) ? std::string() : q.GetString(i);
}

// The date part of a date or date-and-time column.
std::optional<db::Date> Data(const db::Cursor& q, const char* coluna) {
  const std::size_t i = q.IndexOf(coluna);
  if (q.IsNull(i)) return std::nullopt;
  const db::Value v = q.GetValue(i);
  if (const auto* d = std::get_if<db::Date>(&v)) return *d;
  if (const auto* t = std::get_if<db::Timestamp>(&v)) return t->date;
  return std::nullopt;
}

// Converts to the local calendar with localtime_r. Hoje and the gate in Ciclo both go by local
// time.
std::tm Local(Relogio::time_point agora) {
  const std::time_t s = Relogio::to_time_t(agora);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

db::Date Hoje(Relogio::time_point agora) {
  const std::tm tm = Local(agora);
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

// Days since 1970-01-01, so a difference of two results counts the days between them: 1970-01-02
// gives 1.
long long Dias(const db::Date& d) {
  using namespace std::chrono;
  return sys_days{year{d.year} / month{d.month} / day{d.day}}.time_since_epoch().count();
}

// The folder of the program with its "/servidor/" (letter case ignored) replaced, as the suite lays
// out its folders.
std::string PastaIrma(const char* chave, const char* pasta) {
  // An ini entry wins. Only an empty one derives the folder from the program's.
  std::string caminho = host::LeIniServidor().LeTexto("SERVER", chave, "");
  if (caminho.empty()) {
    caminho = host::PastaPrograma();
    std::string minusculo = caminho;
    std::transform(minusculo.begin(), minusculo.end(), minusculo.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Searched in a lowered copy and replaced at the same offset in the original. 10 is the length
    // of "/servidor/": "/opt/QOR/Servidor/" with "modulos" gives "/opt/QOR/modulos/".
    const auto at = minusculo.find("/servidor/");
    if (at != std::string::npos) caminho.replace(at, 10, std::string("/") + pasta + "/");
  }
  // Always ends in '/'. An empty path becomes "/".
  if (caminho.empty() || caminho.back() != '/') caminho += '/';
  return caminho;
}

// The files of `pasta` whose names start with `prefixo` and end with `extensao`, hidden ones left
// out, in name order.
std::vector<fs::path> Arquivos(const fs::path& pasta, const std::string& extensao) {
  std::vector<fs::path> lista;
  std::error_code ec;
  // Given an error code, a missing or unreadable folder gives an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(pasta, ec)) {
    const std::string nome = e.path().filename().string();
    // The extension must match exactly, letter case included, so ".TMP" is not taken for ".tmp".
    if (!e.is_regular_file() || nome.empty() || nome.front() == '.' || e.path().extension() != extensao) continue;
    lista.push_back(e.path());
  }
  // Sorted by full path, which within one folder is name order.
  std::sort(lista.begin(), lista.end());
  return lista;
}

std::string LeArquivo(const fs::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  // Throws when the file cannot be opened, which ends the caller's work for this cycle.
  if (!in) throw std::runtime_error("Cannot open file \"" + arquivo.string() + "\"");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Comprime(const fs::path& origem, const fs::path& destino) {
  const std::string dados = LeArquivo(origem);
  // compressBound gives the largest possible output, and compress2 writes the real size back into
  // `tamanho` for the resize below. The output is zlib format at the best level.
  uLongf tamanho = compressBound(dados.size());
  std::string saida(tamanho, '\0');
  if (compress2(reinterpret_cast<Bytef*>(saida.data()), &tamanho, reinterpret_cast<const Bytef*>(dados.data()),
                dados.size(), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("Cannot compress \"" + origem.string() + "\"");
  saida.resize(tamanho);
  std::ofstream out(destino, std::ios::binary | std::ios::trunc);
  out << saida;
  // Checked after the flush, so a failed write throws instead of leaving a short file unnoticed.
  if (!out.flush()) throw std::runtime_error("Cannot write file \"" + destino.string() + "\"");
}

// Base64 with CR LF after every 76 characters, as the vendor's side reads it.
std::string Base64EmLinhas(std::string_view dados) {
  const std::string b64 = os::Base64Encode(dados);
  std::string out;
  // Two bytes of CR LF per 76 characters is b64.size() / 38.
  out.reserve(b64.size() + b64.size() / 38 + 2);
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    out += b64.substr(i, 76);
    // No break after the last line: 100 characters give 76, CR LF, then 24.
    if (i + 76 < b64.size()) out += "\r\n";
  }
  return out;
}

std::string Maquina() {
  char nome[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even when
  // truncated.
  std::string texto = gethostname(nome, sizeof nome - 1) == 0 ? std::string(nome) : std::string();
  texto += "_";
  // Gives "host_user". With no passwd entry it gives "host_".
  if (const passwd* pw = getpwuid(geteuid())) texto += pw->pw_name;
  return texto;
}

}  // namespace

struct TThreadPlexa::Personalizacao {
  std::int64_t codigo = 0;
  std::string personalizacao;
  std::string motivoCorrupcao;
  std::string foneRevenda;
};

// `existe` tells whether TUPDATE had a row, which chooses between update and insert in Troca.
struct TThreadPlexa::Update {
  bool existe = false;
  std::optional<db::Date> ultimaVerificacao;
  std::string atualizouSistema;
  std::string sistemasExternos;
};

bool PortaoAberto(std::int64_t codigoCliente, int mes, int hora, int minuto, int minutoSorteado) {
  // The gate uses the last decimal digit of the code's absolute value.
  const int digito = static_cast<int>((codigoCliente < 0 ? -codigoCliente : codigoCliente) % 10);
  // Even months open at hour 8 + digit and odd months at 17 - digit. Code 1234 in June gives 12,
  // and code 1237 in May gives 10.
  const int limite = mes % 2 == 0 ? 8 + digito : 17 - digito;
  // The minute test applies in every hour. With limit 12 and drawn minute 30, 13:10 is closed and
  // 13:30 is open.
  return hora >= limite && minuto >= minutoSorteado;
}

std::string CorpoManutencao(std::optional<db::Date> ultimaManutencao, const db::Date& hoje,
                            const std::string& sistemasExternos, const std::string& motivoCorrupcao) {
  // Never read: the date the suite takes for zero, long past.
  const db::Date ultima = ultimaManutencao.value_or(db::Date{1899, 12, 30});
  // Last maintenance 100 days before today gives kCorpoLigue, and 90 days or fewer gives "".
  std::string corpo = Dias(hoje) - Dias(ultima) > 90 ? kCorpoLigue : "";
  // A text of external systems replaces the call notice. The "<send>" reason is used only when
  // neither applies.
  if (!sistemasExternos.empty()) corpo = sistemasExternos;
  if (corpo.empty() && motivoCorrupcao.find("<send>") != std::string::npos) corpo = host::RemoveMarcadores(motivoCorrupcao);
  return corpo;
}

std::string PastaModulos() { return PastaIrma("MODULES_FOLDER", "modulos"); }
std::string PastaUpdate() { return PastaIrma("UPDATE_FOLDER", "update"); }

TThreadPlexa::TThreadPlexa(Opcoes opcoes)
    : TTrabalhadorWeb("Plexa", std::chrono::seconds(30), opcoes.tempo), opcoes_(std::move(opcoes)) {
  // Without a log function, messages go to the host's log.
  if (!opcoes_.log) opcoes_.log = [](std::string_view m) { host::MeuLogMessageSemExcecao(m); };
  // A fixed minute lets a test pin the gate. Otherwise it is drawn once, from 1 to 59.
  if (opcoes_.minutoSorteado) {
    minuto_ = *opcoes_.minutoSorteado;
  } else {
    std::random_device semente;
    minuto_ = std::uniform_int_distribution<int>(0, 58)(semente) + 1;
  }
}

TThreadPlexa::~TThreadPlexa() { Para(); }

void TThreadPlexa::Ciclo() {
  db::Connection conexao;
  try {
    // The connect result is not used: both a refusal and a throw end in the IsOpen check below.
    host::TUtilitarioServidorQOR::ConnectDB(conexao);
  } catch (const std::exception&) {
    // Reported below in the worker's own words; the next cycle tries again.
  }
  if (!conexao.IsOpen()) {
    // Logged on every cycle that finds no connection.
    opcoes_.log("Plexa: A conexão será feita mais tarde.");
    return;
  }
  try {
    auto tr = conexao.StartTransaction();
    Personalizacao p;
    {
      // Only the first row is used.
      auto q = tr.Query("select * from TPERSONALIZACAO");
      if (q.Next()) {
        const std::size_t c = q.IndexOf("BDCODIGO");
        p.codigo = q.IsNull(c) ? 0 : q.GetInt64(c);
        p.personalizacao = Texto(q, "BDPERSONALIZACAO");
        p.motivoCorrupcao = Texto(q, "BDMOTIVOCORRUPCAO");
        p.foneRevenda = Texto(q, "BDFONEREVENDA");
        try {
          // Kept across cycles: a null date leaves the value read before.
          if (const auto d = Data(q, "BDULTIMAMANUTENCAO")) ultimaManutencao_ = d;
        } catch (const std::exception&) {
          // An unreadable date keeps the one read before.
        }
      }
    }
    Update u;
    const auto leUpdate = [&] {
      auto q = tr.Query("select * from TUPDATE");
      if (!q.Next()) return;
      u.existe = true;
      u.ultimaVerificacao = Data(q, "BDULTIMAVERIFICACAO");
      u.atualizouSistema = Texto(q, "BDATUALIZOUSISTEMA");
      u.sistemasExternos = Texto(q, "BDSISTEMASEXT");
    };
    leUpdate();
    // Monitoring and mail are skipped while stopping, but the exchange is still considered.
    if (!Terminated()) {
      try {
        EnviaMonitoramento(p.codigo, tr);
        // Mail goes only to codes below 80000, including 0 and negative codes.
        if (p.codigo < 80000) {
          const std::string corpo =
              CorpoManutencao(ultimaManutencao_, Hoje(Agora()), u.sistemasExternos, p.motivoCorrupcao);
          if (!corpo.empty()) EnviaEmailManutencao(p.codigo, corpo);
        }
      } catch (const std::exception& e) {
        // A failure in monitoring or mail is logged, and the exchange below still goes ahead.
        opcoes_.log(std::string("Erro conectando no servidor DataSnap:") + e.what());
      }
    }
    const db::Date hoje = Hoje(Agora());
    const std::tm agora = Local(Agora());
    // A TUPDATE row dated today skips the exchange, and Troca writes today's date, so it runs at
    // most once per local day.
    const bool feitaHoje = u.ultimaVerificacao && *u.ultimaVerificacao == hoje;
    if (!feitaHoje && PortaoAberto(p.codigo, agora.tm_mon + 1, agora.tm_hour, agora.tm_min, minuto_) && p.codigo > 0)
      Troca(p, u, tr);
    // The TUPDATE and TADVERTENCIA writes of Troca count only through this commit, and an
    // exception before it skips the commit.
    tr.Commit();
  } catch (const std::exception& e) {
    // One failed exchange must not end the link: the next cycle tries again.
    opcoes_.log(std::string("Erro Plexa: ") + e.what());
  }
}

void TThreadPlexa::EnviaMonitoramento(std::int64_t codigo, db::Transaction& tr) {
  const fs::path pasta = fs::path(PastaModulos()) / "mon";
  // A file written within the last minute may still be growing: it waits for the next cycle.
  const auto recente = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const fs::path& tmp : Arquivos(pasta, ".tmp")) {
    if (Terminated()) return;
    std::error_code ec;
    // A file whose time cannot be read is also left for a later cycle.
    if (fs::last_write_time(tmp, ec) > recente || ec) continue;
    fs::path zlb = tmp;
    zlb.replace_extension(".zlb");
    // An earlier .zlb of the same name is removed first, and its absence is ignored.
    fs::remove(zlb, ec);
    Comprime(tmp, zlb);
    // The .tmp is removed only after compression succeeded. A throw leaves it and ends this
    // cycle's monitoring.
    fs::remove(tmp);
  }
  // Listed again, so .zlb files left by earlier cycles are sent as well.
  const std::vector<fs::path> enviar = Arquivos(pasta, ".zlb");
  // With nothing to send, no remote connection is made.
  if (enviar.empty()) return;
  TConexaoMetodosRemotos c = ConexaoMetodosRemotosConfigurada();
  c.proxy = ProxyEmVigor(tr);
  TMetodosRemotosClient cliente(c);
  for (const fs::path& zlb : enviar) {
    if (Terminated()) return;
    cliente.EnviaMonitoramento(static_cast<std::int32_t>(codigo), zlb.string(), Base64EmLinhas(LeArquivo(zlb)));
    // Removed only after the call returned. A throw leaves this file and the rest for a later
    // cycle.
    fs::remove(zlb);
  }
}

void TThreadPlexa::EnviaEmailManutencao(std::int64_t codigo, const std::string& corpo) {
  const host::TLeIni ini = host::LeIniServidor();
  host::TEmail_Servidor email;
  email.Host = ini.LeTexto("VENDOR", "MAIL_HOST", "");
  // No mail host: logged once per worker, and nothing is sent.
  if (email.Host.empty()) {
    if (!avisouSemEmail_)
      opcoes_.log("Plexa: e-mail de manutenção não enviado: servidor de e-mail do fornecedor não configurado "
                  "([VENDOR] MAIL_HOST).");
    avisouSemEmail_ = true;
    return;
  }
  // The port defaults to 587 when the entry is missing.
  email.Port = ini.LeInteiro("VENDOR", "MAIL_PORT", 587);
  email.Username = ini.LeTexto("VENDOR", "MAIL_USER", "");
  email.Password = ini.LeTexto("VENDOR", "MAIL_PASSWORD", "");
  // The password travels only inside TLS the server proved it may hold.
  email.Authentication = true;
  email.SSL_TSL = true;
  email.Remetente = ini.LeTexto("VENDOR", "MAIL_FROM", "");
  email.Destinatario = ini.LeTexto("VENDOR", "MAIL_TO", "");
  email.Assunto = fmt::format("Manutencao base cliente {}", codigo);
  // The whole body goes as a single line.
  email.Corpo = {corpo};
  email.Enviar(true);
}

void TThreadPlexa::Troca(const Personalizacao& p, const Update& u, db::Transaction& tr) {
  const std::string endereco = EnderecoPlexaConfigurado();
  // Without a SOAP address nothing is written to TUPDATE, so a later gated cycle tries again.
  if (endereco.empty()) {
    if (!avisouSemSoap_) opcoes_.log("Plexa: serviço web do fornecedor não configurado ([VENDOR] SOAP_URL).");
    avisouSemSoap_ = true;
    return;
  }
  net::HttpClientSettings http;
  if (auto proxy = ProxyEmVigor(tr)) http.proxy = *proxy;
  http.caFile = host::LeIniServidor().LeTexto("VENDOR", "SOAP_CA_FILE", "");

  ArgumentosMultiValues a;
  a.prCliente = static_cast<int>(p.codigo);
  a.prSistema = 50;
  // All news are asked for while the news file does not exist yet.
  a.prTodasNoticias = !fs::exists(PastaModulos() + "atunews.qor");
  // Without a versions callback, every version is "".
  const std::array<std::string, 8> versoes = opcoes_.versoes ? opcoes_.versoes() : std::array<std::string, 8>{};
  // Modules are numbered from 1 into the eight-entry array. Module 4 feeds both prCurrentVersion
  // and the accounting version.
  const auto versao = [&](int modulo) { return CortaVersao(versoes[static_cast<std::size_t>(modulo - 1)]); };
  a.prCurrentVersion = versao(4);
  // 0 when the stored flag is "TRUE" with letter case ignored, -1 otherwise.
  a.prDesktopAtuGerencialFlag = host::Maiusculas(u.atualizouSistema) == "TRUE" ? 0 : -1;
  a.prMaquina = Maquina();
  a.prPersonalizacao = p.personalizacao;
  // The warnings not sent yet; only these are marked afterwards (others may arrive meanwhile).
  std::vector<db::Value> chaves;
  {
    // rdb$db_key lets exactly the rows read here be marked later.
    auto q = tr.Query("select rdb$db_key, BDCODTIPO, BDDATA, BDHORA, BDDESCRICAO from TADVERTENCIA where BDENVIADO = 'False'");
    while (q.Next()) {
      chaves.push_back(q.GetValue(0));
      QOR_Advertencia adv;
      if (!q.IsNull(2)) adv.data.date = q.GetDate(2);
      if (!q.IsNull(3)) adv.data.time = q.GetTime(3);
      adv.codtipo = q.IsNull(1) ? 0 : static_cast<int>(q.GetInt64(1));
      adv.descricao = SanitizaAdvertencia(q.IsNull(4) ? std::string() : q.GetString(4));
      a.prAdv.push_back(std::move(adv));
    }
  }
  a.VersaoModuloVeldra = versao(5);
  a.VersaoModuloController = versao(1);
  a.VersaoModuloPatrimonio = versao(6);
  a.VersaoModuloLalur = versao(7);
  a.VersaoModuloContabilidade = versao(4);
  a.VersaoModuloEscrita = versao(3);
  a.VersaoModuloFolha = versao(2);
  a.VersaoGerenciador = host::VersaoArquivo(PastaUpdate() + "updateqor.exe");

  PlexaSoap soap(endereco, http);
  const MultiValues2010 r = soap.getMultiValues2015_06(a);
  // Any comment other than "Ok" is logged, and the method returns without writing, so the warnings
  // stay unsent and the exchange is retried.
  if (r.Comentario != "Ok") {
    opcoes_.log("Plexa MsgWeb: " + r.Comentario);
    return;
  }
  const std::pair<int, const std::string*> pares[] = {
      {5, &r.VersaoModulo_Veldra},     {1, &r.VersaoModulo_Controller}, {6, &r.VersaoModulo_Patrimonio},
      {7, &r.VersaoModulo_Lalur},      {4, &r.VersaoModulo_Contabilidade}, {3, &r.VersaoModulo_EscritaFiscal},
      {2, &r.VersaoModulo_Folha}};
  bool novaVersao = false;
  // Compares the full local version, not the cut one sent. Any module newer on the vendor's side
  // sets the flag.
  for (const auto& [modulo, remota] : pares)
    novaVersao = novaVersao || VersaoMaisNova(versoes[static_cast<std::size_t>(modulo - 1)], *remota);

  const std::tm tm = Local(Agora());
  const db::Timestamp ult{Hoje(Agora()), {static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                                          static_cast<unsigned>(tm.tm_sec), 0}};
  // BDATUALIZOUSISTEMA goes back to "False" after every exchange.
  const std::vector<db::Value> valores{ult, std::string(novaVersao ? "True" : "False"), std::string("False")};
  // The update has no condition, so it sets every TUPDATE row.
  tr.Execute(u.existe ? "update TUPDATE set bdULTIMAVERIFICACAO = ?, BDTEMNOVAVERSAO = ?, bdATUALIZOUSISTEMA = ?"
                      : "insert into TUPDATE (bdULTIMAVERIFICACAO, BDTEMNOVAVERSAO, bdATUALIZOUSISTEMA) values (?, ?, ?)",
             valores);
  // Only the warnings sent in this exchange are marked.
  for (const db::Value& chave : chaves)
    tr.Execute("update TADVERTENCIA set bdENVIADO = 'TRUE' where rdb$db_key = ?", std::vector<db::Value>{chave});

  // The reseller phone's area code is passed to the courses file.
  const int ddd = DddDaRevenda(p.foneRevenda);
  // The next news date is Periodicidade days from now: 7 gives a week ahead, in DataBR's form.
  GravaArquivoNoticias(PastaModulos() + "atunews.qor", LinhasNoticias(r.News), r.hasNewVersion,
                       DataBR(Agora() + std::chrono::hours(24) * r.Periodicidade));
  GravaArquivoCursos(PastaModulos() + "atucursos.qor", r.Cursos, r.CidadeCli, ddd);
  opcoes_.log("Plexa OK");
}

void RegistraThreadPlexa(std::function<std::array<std::string, 8>()> versoes) {
  // The callback is copied into the factory. The constructor does not start the thread, so the
  // factory starts it.
  host::RegistraFabricaTrabalhador(host::TipoTrabalhador::Plexa, [versoes] {
    TThreadPlexa::Opcoes o;
    o.versoes = versoes;
    auto w = std::make_unique<TThreadPlexa>(std::move(o));
    w->Inicia();
    return w;
  });
}

}  // namespace qor::web
