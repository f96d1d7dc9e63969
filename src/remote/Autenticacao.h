// Who may log in: the password of the login's kind (manager console or client) and the rule that
// admits one manager console at a time and ordinary clients only while one is connected. Runs on
// the server's worker threads.
#pragma once

#include <string>

namespace qor::rpc {
struct LoginRequest;
}

namespace qor::remote {

inline constexpr const char* kUsuarioGerenciador = "GerenciadorQOR";

bool UserAuthenticate(const rpc::LoginRequest& login);
// Called by the connect handler of an admitted console, listed or not: the next one may come.
void ConsoleListada();

// The warning stored in TPERSONALIZACAO while volume shadow copies are scheduled for the drive of
// the database; Linux has no such copies, so every ordinary login withdraws it.
std::string AvisoCopiaSombra();

}  // namespace qor::remote
