#include "remote/Autenticacao.h"

#include <set>
#include <vector>

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/SecaoServidor.h"
#include "host/uMain.h"
#include "platform/db/Connection.h"
#include "platform/os/PasswordHash.h"
#include "platform/rpc/Server.h"

namespace qor::remote {
namespace {

// Channels of the sessions that logged in as the manager console. Under MutexServidor.
std::set<std::int32_t> g_canaisConsole;

// Whether a real console is connected: a row with the console's user whose channel logged in as
// the manager. Under MutexServidor.
bool ConsoleConectado() {
  const packet::Table& conexoes = host::Servico().CdsActiveConnections();
  for (std::int32_t canal : g_canaisConsole) {
    const auto linha = conexoes.Locate(0, std::int64_t{canal});
    if (linha && conexoes.Get(*linha, 1) == packet::Value(std::string(kUsuarioGerenciador))) return true;
  }
  return false;
}

}  // namespace

bool SenhaConfere(const rpc::LoginRequest& login) {
  const bool gerenciador = login.user == kUsuarioGerenciador;
  const char* chave = gerenciador ? "MANAGER_PASSWORD" : "CLIENT_PASSWORD";
  const std::string guardada = host::LeIniServidor().LeTexto("AUTH", chave, "");
  if (guardada.empty()) {
    host::MeuLogMessage("Login de \"" + login.user + "\" recusado: a senha " + chave +
                        " não está configurada na seção [AUTH] de ServidorQOR.ini.",
                        2);
    return false;
  }
  return os::VerifyPassword(login.password, guardada);
}

namespace {

// Linux keeps no scheduled volume shadow copies, so no task is ever found: the warning is
// withdrawn, if it is the stored text.
void VerificaCopiaSombra() {
  const std::vector<db::Value> aviso = {AvisoCopiaSombra()};
  host::ConexaoGlobalVerificada().Execute("update TPERSONALIZACAO set bdmotivocorrupcao = null where bdmotivocorrupcao=?", aviso);
}

}  // namespace

std::string AvisoCopiaSombra() {
  return "<send><abort>O tirel detectou que a cópia de sombra de volume está ativada no servidor onde se encontra o "
         "banco de dados. Esse processo compromete a integridade do banco de dados e poderá ocasionar perda de dados, "
         "pois a cópia poderá ser feita enquanto o sistema estiver sendo utilizado.\r\r"
         "A QOR recomenda que backups diários sejam feitos e esses arquivos sejam movidos para outro local por um "
         "software com agendamento periódico. Nos casos onde o servidor de aplicação e banco são os mesmos pode-se "
         "usar a própria opção no Gerenciador QOR para mover os arquivos de backup para uma determinada pasta na "
         "rede. (Configurações / Backup / Mover os arquivos de backup para a seguinte pasta) \r\r"
         "Reporte imediatamente essa situação para o seu departamento de infraestrutura!\r\r"
         "Qualquer dúvida entre em contato com a QOR.";
}

namespace {
// A console admitted but not yet listed among the connected clients (its row is added by the
// connect handler): a second console must wait for it. Under MutexServidor.
int g_consolesEntrando = 0;
}  // namespace

void ConsoleListada() {
  std::lock_guard lock(host::MutexServidor);
  if (g_consolesEntrando > 0) --g_consolesEntrando;
}

void RegistraCanalConsole(std::int32_t canal) {
  std::lock_guard lock(host::MutexServidor);
  g_canaisConsole.insert(canal);
}

void RemoveCanalConsole(std::int32_t canal) {
  std::lock_guard lock(host::MutexServidor);
  g_canaisConsole.erase(canal);
}

bool UserAuthenticate(const rpc::LoginRequest& login) {
  host::TSecaoServidor secao;
  const bool consoleConectado = ConsoleConectado();
  if (login.user == kUsuarioGerenciador) {
    const bool valido = !consoleConectado && g_consolesEntrando == 0;
    if (valido) ++g_consolesEntrando;
    return valido;
  }
  VerificaCopiaSombra();
  return consoleConectado;
}

}  // namespace qor::remote
