// The client of the vendor's remote-methods server, which speaks this server's own protocol: one
// local method per method of its class TMetodosRemotos, arguments in the server's order. The
// connection goes through the proxy in force, tunnelled. Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/array.hpp>

#include "platform/net/Http.h"
#include "qorclient/Client.h"

namespace qor::web {

struct TConexaoMetodosRemotos {
  std::string host;                 // the vendor's server; empty: not configured
  std::uint16_t port = 15371;
  std::string user = "Tirel";
  std::string password;             // never logged
  std::optional<net::HttpProxy> proxy;
  std::chrono::milliseconds timeout{30000};
};

// The connection as section "VENDOR" of ServidorQOR.ini gives it (RPC_HOST, RPC_PORT, RPC_USER,
// RPC_PASSWORD); the proxy is the caller's to add.
TConexaoMetodosRemotos ConexaoMetodosRemotosConfigurada();

class TMetodosRemotosClient {
 public:
  // Connects and logs in. Errors of the connection, the proxy and the login reach the caller.
  explicit TMetodosRemotosClient(const TConexaoMetodosRemotos& conexao);

  std::string EchoString(const std::string& Value);
  std::string ReverseString(const std::string& Value);
  bool TemNovaVersaoQORPrint(const std::string& prVersao);
  std::string BaixaNovaVersaoQORPrint();
  std::string AddRelatorioQORReport(const std::string& prPDF64, const std::string& prNomeArq, std::int32_t prTirelVisual,
                                    std::int32_t prEmpresa);
  boost::json::array PersonalizacaoQORPrint(const std::string& prUser, const std::string& prPass,
                                            const std::string& prMaquina);
  // prNomeArq: the file's full local path, as the vendor's side files it.
  void EnviaMonitoramento(std::int32_t prPersonalizacao, const std::string& prNomeArq, const std::string& prArqBase64);
  std::string RecebeMonitoramentoBase64();

 private:
  // The remote method's return value (the last element of its result array).
  boost::json::value Chama(const char* metodo, boost::json::array parametros);

  client::Client conexao_;
};

}  // namespace qor::web
