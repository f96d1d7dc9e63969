/*
 * Builds SOAP 1.2 requests for the vendor service's getMultiValues family and reads their answers
 * into MultiValues2010. A table of operations gives each version's parameters as its base
 * version's list plus its own additions. A map of writers turns each parameter name into XML
 * children taken from an ArgumentosMultiValues. PlexaSoap posts the envelope to the configured
 * address and hands the answer to LeMultiValues, which raises a SOAP fault as SoapFault and
 * otherwise reads the result by local element names, whatever namespace prefix the answer uses.
 * Both tables are function-local statics, built on first use and never changed.
 */
#include "web/PlexaSoap.h"

#include "host/Configuracao.h"

#include <charconv>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace qor::web {
namespace {

constexpr const char* kSoap12 = "http://www.w3.org/2003/05/soap-envelope";

// The parameter lists: each getMultiValues version is the one it grew from plus what it added.
struct Operacao {
  // Matched exactly by ParametrosDaOperacao and written as the Body's operation element.
  const char* nome;
  const char* base;  // nullptr: none
  // Appended after the base's parameters, in this order; the envelope writes the elements in the
  // same order.
  std::vector<const char*> acrescimos;
};

// Bases are looked up by name, so row order does not matter. getMultiValues2015_06 descends from
// 2012_07 and 2011_04, not from 2014_03, so it never carries prEmpresas. An entry without
// additions, such as 2010_10, has exactly its base's list.
const std::vector<Operacao>& Operacoes() {
  static const std::vector<Operacao> tabela = {
      {"HitCount", nullptr, {}},
      {"TestEspera", nullptr, {"Milissegundos"}},
      {"retornaNumeroPosteriorTeste", nullptr, {"numero"}},
      {"getMultiValues2010",
       nullptr,
       {"prCliente", "prSistema", "prTodasNoticias", "prCurrentVersion", "prDesktopAtuPreviousVersion",
        "prDesktopAtuGerencialFlag"}},
      {"getMultiValues2010_03", "getMultiValues2010", {"prMaquina"}},
      {"getMultiValues2010_04", "getMultiValues2010_03", {"prPersonalizacao", "prErrosSistema"}},
      {"getMultiValues2010_05", "getMultiValues2010_04", {"prListaNewsLetter"}},
      {"getMultiValues2010_10", "getMultiValues2010_05", {}},
      {"getMultiValues2011_04",
       "getMultiValues2010_10",
       {"prAdv", "prTemOnline", "prTemCadTirelVConAntigo", "prTemCadTirel"}},
      {"getMultiValues2012_06", "getMultiValues2011_04", {}},
      {"getMultiValues2012_07",
       "getMultiValues2011_04",
       {"VersaoModuloVeldra", "VersaoModuloController", "VersaoModuloPatrimonio", "VersaoModuloLalur",
        "VersaoModuloContabilidade", "VersaoModuloEscrita", "VersaoModuloFolha", "VersaoModuloRH"}},
      {"getMultiValues2015_06", "getMultiValues2012_07", {"VersaoGerenciador"}},
      {"getMultiValues2014_03", "getMultiValues2011_04", {"prEmpresas", "prQtdeEmpresasAtivas"}},
      {"getMultiValues2014_07", "getMultiValues2014_03", {"prNumeroHD"}},
      {"setVersaoModulo", nullptr, {"prSistemaId", "prVersao"}},
      {"getRepresentanteCliente", nullptr, {"prCliente"}},
  };
  return tabela;
}

// Zero-padded fields with a "T" between date and time and no fraction or zone; year 7, month 3,
// day 9 gives "0007-03-09T…".
std::string DataHora(const db::Timestamp& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.date.year, t.date.month, t.date.day, t.time.hour,
                     t.time.minute, t.time.second);
}

