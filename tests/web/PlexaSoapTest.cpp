// The vendor's web-service client against a real HTTPS server on loopback that plays the service's
// canned replies: the exact request of getMultiValues2015_06, the reply read back, a fault.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fixtures/HttpPeer.h"
#include "web/PlexaSoap.h"

namespace qor::test {
namespace {

namespace json = boost::json;

// The canned reply holds scalar fields, two news items (the second with just hasNewVersion and a
// key), one course with an "&amp;" entity and empty city elements, and module versions; elements
// absent from it, such as Integra and VersaoModulo_Lalur, must read back empty.
constexpr const char* kResposta =
    R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soap:Body>)"
    R"(<getMultiValues2015_06Response xmlns="http://tempuri.org/"><getMultiValues2015_06Result>)"
    R"(<Periodicidade>7</Periodicidade><Comentario>Olá, São José</Comentario><hasNewVersion>true</hasNewVersion>)"
    R"(<prLetterPedirDenovo>false</prLetterPedirDenovo><News><NewsValues><hasNewVersion>false</hasNewVersion>)"
    R"(<KeyNotice>12</KeyNotice><Title>Nova versão</Title><Call>Chamada</Call><Date>13/12/2026</Date></NewsValues>)"
    R"(<NewsValues><hasNewVersion>true</hasNewVersion><KeyNotice>13</KeyNotice></NewsValues></News>)"
    R"(<Cursos><Cursos><cursoId>5</cursoId><sistemaId>2</sistemaId><descricao>Folha &amp; eSocial</descricao>)"
    R"(<valor>150.5</valor><doacao>N</doacao><dataPublicarIni>01/12/2026</dataPublicarIni><dataPublicarFim>31/12/2026</dataPublicarFim>)"
    R"(<representanteId1>1</representanteId1><representanteId2>0</representanteId2><representanteId3>0</representanteId3>)"
    R"(<cidade1>Florianópolis</cidade1><cidade2/><cidade3/><cidade4/><cidade5/><cidade6/><loginLog>x</loginLog>)"
    R"(<vagas>20</vagas><vagasPorCliente>2</vagasPorCliente><cidades>Florianópolis</cidades><publico>1</publico>)"
    R"(<tipo>P</tipo><estado>SC</estado><DDD>48</DDD><MeuRepresentante>1</MeuRepresentante><MeuUF>SC</MeuUF></Cursos></Cursos>)"
    R"(<CidadeCli>Florianópolis</CidadeCli><VersaoModulo_Veldra>1.0</VersaoModulo_Veldra>)"
    R"(<VersaoModulo_Folha>26.12</VersaoModulo_Folha></getMultiValues2015_06Result></getMultiValues2015_06Response>)"
    R"(</soap:Body></soap:Envelope>)";

// A SOAP 1.2 fault whose Reason text must reach the caller as the exception's message.
constexpr const char* kFalha =
    R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>)"
    R"(<soap:Fault><soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code><soap:Reason>)"
    R"(<soap:Text xml:lang="pt">Cliente 77 não encontrado</soap:Text></soap:Reason></soap:Fault></soap:Body></soap:Envelope>)";

// A one-entry JSON array answering the service's path with the given status, SOAP content type and
// body.
std::string Roteiro(int status, const std::string& corpo) {
  json::object r{{"path", "/webservice/Plexa/Plexa.asmx"},
                 {"status", status},
                 {"headers", json::object{{"Content-Type", "application/soap+xml; charset=utf-8"}}},
                 {"body", corpo}};
  return json::serialize(json::array{r});
}

// The personalisation carries "<", ">" and "&" to check escaping; the second warning has an empty
// time and description to check the midnight time and the omitted descricao element.
web::ArgumentosMultiValues Argumentos() {
  web::ArgumentosMultiValues a;
  a.prCliente = 77;
  a.prSistema = 3;
  a.prTodasNoticias = true;
  a.prCurrentVersion = "26.12.1";
  a.prMaquina = "SERVIDOR";
  a.prPersonalizacao = "Escritório <Exemplo> & Cia";
  a.prAdv = {{{2026, 12, 13, {10, 20, 30, 0}}, 4, "Banco sem backup"}, {{2026, 12, 1, {}}, 1, ""}};
  a.prTemOnline = true;
  a.VersaoModuloFolha = "26.12";
  a.VersaoGerenciador = "4.2";
  return a;
}

