// Who may log in: the password of the login's kind (manager console or client), checked apart and
// first, and the rule that admits one manager console at a time and ordinary clients only while
// one is connected. A connected client's row counts as the console only when its session logged
// in as the manager with the manager's password. Console registry under MutexServidor.
#pragma once

#include <cstdint>
#include <string>

namespace qor::rpc {
struct LoginRequest;
}

namespace qor::remote {

inline constexpr const char* kUsuarioGerenciador = "GerenciadorQOR";

// Whether the login's password is the one of its kind. Touches no database (password executor).
bool SenhaConfere(const rpc::LoginRequest& login);
// The console rule and, for ordinary logins, the shadow-copy warning (worker thread; the
// password was already checked).
bool UserAuthenticate(const rpc::LoginRequest& login);
// Called by the connect handler of an admitted console, listed or not: the next one may come.
void ConsoleListada();
// The channel of a session that logged in as the manager console (its row is then the console's),
// and its end. Under MutexServidor.
void RegistraCanalConsole(std::int32_t canal);
void RemoveCanalConsole(std::int32_t canal);

// The warning stored in TPERSONALIZACAO while volume shadow copies are scheduled for the drive of
// the database; Linux has no such copies, so every ordinary login withdraws it.
std::string AvisoCopiaSombra();

}  // namespace qor::remote