// The element is written even when the value is empty, as an empty element.
void Texto(pugi::xml_node pai, const char* nome, const std::string& valor) {
  pai.append_child(nome).text().set(valor.c_str());
}
// Leaves the element out entirely when the value is empty.
void Opcional(pugi::xml_node pai, const char* nome, const std::string& valor) {
  if (!valor.empty()) Texto(pai, nome, valor);
}
void Inteiro(pugi::xml_node pai, const char* nome, long long valor) { Texto(pai, nome, std::to_string(valor)); }
// Lowercase "true"/"false", the XML Schema boolean forms.
void Logico(pugi::xml_node pai, const char* nome, bool valor) { Texto(pai, nome, valor ? "true" : "false"); }

// How each parameter of the family is written from the arguments.
using Escritor = std::function<void(pugi::xml_node, const char*, const ArgumentosMultiValues&)>;

// Every name an operation lists must have a writer here, or EnvelopeMultiValues refuses the
// operation. The lambda runs once, when the static is first initialised.
const std::map<std::string, Escritor, std::less<>>& Escritores() {
  static const std::map<std::string, Escritor, std::less<>> e = [] {
    std::map<std::string, Escritor, std::less<>> m;
    // Each factory captures a pointer to member, so one lambda shape serves every field of that
    // type.
    const auto inteiro = [](int ArgumentosMultiValues::*campo) {
      return [campo](pugi::xml_node n, const char* nome, const ArgumentosMultiValues& a) { Inteiro(n, nome, a.*campo); };
    };
    const auto logico = [](bool ArgumentosMultiValues::*campo) {
      return [campo](pugi::xml_node n, const char* nome, const ArgumentosMultiValues& a) { Logico(n, nome, a.*campo); };
    };
    const auto texto = [](std::string ArgumentosMultiValues::*campo) {
      return [campo](pugi::xml_node n, const char* nome, const ArgumentosMultiValues& a) { Texto(n, nome, a.*campo); };
    };
    using A = ArgumentosMultiValues;
    m["prCliente"] = inteiro(&A::prCliente);
    m["prSistema"] = inteiro(&A::prSistema);
    m["prTodasNoticias"] = logico(&A::prTodasNoticias);
    m["prCurrentVersion"] = texto(&A::prCurrentVersion);
    m["prDesktopAtuPreviousVersion"] = texto(&A::prDesktopAtuPreviousVersion);
    m["prDesktopAtuGerencialFlag"] = inteiro(&A::prDesktopAtuGerencialFlag);
    m["prMaquina"] = texto(&A::prMaquina);
    m["prPersonalizacao"] = texto(&A::prPersonalizacao);
    m["prErrosSistema"] = texto(&A::prErrosSistema);
    // One NewsLetter element per item; empty strings are left out, but NewsDDD is always written.
    // An empty vector still yields the empty list element.
    m["prListaNewsLetter"] = [](pugi::xml_node n, const char* nome, const A& a) {
      pugi::xml_node lista = n.append_child(nome);
      for (const NewsLetter& l : a.prListaNewsLetter) {
        pugi::xml_node item = lista.append_child("NewsLetter");
        Opcional(item, "NewsNome", l.NewsNome);
        Opcional(item, "NewsEmail", l.NewsEmail);
        Opcional(item, "NewsFuncao", l.NewsFuncao);
        Opcional(item, "NewsMsg", l.NewsMsg);
        Opcional(item, "NewsFone", l.NewsFone);
        Inteiro(item, "NewsDDD", l.NewsDDD);
      }
    };
    // One QOR_Advertencia per warning; data and codtipo are always written, descricao only when
    // not empty.
    m["prAdv"] = [](pugi::xml_node n, const char* nome, const A& a) {
      pugi::xml_node lista = n.append_child(nome);
      for (const QOR_Advertencia& adv : a.prAdv) {
        pugi::xml_node item = lista.append_child("QOR_Advertencia");
        Texto(item, "data", DataHora(adv.data));
        Inteiro(item, "codtipo", adv.codtipo);
        Opcional(item, "descricao", adv.descricao);
      }
    };
    m["prTemOnline"] = logico(&A::prTemOnline);
    m["prTemCadTirelVConAntigo"] = logico(&A::prTemCadTirelVConAntigo);
    m["prTemCadTirel"] = logico(&A::prTemCadTirel);
    // The nine version fields are all plain text.
    for (auto [nome, campo] : {std::pair{"VersaoModuloVeldra", &A::VersaoModuloVeldra},
                               std::pair{"VersaoModuloController", &A::VersaoModuloController},
                               std::pair{"VersaoModuloPatrimonio", &A::VersaoModuloPatrimonio},
                               std::pair{"VersaoModuloLalur", &A::VersaoModuloLalur},
                               std::pair{"VersaoModuloContabilidade", &A::VersaoModuloContabilidade},
                               std::pair{"VersaoModuloEscrita", &A::VersaoModuloEscrita},
                               std::pair{"VersaoModuloFolha", &A::VersaoModuloFolha},
                               std::pair{"VersaoModuloRH", &A::VersaoModuloRH},
                               std::pair{"VersaoGerenciador", &A::VersaoGerenciador}})
      m[nome] = texto(campo);
    return m;
  }();
  return e;
}