// One POST must be recorded, with the action in its Content-Type and a byte-exact body, and the
// canned reply must be read into MultiValues2010.
TEST(PlexaSoap, TheRequestOfGetMultiValues2015_06IsExactAndItsReplyIsRead) {
  HttpPeer peer({.tls = true, .script = Roteiro(200, kResposta)});
  net::HttpClientSettings http;
  // The peer's own test CA is trusted so the TLS handshake succeeds.
  http.caFile = peer.Pki().CaFile().string();
  web::PlexaSoap soap(peer.Url(web::kPlexaCaminho), http);
  const web::MultiValues2010 m = soap.getMultiValues2015_06(Argumentos());

  ASSERT_EQ(peer.RequestCount(), 1);
  // The peer numbers recorded requests from 1.
  const json::object pedido = json::parse(peer.Request(1)).as_object();
  EXPECT_EQ(pedido.at("method"), "POST");
  std::string tipo;
  // Headers are recorded as name/value pairs; the last Content-Type found wins.
  for (const auto& h : pedido.at("headers").as_array())
    if (h.as_array()[0] == "Content-Type") tipo = std::string(h.as_array()[1].as_string());
  EXPECT_EQ(tipo, "application/soap+xml; charset=utf-8; action=\"http://tempuri.org/getMultiValues2015_06\"");
  // Parameters follow the operation's table order; unset texts become empty elements,
  // prListaNewsLetter a self-closing one, and text is XML-escaped.
  const std::string esperado =
      R"(<?xml version="1.0" encoding="utf-8"?><soap12:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
      R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:soap12="http://www.w3.org/2003/05/soap-envelope"><soap12:Body>)"
      R"(<getMultiValues2015_06 xmlns="http://tempuri.org/"><prCliente>77</prCliente><prSistema>3</prSistema>)"
      R"(<prTodasNoticias>true</prTodasNoticias><prCurrentVersion>26.12.1</prCurrentVersion>)"
      R"(<prDesktopAtuPreviousVersion></prDesktopAtuPreviousVersion><prDesktopAtuGerencialFlag>0</prDesktopAtuGerencialFlag>)"
      R"(<prMaquina>SERVIDOR</prMaquina><prPersonalizacao>Escritório &lt;Exemplo&gt; &amp; Cia</prPersonalizacao>)"
      R"(<prErrosSistema></prErrosSistema><prListaNewsLetter/><prAdv><QOR_Advertencia><data>2026-12-13T10:20:30</data>)"
      R"(<codtipo>4</codtipo><descricao>Banco sem backup</descricao></QOR_Advertencia><QOR_Advertencia>)"
      R"(<data>2026-12-01T00:00:00</data><codtipo>1</codtipo></QOR_Advertencia></prAdv><prTemOnline>true</prTemOnline>)"
      R"(<prTemCadTirelVConAntigo>false</prTemCadTirelVConAntigo><prTemCadTirel>false</prTemCadTirel>)"
      R"(<VersaoModuloVeldra></VersaoModuloVeldra><VersaoModuloController></VersaoModuloController><VersaoModuloPatrimonio></VersaoModuloPatrimonio><VersaoModuloLalur></VersaoModuloLalur>)"
      R"(<VersaoModuloContabilidade></VersaoModuloContabilidade><VersaoModuloEscrita></VersaoModuloEscrita><VersaoModuloFolha>26.12</VersaoModuloFolha>)"
      R"(<VersaoModuloRH></VersaoModuloRH><VersaoGerenciador>4.2</VersaoGerenciador></getMultiValues2015_06></soap12:Body></soap12:Envelope>)";
  EXPECT_EQ(std::string(pedido.at("body").as_string()), esperado);

  // Nested elements are read, entities decoded, and elements missing from the reply leave empty
  // texts.
  EXPECT_EQ(m.Periodicidade, 7);
  EXPECT_EQ(m.Comentario, "Olá, São José");
  EXPECT_TRUE(m.hasNewVersion);
  EXPECT_FALSE(m.prLetterPedirDenovo);
  ASSERT_EQ(m.News.size(), 2u);
  EXPECT_EQ(m.News[0].KeyNotice, 12);
  EXPECT_EQ(m.News[0].Title, "Nova versão");
  EXPECT_EQ(m.News[0].Integra, "");
  EXPECT_TRUE(m.News[1].hasNewVersion);
  ASSERT_EQ(m.Cursos.size(), 1u);
  EXPECT_EQ(m.Cursos[0].cursoId, 5);
  EXPECT_EQ(m.Cursos[0].descricao, "Folha & eSocial");
  EXPECT_DOUBLE_EQ(m.Cursos[0].valor, 150.5);
  EXPECT_EQ(m.Cursos[0].cidade1, "Florianópolis");
  EXPECT_EQ(m.Cursos[0].DDD, 48);
  EXPECT_EQ(m.CidadeCli, "Florianópolis");
  EXPECT_EQ(m.VersaoModulo_Folha, "26.12");
  EXPECT_EQ(m.VersaoModulo_Lalur, "");
}

