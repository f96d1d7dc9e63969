/*
 * Thin wrappers over one logged-in client::Client. Each method packs its arguments into a JSON
 * array and calls the remote class TMetodosRemotos through Chama. It then checks the JSON type of
 * the returned value and throws client::ClientError, with the serialized value, when the type does
 * not match. The constructor both connects and logs in, so every call needs a fully built object.
 */
#include "web/TMetodosRemotosClient.h"

#include <boost/json.hpp>

#include "host/Configuracao.h"

namespace qor::web {
namespace {

namespace json = boost::json;

// A JSON null, which Chama returns for an empty result array, also fails this check.
std::string Texto(const json::value& v) {
  if (!v.is_string()) throw client::ClientError("resposta inesperada do servidor do fornecedor: " + json::serialize(v));
  return std::string(v.get_string());
}

}  // namespace

TConexaoMetodosRemotos ConexaoMetodosRemotosConfigurada() {
  const host::TLeIni ini = host::LeIniServidor();
  TConexaoMetodosRemotos c;
  c.host = ini.LeTexto("VENDOR", "RPC_HOST", "");
  // The setting's int is narrowed to 16 bits, so a value above 65535 wraps modulo 65536.
  c.port = static_cast<std::uint16_t>(ini.LeInteiro("VENDOR", "RPC_PORT", 15371));
  c.user = ini.LeTexto("VENDOR", "RPC_USER", "Tirel");
  c.password = ini.LeTexto("VENDOR", "RPC_PASSWORD", "");
  return c;
}

TMetodosRemotosClient::TMetodosRemotosClient(const TConexaoMetodosRemotos& c) {
  // An unset host fails before any network work, and the message names the setting to fill.
  if (c.host.empty())
    throw client::ClientError("Servidor de métodos remotos do fornecedor não configurado ([VENDOR] RPC_HOST)");
  client::ConnectOptions o;
  // One value bounds both the connection and each remote call.
  o.timeout = c.timeout;
  o.callTimeout = c.timeout;
  // A proxy whose host is empty is treated as no proxy.
  if (c.proxy && !c.proxy->host.empty()) {
    o.proxyHost = c.proxy->host;
    o.proxyPort = static_cast<std::uint16_t>(c.proxy->port);
    o.proxyUser = c.proxy->user;
    o.proxyPassword = c.proxy->password;
  }
  conexao_.Connect(c.host, c.port, o);
  // Login runs only after Connect has succeeded, on the same connection, using the client's
  // default properties for that user.
  conexao_.Login(c.user, c.password, conexao_.DefaultProperties(c.user));
}

json::value TMetodosRemotosClient::Chama(const char* metodo, json::array parametros) {
  json::array r = conexao_.Call("TMetodosRemotos", metodo, std::move(parametros));
  // The remote result array holds the return value last; an empty array gives a JSON null.
  return r.empty() ? json::value() : r.back();
}

std::string TMetodosRemotosClient::EchoString(const std::string& Value) { return Texto(Chama("EchoString", {Value})); }

std::string TMetodosRemotosClient::ReverseString(const std::string& Value) {
  return Texto(Chama("ReverseString", {Value}));
}

bool TMetodosRemotosClient::TemNovaVersaoQORPrint(const std::string& prVersao) {
  const json::value v = Chama("TemNovaVersaoQORPrint", {prVersao});
  if (!v.is_bool()) throw client::ClientError("resposta inesperada do servidor do fornecedor: " + json::serialize(v));
  return v.get_bool();
}

std::string TMetodosRemotosClient::BaixaNovaVersaoQORPrint() { return Texto(Chama("BaixaNovaVersaoQORPrint", {})); }

std::string TMetodosRemotosClient::AddRelatorioQORReport(const std::string& prPDF64, const std::string& prNomeArq,
                                                         std::int32_t prTirelVisual, std::int32_t prEmpresa) {
  return Texto(Chama("AddRelatorioQORReport", {prPDF64, prNomeArq, prTirelVisual, prEmpresa}));
}

json::array TMetodosRemotosClient::PersonalizacaoQORPrint(const std::string& prUser, const std::string& prPass,
                                                          const std::string& prMaquina) {
  const json::value v = Chama("PersonalizacaoQORPrint", {prUser, prPass, prMaquina});
  if (!v.is_array()) throw client::ClientError("resposta inesperada do servidor do fornecedor: " + json::serialize(v));
  return v.get_array();
}

void TMetodosRemotosClient::EnviaMonitoramento(std::int32_t prPersonalizacao, const std::string& prNomeArq,
                                               const std::string& prArqBase64) {
  // The return value is ignored, so only transport or remote errors reach the caller.
  Chama("EnviaMonitoramento", {prPersonalizacao, prNomeArq, prArqBase64});
}

std::string TMetodosRemotosClient::RecebeMonitoramentoBase64() {
  return Texto(Chama("RecebeMonitoramentoBase64", {}));
}

}  // namespace qor::web