// The name after its first colon: "soap:Body" gives "Body"; a name without a colon is returned
// whole.
std::string_view Local(const char* nome) {
  std::string_view n(nome);
  const auto doisPontos = n.find(':');
  return doisPontos == std::string_view::npos ? n : n.substr(doisPontos + 1);
}

// Returns pugixml's null node when no element child matches. Lookups and text on a null node give
// empty results, so chains such as Filho(Filho(doc, …), …) never fail midway.
pugi::xml_node Filho(pugi::xml_node pai, std::string_view nome) {
  for (pugi::xml_node n : pai.children())
    if (n.type() == pugi::node_element && Local(n.name()) == nome) return n;
  return {};
}

// Through the null node, a missing element reads as "", 0 or false in these readers.
std::string Le(pugi::xml_node pai, std::string_view nome) { return Filho(pai, nome).text().as_string(); }
int LeInteiro(pugi::xml_node pai, std::string_view nome) { return Filho(pai, nome).text().as_int(); }
bool LeLogico(pugi::xml_node pai, std::string_view nome) { return Filho(pai, nome).text().as_bool(); }
// from_chars reads the longest leading number: "150.5" gives 150.5 and "12abc" gives 12. When
// nothing parses, v keeps 0, so a missing or bad value reads as 0.
double LeDouble(pugi::xml_node pai, std::string_view nome) {
  const std::string t = Le(pai, nome);
  double v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);  // the invariant "." form, whatever the locale
  return v;
}

// Any field the answer lacks stays "" or 0.
Cursos LeCurso(pugi::xml_node n) {
  Cursos c;
  c.cursoId = LeInteiro(n, "cursoId");
  c.sistemaId = LeInteiro(n, "sistemaId");
  for (auto [nome, campo] :
       {std::pair{"descricao", &Cursos::descricao}, std::pair{"dataIni", &Cursos::dataIni},
        std::pair{"dataFim", &Cursos::dataFim}, std::pair{"horaIni", &Cursos::horaIni},
        std::pair{"horaFim", &Cursos::horaFim}, std::pair{"local", &Cursos::local},
        std::pair{"endereco", &Cursos::endereco}, std::pair{"cidadeCurso", &Cursos::cidadeCurso},
        std::pair{"conteudo", &Cursos::conteudo}, std::pair{"dataFinalInscricao", &Cursos::dataFinalInscricao},
        std::pair{"doacao", &Cursos::doacao}, std::pair{"dataPublicarIni", &Cursos::dataPublicarIni},
        std::pair{"dataPublicarFim", &Cursos::dataPublicarFim}, std::pair{"cidade1", &Cursos::cidade1},
        std::pair{"cidade2", &Cursos::cidade2}, std::pair{"cidade3", &Cursos::cidade3},
        std::pair{"cidade4", &Cursos::cidade4}, std::pair{"cidade5", &Cursos::cidade5},
        std::pair{"cidade6", &Cursos::cidade6}, std::pair{"loginLog", &Cursos::loginLog},
        std::pair{"cidades", &Cursos::cidades}, std::pair{"tipo", &Cursos::tipo}, std::pair{"estado", &Cursos::estado},
        std::pair{"MeuUF", &Cursos::MeuUF}})
    c.*campo = Le(n, nome);
  for (auto [nome, campo] :
       {std::pair{"representanteId1", &Cursos::representanteId1}, std::pair{"representanteId2", &Cursos::representanteId2},
        std::pair{"representanteId3", &Cursos::representanteId3}, std::pair{"vagas", &Cursos::vagas},
        std::pair{"vagasPorCliente", &Cursos::vagasPorCliente}, std::pair{"publico", &Cursos::publico},
        std::pair{"DDD", &Cursos::DDD}, std::pair{"MeuRepresentante", &Cursos::MeuRepresentante}})
    c.*campo = LeInteiro(n, nome);
  c.valor = LeDouble(n, "valor");
  return c;
}

}  // namespace

