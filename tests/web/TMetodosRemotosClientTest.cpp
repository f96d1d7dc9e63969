// The client of the vendor's remote-methods server against a real server of ours on loopback that
// stands in for the vendor's: each method's arguments in order, results, the server's errors, and
// the connection tunnelled through an HTTP proxy with Basic credentials.
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fixtures/HttpPeer.h"
#include "platform/rpc/Server.h"
#include "web/TMetodosRemotosClient.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using rpc::ValueKind;

class Instancia : public rpc::ServerObject {
 public:
  std::string_view ClassName() const override { return "TMetodosRemotos"; }
};

// The vendor's class as this server would serve it: every method answers with what it received,
// so the test sees each argument at its place.
class ServidorFornecedor {
 public:
  ServidorFornecedor() {
    rpc::ClassDef def;
    def.name = def.className = "TMetodosRemotos";
    def.create = [](rpc::Session&) { return std::make_unique<Instancia>(); };
    const auto recebido = [](const json::array& a) { return json::value(json::serialize(a)); };
    const auto metodo = [&](const char* nome, std::vector<rpc::ParamInfo> params, std::optional<ValueKind> r,
                            rpc::MethodHandler h) { def.methods.push_back({{nome, std::move(params), r}, std::move(h)}); };
    const rpc::ParamInfo texto{"Value", ValueKind::Text};
    metodo("EchoString", {texto}, ValueKind::Text, [](rpc::ServerObject&, const json::array& a) {
      return rpc::Results{a[0]};
    });
    metodo("ReverseString", {texto}, ValueKind::Text, [](rpc::ServerObject&, const json::array& a) {
      std::string s(a[0].as_string());
      return rpc::Results{json::value(std::string(s.rbegin(), s.rend()))};
    });
    metodo("TemNovaVersaoQORPrint", {{"prVersao", ValueKind::Text}}, ValueKind::Boolean,
           [](rpc::ServerObject&, const json::array& a) { return rpc::Results{json::value(a[0].as_string() < "27")}; });
    metodo("BaixaNovaVersaoQORPrint", {}, ValueKind::Text, [](rpc::ServerObject&, const json::array&) {
      return rpc::Results{json::value("versão 27")};
    });
    metodo("AddRelatorioQORReport",
           {{"prPDF64", ValueKind::Text}, {"prNomeArq", ValueKind::Text}, {"prTirelVisual", ValueKind::Integer},
            {"prEmpresa", ValueKind::Integer}},
           ValueKind::Text, [=](rpc::ServerObject&, const json::array& a) { return rpc::Results{recebido(a)}; });
    metodo("PersonalizacaoQORPrint",
           {{"prUser", ValueKind::Text}, {"prPass", ValueKind::Text}, {"prMaquina", ValueKind::Text}}, ValueKind::Json,
           [](rpc::ServerObject&, const json::array& a) { return rpc::Results{json::value(a)}; });
    metodo("EnviaMonitoramento",
           {{"prPersonalizacao", ValueKind::Integer}, {"prNomeArq", ValueKind::Text}, {"prArqBase64", ValueKind::Text}},
           std::nullopt, [this](rpc::ServerObject&, const json::array& a) {
             std::lock_guard lock(mutex_);
             monitoramento_ = json::serialize(a);
             if (a[0].as_int64() == 0) throw rpc::CallError("Cliente 0 não existe");
             return rpc::Results{};
           });
    metodo("RecebeMonitoramentoBase64", {}, ValueKind::Text, [this](rpc::ServerObject&, const json::array&) {
      std::lock_guard lock(mutex_);
      return rpc::Results{json::value(monitoramento_)};
    });
    rpc::ClassRegistry registro;
    registro.Register(std::move(def));
    rpc::ServerConfig config;
    config.bindAddress = "127.0.0.1";
    config.tcpPort = 0;
    config.httpPort = 0;
    config.httpEnabled = false;
    rpc::ServerHooks hooks;
    // The vendor's server admits its user with an empty password.
    hooks.checkPassword = [](const rpc::LoginRequest& l) { return l.user == "Tirel" && l.password.empty(); };
    hooks.authenticate = [](const rpc::LoginRequest&) { return true; };
    server_ = std::make_unique<rpc::Server>(config, std::move(registro), hooks);
    server_->Start();
  }
  ~ServidorFornecedor() { server_->Stop(); }
  std::uint16_t Porta() const { return server_->TcpPort(); }

 private:
  std::unique_ptr<rpc::Server> server_;
  std::mutex mutex_;
  std::string monitoramento_;
};

web::TConexaoMetodosRemotos Conexao(const ServidorFornecedor& s) {
  web::TConexaoMetodosRemotos c;
  c.host = "127.0.0.1";
  c.port = s.Porta();
  c.timeout = std::chrono::seconds(10);
  return c;
}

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
  c.EnviaMonitoramento(1234, "/var/lib/servidorqor/monitor/qor.zlb", "QUJD\r\nREVG");
  EXPECT_EQ(c.RecebeMonitoramentoBase64(), R"([1234,"/var/lib/servidorqor/monitor/qor.zlb","QUJD\r\nREVG"])");
}

TEST(TMetodosRemotosClient, TheServersErrorsReachTheCallerUnchanged) {
  ServidorFornecedor fornecedor;
  web::TMetodosRemotosClient c(Conexao(fornecedor));
  try {
    c.EnviaMonitoramento(0, "a.zlb", "");
    ADD_FAILURE() << "no error";
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Cliente 0 não existe");
    EXPECT_TRUE(e.FromServer());
  }
  EXPECT_EQ(c.EchoString("ainda conectado"), "ainda conectado");
  // A refused login, and a server that is not configured.
  web::TConexaoMetodosRemotos errada = Conexao(fornecedor);
  errada.user = "outro";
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
