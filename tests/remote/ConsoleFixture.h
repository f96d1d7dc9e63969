// The in-process server with a manager console already logged in through qorclient, so that the
// tests' calls are admitted.
#pragma once

#include "RemoteFixture.h"
#include "qorclient/Client.h"

namespace qor::test {

class ConsoleServer : public RemoteServer {
 protected:
  void SetUp() override {
    RemoteServer::SetUp();
    console_.Connect("127.0.0.1", Tcp());
    console_.Login("GerenciadorQOR", kSenhaGerente, {"GerenciadorQOR", "pc", "127.0.0.1"});
  }
  void TearDown() override {
    console_.Close();
    RemoteServer::TearDown();
  }
  client::Client console_;
};

}  // namespace qor::test
