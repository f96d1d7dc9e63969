// The client of the vendor's remote-methods server against a real server of ours on loopback that
// stands in for the vendor's: each method's arguments in order, results, the server's errors, and
// the connection tunnelled through an HTTP proxy with Basic credentials.
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fixtures/HttpPeer.h"
#include "ServidorFornecedor.h"
#include "web/TMetodosRemotosClient.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using rpc::ValueKind;

// Loopback and the port the server picked (it asked for port 0). The login fields keep their
// defaults, which ServidorFornecedor's password check admits.
web::TConexaoMetodosRemotos Conexao(const ServidorFornecedor& s) {
  web::TConexaoMetodosRemotos c;
  c.host = "127.0.0.1";
  c.port = s.Porta();
  c.timeout = std::chrono::seconds(10);
  return c;
}

// Each answer is built by the server from what it received, so each expected string shows argument
// order and types. TemNovaVersaoQORPrint compares texts: "26.12" < "27" is true, "27.01" < "27" is
// false.
TEST(TMetodosRemotosClient, EachMethodSendsItsArgumentsInOrder) {
  ServidorFornecedor fornecedor;
  web::TMetodosRemotosClient c(Conexao(fornecedor));
  EXPECT_EQ(c.EchoString("olá"), "olá");
  EXPECT_EQ(c.ReverseString("abc"), "cba");
  EXPECT_TRUE(c.TemNovaVersaoQORPrint("26.12"));
  EXPECT_FALSE(c.TemNovaVersaoQORPrint("27.01"));
  EXPECT_EQ(c.BaixaNovaVersaoQORPrint(), "versão 27");
  EXPECT_EQ(c.AddRelatorioQORReport("UERG", "rel.pdf", 2, 15), R"(["UERG","rel.pdf",2,15])");
  EXPECT_EQ(json::serialize(c.PersonalizacaoQORPrint("ana", "segredo", "PC1")), R"(["ana","segredo","PC1"])");
  // EnviaMonitoramento returns nothing; the server keeps its arguments serialized.
  // RecebeMonitoramentoBase64 then hands them back, with CR and LF written as JSON escapes.
  c.EnviaMonitoramento(1234, "/var/lib/servidorqor/monitor/qor.zlb", "QUJD\r\nREVG");
  EXPECT_EQ(c.RecebeMonitoramentoBase64(), R"([1234,"/var/lib/servidorqor/monitor/qor.zlb","QUJD\r\nREVG"])");
}

TEST(TMetodosRemotosClient, TheServersErrorsReachTheCallerUnchanged) {
  ServidorFornecedor fornecedor;
  web::TMetodosRemotosClient c(Conexao(fornecedor));
  try {
    // The negative client makes the server throw. The client raises the server's text unchanged
    // and marks it FromServer, and the session stays usable for the next call.
    c.EnviaMonitoramento(-1, "a.zlb", "");
    ADD_FAILURE() << "no error";
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Cliente negativo não existe");
    EXPECT_TRUE(e.FromServer());
  }
  EXPECT_EQ(c.EchoString("ainda conectado"), "ainda conectado");
  // A refused login, and a server that is not configured.
  web::TConexaoMetodosRemotos errada = Conexao(fornecedor);
  errada.user = "outro";
  // The constructor logs in, so a user the server refuses fails there. An empty host fails before
  // any connection, with a message naming the setting.
  EXPECT_THROW(web::TMetodosRemotosClient{errada}, client::ClientError);
  web::TConexaoMetodosRemotos vazia;
  try {
    web::TMetodosRemotosClient{vazia};
    ADD_FAILURE() << "no error";
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Servidor de métodos remotos do fornecedor não configurado ([VENDOR] RPC_HOST)");
  }
}

TEST(TMetodosRemotosClient, TheConnectionGoesThroughTheProxyInForce) {
  ServidorFornecedor fornecedor;
  Tinyproxy proxy({.user = "usuario.proxy", .password = "senha.proxy"});
  web::TConexaoMetodosRemotos c = Conexao(fornecedor);
  // The tunnel is a CONNECT through the proxy to the server's port, as the proxy's log must show.
  c.proxy = net::HttpProxy{"127.0.0.1", proxy.Port(), "usuario.proxy", "senha.proxy"};
  {
    web::TMetodosRemotosClient cliente(c);
    EXPECT_EQ(cliente.EchoString("pelo proxy"), "pelo proxy");
  }
  EXPECT_NE(proxy.LogText().find("CONNECT"), std::string::npos) << proxy.LogText();
  EXPECT_NE(proxy.LogText().find(std::to_string(fornecedor.Porta())), std::string::npos);
  // Wrong credentials: the proxy's refusal, without the password.
  c.proxy->password = "errada-secreta";
  try {
    web::TMetodosRemotosClient cliente(c);
    ADD_FAILURE() << "no error";
  } catch (const client::ClientError& e) {
    const std::string texto = e.what();
    EXPECT_NE(texto.find("the proxy refused the tunnel"), std::string::npos) << texto;
    EXPECT_EQ(texto.find("errada-secreta"), std::string::npos) << texto;
  }
}

}  // namespace
}  // namespace qor::test