// A 500 with a SOAP fault is thrown as SoapFault with its Reason; a non-SOAP body with another
// status is thrown as HttpError carrying the status and "HTTP <status>: <body>".
TEST(PlexaSoap, AFaultReachesTheCallerWithItsReason) {
  HttpPeer peer({.tls = true, .script = Roteiro(500, kFalha)});
  net::HttpClientSettings http;
  http.caFile = peer.Pki().CaFile().string();
  web::PlexaSoap soap(peer.Url(web::kPlexaCaminho), http);
  try {
    soap.getMultiValues2015_06(Argumentos());
    ADD_FAILURE() << "no fault";
  } catch (const web::SoapFault& e) {
    EXPECT_STREQ(e.what(), "Cliente 77 não encontrado");
  }
  // Another server error keeps its status and text.
  HttpPeer outro({.tls = true, .script = Roteiro(503, "Serviço em manutenção")});
  http.caFile = outro.Pki().CaFile().string();
  web::PlexaSoap soap2(outro.Url(web::kPlexaCaminho), http);
  try {
    soap2.getMultiValues2015_06(Argumentos());
    ADD_FAILURE() << "no error";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.Status(), 503);
    EXPECT_STREQ(e.what(), "HTTP 503: Serviço em manutenção");
  }
}

// 2010 has six parameters and each later operation adds groups: 2015_06 has 6+1+2+1+4+8+1 = 23,
// 2014_07 has 17 ending in prNumeroHD; HitCount and unknown names give an empty list.
TEST(PlexaSoap, TheParameterTableGrowsEachVersionFromTheOneBefore) {
  EXPECT_EQ(web::ParametrosDaOperacao("getMultiValues2010"),
            (std::vector<std::string>{"prCliente", "prSistema", "prTodasNoticias", "prCurrentVersion",
                                      "prDesktopAtuPreviousVersion", "prDesktopAtuGerencialFlag"}));
  EXPECT_EQ(web::ParametrosDaOperacao("getMultiValues2015_06").size(), 6u + 1 + 2 + 1 + 4 + 8 + 1);
  const auto v2014 = web::ParametrosDaOperacao("getMultiValues2014_07");
  EXPECT_EQ(v2014.size(), 6u + 1 + 2 + 1 + 4 + 2 + 1);
  EXPECT_EQ(v2014.back(), "prNumeroHD");
  EXPECT_EQ(web::ParametrosDaOperacao("setVersaoModulo"), (std::vector<std::string>{"prSistemaId", "prVersao"}));
  EXPECT_TRUE(web::ParametrosDaOperacao("HitCount").empty());
  EXPECT_TRUE(web::ParametrosDaOperacao("naoExiste").empty());
  // A version this client cannot fill is refused, not sent half-empty.
  EXPECT_THROW(web::EnvelopeMultiValues("getMultiValues2014_03", {}), std::invalid_argument);
  EXPECT_NO_THROW(web::EnvelopeMultiValues("getMultiValues2012_06", {}));
}

}  // namespace
}  // namespace qor::test