// Resolves the base chain recursively, base first. getMultiValues2015_06 walks 2012_07, 2011_04,
// 2010_10, 2010_05, 2010_04, 2010_03 and 2010, giving 6+1+2+1+0+4+8+1 = 23 names. An unknown name
// gives an empty list.
std::vector<std::string> ParametrosDaOperacao(const std::string& operacao) {
  for (const Operacao& o : Operacoes()) {
    if (operacao != o.nome) continue;
    std::vector<std::string> nomes = o.base ? ParametrosDaOperacao(o.base) : std::vector<std::string>{};
    nomes.insert(nomes.end(), o.acrescimos.begin(), o.acrescimos.end());
    return nomes;
  }
  return {};
}

// Fails with invalid_argument before sending anything when the operation is not in the family, or
// when it lists a name without a writer (getMultiValues2014_03 and 2014_07 list prEmpresas).
std::string EnvelopeMultiValues(const std::string& operacao, const ArgumentosMultiValues& a) {
  const std::vector<std::string> nomes = ParametrosDaOperacao(operacao);
  // rfind at position 0 is a prefix test, so setVersaoModulo, which has parameters, is still
  // refused.
  if (nomes.empty() || operacao.rfind("getMultiValues", 0) != 0)
    throw std::invalid_argument("operação desconhecida do serviço: " + operacao);
  pugi::xml_document doc;
  pugi::xml_node declaracao = doc.append_child(pugi::node_declaration);
  declaracao.append_attribute("version") = "1.0";
  declaracao.append_attribute("encoding") = "utf-8";
  pugi::xml_node envelope = doc.append_child("soap12:Envelope");
  envelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  envelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  envelope.append_attribute("xmlns:soap12") = kSoap12;
  // The default namespace set on the operation element also covers its unprefixed parameter
  // children.
  pugi::xml_node op = envelope.append_child("soap12:Body").append_child(operacao.c_str());
  op.append_attribute("xmlns") = kPlexaNamespace;
  for (const std::string& nome : nomes) {
    const auto escritor = Escritores().find(nome);
    if (escritor == Escritores().end())
      throw std::invalid_argument(fmt::format("{} leva {}, que este cliente não envia", operacao, nome));
    escritor->second(op, nome.c_str(), a);
  }
  std::ostringstream out;
  // format_raw adds no indentation or line breaks; the declaration node is still written first.
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

MultiValues2010 LeMultiValues(const std::string& operacao, const std::string& texto) {
  pugi::xml_document doc;
  const pugi::xml_parse_result lido = doc.load_buffer(texto.data(), texto.size());
  // The message carries pugixml's description of the parse failure.
  if (!lido) throw std::runtime_error(std::string("Resposta do serviço ilegível: ") + lido.description());
  // Matched by local name, so "soap:" and "soap12:" prefixes both work. A missing Envelope or Body
  // leaves corpo null and falls through to the missing-result error.
  const pugi::xml_node corpo = Filho(Filho(doc, "Envelope"), "Body");
  if (const pugi::xml_node falha = Filho(corpo, "Fault")) {
    // The SOAP 1.2 Reason/Text is tried first, then the SOAP 1.1 faultstring.
    std::string razao = Filho(Filho(falha, "Reason"), "Text").text().as_string();
    if (razao.empty()) razao = Le(falha, "faultstring");
    throw SoapFault(razao.empty() ? std::string("Falha SOAP sem descrição") : razao);
  }
  // The element names come from the operation: "getMultiValues2015_06Response" holding
  // "getMultiValues2015_06Result".
  const pugi::xml_node r = Filho(Filho(corpo, operacao + "Response"), operacao + "Result");
  if (!r) throw std::runtime_error("Resposta do serviço sem " + operacao + "Result");
  MultiValues2010 m;
  m.Periodicidade = LeInteiro(r, "Periodicidade");
  m.Comentario = Le(r, "Comentario");
  m.hasNewVersion = LeLogico(r, "hasNewVersion");
  m.prLetterPedirDenovo = LeLogico(r, "prLetterPedirDenovo");
  // Only NewsValues children count; other nodes are skipped, and a missing News element gives no
  // items.
  for (pugi::xml_node n : Filho(r, "News").children()) {
    if (Local(n.name()) != "NewsValues") continue;
    m.News.push_back({LeLogico(n, "hasNewVersion"), LeInteiro(n, "KeyNotice"), Le(n, "Title"), Le(n, "Call"),
                      Le(n, "Integra"), Le(n, "Date")});
  }
  for (pugi::xml_node n : Filho(r, "Cursos").children())
    if (Local(n.name()) == "Cursos") m.Cursos.push_back(LeCurso(n));
  m.CidadeCli = Le(r, "CidadeCli");
  m.VersaoModulo_Veldra = Le(r, "VersaoModulo_Veldra");
  m.VersaoModulo_Controller = Le(r, "VersaoModulo_Controller");
  m.VersaoModulo_Patrimonio = Le(r, "VersaoModulo_Patrimonio");
  m.VersaoModulo_Lalur = Le(r, "VersaoModulo_Lalur");
  m.VersaoModulo_Contabilidade = Le(r, "VersaoModulo_Contabilidade");
  m.VersaoModulo_EscritaFiscal = Le(r, "VersaoModulo_EscritaFiscal");
  m.VersaoModulo_Folha = Le(r, "VersaoModulo_Folha");
  return m;
}

// Empty when the server configuration has no VENDOR SOAP_URL.
std::string EnderecoPlexaConfigurado() { return host::LeIniServidor().LeTexto("VENDOR", "SOAP_URL", ""); }

// Only stores the address and HTTP settings; no request is made until a call.
PlexaSoap::PlexaSoap(std::string endereco, net::HttpClientSettings http)
    : endereco_(std::move(endereco)), http_(std::move(http)) {}

MultiValues2010 PlexaSoap::getMultiValues2015_06(const ArgumentosMultiValues& a) {
  const std::string operacao = "getMultiValues2015_06";
  net::HttpRequest pedido;
  pedido.method = "POST";
  pedido.url = endereco_;
  // The SOAP 1.2 action travels as a Content-Type parameter: the namespace followed directly by
  // the operation name.
  pedido.headers = {{"Content-Type", fmt::format("application/soap+xml; charset=utf-8; action=\"{}{}\"",
                                                 kPlexaNamespace, operacao)}};
  pedido.body = EnvelopeMultiValues(operacao, a);
  const net::HttpResponse resposta = http_.Send(pedido);
  // A fault comes with status 500: its reason is what the caller needs, not the status.
  if (resposta.status < 200 || resposta.status > 299) {
    // LeMultiValues is called only for the exception it throws: SoapFault with the fault's reason,
    // or runtime_error if the body does not parse. If the body merely contains "Fault" without a
    // fault element, the parsed result is discarded and the HttpError below follows.
    if (resposta.body.find("Fault") != std::string::npos) LeMultiValues(operacao, resposta.body);
    // The message keeps only the first 2000 bytes of the body; the whole body and the status
    // travel in the error.
    throw net::HttpError(fmt::format("HTTP {}: {}", resposta.status, resposta.body.substr(0, 2000)), resposta.status,
                         resposta.body);
  }
  return LeMultiValues(operacao, resposta.body);
}

}  // namespace qor::web
