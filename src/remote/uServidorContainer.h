// The server container: owns the remote-object server and its transports, and registers the
// connected clients in the service's table. The current container is created by the service's
// IniciarServidor at start; its connection fields are guarded by MutexServidor.
#pragma once

#include <cstdint>
#include <string>

namespace qor::remote {

class TServerContainerQOR {
 public:
  // The TCP port: "PORT" of the program's INI file, 211 when it is below 1.
  int Porta() const;
  // Starts the remote-object server. The transports are not built yet: nothing listens.
  void StartServer();

  // Registers (excluir false: a row from the Connect* fields, the id argument unused) or removes
  // (excluir true: the row with that id, if any) a connected client. Called under MutexServidor.
  // Errors are swallowed: the connection is then simply not listed or not removed.
  void ActiveUser(std::int32_t id, bool excluir);

  std::int32_t ConnectID = 0;
  std::string ConnectCurrentUser;
  std::string ConnectComputer;
  std::string ConnectIP;
};

// Creates the current container and starts its server; the service's IniciarServidor.
void IniciarContainer();
TServerContainerQOR* ContainerAtual();

}  // namespace qor::remote
