// A server of ours standing in for the vendor's remote-methods server: the class TMetodosRemotos
// whose methods answer with what they received, on a free loopback port, admitting "Tirel" with an
// empty password. EnviaMonitoramento keeps its arguments (RecebeMonitoramentoBase64 returns them)
// and fails for a negative client or a file name holding "falha".
#pragma once

#include <mutex>

#include <boost/json.hpp>

#include "platform/rpc/Server.h"

namespace qor::test {

namespace fornecedor {

class Instancia : public rpc::ServerObject {
 public:
  std::string_view ClassName() const override { return "TMetodosRemotos"; }
};

}  // namespace fornecedor

// The vendor's class as this server would serve it: every method answers with what it received,
// so the test sees each argument at its place.
class ServidorFornecedor {
  using ValueKind = rpc::ValueKind;

 public:
  ServidorFornecedor() {
    namespace json = boost::json;
    rpc::ClassDef def;
    def.name = def.className = "TMetodosRemotos";
    def.create = [](rpc::Session&) { return std::make_unique<fornecedor::Instancia>(); };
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
             recebidos_.push_back(a);
             if (a[0].as_int64() < 0) throw rpc::CallError("Cliente negativo não existe");
             if (std::string(a[1].as_string()).find("falha") != std::string::npos)
               throw rpc::CallError("Arquivo recusado");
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
  // Every EnviaMonitoramento's arguments, in arrival order.
  std::vector<boost::json::array> Recebidos() {
    std::lock_guard lock(mutex_);
    return recebidos_;
  }

 private:
  std::unique_ptr<rpc::Server> server_;
  std::mutex mutex_;
  std::string monitoramento_;
  std::vector<boost::json::array> recebidos_;
};

}  // namespace qor::test
