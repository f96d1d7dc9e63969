// The server container: the remote-object server with its TCP and HTTP transports, the classes it
// serves, and the connection fields of the client being registered. The current container is
// created by the service's IniciarServidor at start; its connection fields are guarded by
// MutexServidor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qor::rpc {
class Server;
struct ServerConfig;
}

namespace qor::remote {

class TServerContainerQOR {
 public:
  TServerContainerQOR();
  ~TServerContainerQOR();

  // "PORT" of the program's INI file, read on every use (211 when absent).
  int Porta() const;
  // Starts the server unless it runs: TCP on Porta (211 when below 1), HTTP on "HTTP_PORT". A
  // failure (a port in use, say, named with its address and port, or a TLS file) is logged and
  // leaves the server stopped; ErroInicio() then says why.
  bool StartServer();
  bool StartedServer() const;
  const std::string& ErroInicio() const { return FErroInicio; }

  // Registers (excluir false: a row from the Connect* fields, the id argument unused) or removes
  // (excluir true: the row with that id, if any) a connected client. Called under MutexServidor.
  // Errors are swallowed: the connection is then simply not listed or not removed.
  void ActiveUser(std::int32_t id, bool excluir);

  std::int32_t ConnectID = 0;
  std::string ConnectCurrentUser;
  std::string ConnectComputer;
  std::string ConnectIP;

  rpc::Server* Servidor() const { return FServidor.get(); }

 private:
  std::unique_ptr<rpc::Server> FServidor;
  std::string FErroInicio;
};

// The server's settings as the INI files give them now.
rpc::ServerConfig LeConfiguracaoServidor();

// Creates the current container and starts its server; the service's IniciarServidor. False,
// with `motivo`, when the server does not listen; otherwise the status snapshot shows the port
// it took.
bool IniciarContainer(std::string& motivo);
TServerContainerQOR* ContainerAtual();

}  // namespace qor::remote
