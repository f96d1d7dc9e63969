// The method classes' shared machinery and the methods that stand on it alone.
#include <unistd.h>

#include <filesystem>

#include "ConsoleFixture.h"
#include "platform/db/DbFixture.h"
#include "methods/EspacoDisco.h"
#include "methods/TQOR_Util.h"
#include "methods/VersoesModulos.h"
#include "platform/db/Connection.h"
#include "platform/db/Error.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;

class Metodos : public ConsoleServer {
 protected:
  static std::unique_ptr<db::Connection> Admin() { return OpenFixtureDatabase(); }
};

TEST_F(Metodos, TotalOfConnectedClientsAndModuleVersions) {
  client::Client other;
  other.Connect("127.0.0.1", Tcp());
  other.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
  EXPECT_EQ(console_.Call("TQORMetodos", "GetTotalTirelsConectadosEFecha"), json::array{2});
  EXPECT_EQ(console_.Call("TQORMetodos", "SetModuloVersao", {"5.2.0.1", 3}), json::array{});
  console_.Call("TQORMetodos", "SetModuloVersao", {"x", 0});
  console_.Call("TQORMetodos", "SetModuloVersao", {"x", 9});
  const auto versoes = methods::VersoesModulos();
  EXPECT_EQ(versoes[2], "5.2.0.1");
  for (std::size_t i = 0; i < versoes.size(); ++i) {
    if (i != 2) {
      EXPECT_EQ(versoes[i], "") << i;
    }
  }
}

TEST_F(Metodos, LedgerDifferenceOfAPeriod) {
  const int empresa = 900000 + ::getpid() % 90000;
  auto adminPtr = Admin();
  db::Connection& admin = *adminPtr;
  const std::vector<db::Value> emp = {std::int64_t{empresa}};
  admin.Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP) values (?, 'Diferença Ltda')", emp);
  auto lancamento = [&](int chave, const char* data, const char* deb, const char* cre, const char* valor) {
    const std::vector<db::Value> v = {std::int64_t{empresa}, std::int64_t{chave}, std::string(data),
                                      deb ? db::Value(std::string(deb)) : db::Value{},
                                      cre ? db::Value(std::string(cre)) : db::Value{}, std::string(valor)};
    admin.Execute("insert into VSUC_EMPRESAS_TLAN (BDCODEMP, BDCHAVE, BDDATA, BDCONTADEB, BDCONTACRE, BDVALOR) "
                  "values (?, ?, ?, ?, ?, ?)", v);
  };
  lancamento(1, "2024-03-01", "1.1", nullptr, "100.50");
  lancamento(2, "2024-03-01", nullptr, "2.1", "90.25");
  lancamento(3, "2024-03-02", "1.1", "2.1", "10");
  auto diferenca = [&](const char* de, const char* ate) {
    return console_.Call("TContabilidadeMetodos", "GetDiferenca", {empresa, de, ate, 0}).at(0);
  };
  EXPECT_EQ(diferenca("2024-03-01", "2024-03-31"), json::value(10.25));
  EXPECT_EQ(diferenca("2024-04-01", "2024-04-30"), json::value(0.0));  // a period without data
  EXPECT_EQ(diferenca("03/01/2024", "03/31/2024"), json::value(10.25));  // the dates are read as typed
  admin.Execute("delete from VSUC_EMPRESAS_TLAN where BDCODEMP = ?", emp);
  admin.Execute("delete from TEMPRESAS where BDCODEMP = ?", emp);
}

TEST_F(Metodos, TheFirstUseOfTheGlobalConnectionInALockedSectionReopensItWhenTheServerDroppedIt) {
  auto attachment = [](db::Connection& c) {
    auto tr = c.StartTransaction();
    auto q = tr.Query("select current_connection from rdb$database");
    q.Next();
    return q.GetInt64(0);
  };
  std::int64_t antes = 0;
  {
    std::lock_guard lock(host::MutexServidor);
    antes = attachment(*host::ConexaoGlobal);
  }
  const std::vector<db::Value> id = {antes};
  Admin()->Execute("delete from mon$attachments where mon$attachment_id = ?", id);
  {
    // A section that never uses the connection (a cached key) does not probe it.
    methods::TTravaServidor trava;
  }
  {
    std::lock_guard lock(host::MutexServidor);
    EXPECT_THROW(attachment(*host::ConexaoGlobal), db::DbError);
  }
  {
    methods::TTravaServidor trava;
    EXPECT_NE(attachment(*methods::ConsultaVerificada().Conexao), antes);
    // Probed once per section: a second use in it costs no probe and finds the same connection.
    EXPECT_EQ(&methods::ConsultaVerificada(), &host::ConsultaGlobal);
  }
  // The lock was left: another thread can take it.
  std::thread other([] { std::lock_guard lock(host::MutexServidor); });
  other.join();
  const int empresa = 800000 + ::getpid() % 90000;
  const std::vector<db::Value> emp = {std::int64_t{empresa}};
  Admin()->Execute("insert into TEMPRESAS (BDCODEMP) values (?)", emp);
  {
    methods::TTravaServidor trava;
    EXPECT_TRUE(methods::TQOR_Util::EmpresaCadastrada(methods::ConsultaVerificada(), empresa));
    EXPECT_FALSE(methods::TQOR_Util::EmpresaCadastrada(methods::ConsultaVerificada(), -77));
  }
  Admin()->Execute("delete from TEMPRESAS where BDCODEMP = ?", emp);
}

TEST(SessionConnection, FoundThroughTheSessionsSlotOrNull) {
  rpc::WorkerPool pool(1, std::chrono::seconds(1), nullptr);
  rpc::Session sessao(77, rpc::Transport::Tcp, 1, "u", {}, pool);
  EXPECT_EQ(methods::ConexaoDaSessaoAtual(), nullptr);  // no session on this thread
  rpc::CurrentSessionScope scope(&sessao);
  EXPECT_EQ(methods::ConexaoDaSessaoAtual(), nullptr);  // no slot
  {
    std::lock_guard lock(host::MutexServidor);
    host::RegistroSessoes = {{"5", {1}}, {"77", {2}}};
  }
  EXPECT_EQ(methods::ConexaoDaSessaoAtual(), nullptr);  // a slot, but no connection yet
  db::Connection* conexao = nullptr;
  {
    std::lock_guard lock(host::MutexServidor);
    host::ConexoesSessao["1"].wConn = OpenFixtureDatabase();
    host::ConexoesSessao["2"].wConn = OpenFixtureDatabase();
    conexao = host::ConexoesSessao["2"].wConn.get();
  }
  EXPECT_EQ(methods::ConexaoDaSessaoAtual(), conexao);
  std::lock_guard lock(host::MutexServidor);
  host::RegistroSessoes.clear();
  host::ConexoesSessao.clear();
}

// The disk facts against the real database file: its size, the free space of its file system, and
// whether three times the size fits there.
TEST_F(Metodos, DiskSpaceAndDatabaseSizeOfTheRealFile) {
  const std::string banco = FixtureDatabase();
  const std::filesystem::path arquivo = banco.substr(banco.find(':') + 1);
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  const auto tamanho = std::filesystem::file_size(arquivo);
  EXPECT_EQ(console_.Call("TQORMetodos", "getTamanhoBanco").at(0).as_int64(), static_cast<std::int64_t>(tamanho / kMiB));
  const auto livre = std::filesystem::space(arquivo.parent_path()).available;
  const std::int64_t hd = console_.Call("TQORMetodos", "getEspacoHD").at(0).as_int64();
  EXPECT_NEAR(static_cast<double>(hd), static_cast<double>(livre / kMiB), 256.0);  // other writers move it a little
  EXPECT_GT(hd, 0);
  EXPECT_EQ(console_.Call("TQORMetodos", "GetNaoEntraTirelHDSemEspacoMB").at(0).as_int64(),
            methods::NaoEntraMB(tamanho, livre));
}

TEST(EspacoDisco, ThreeTimesTheFileMustFit) {
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  EXPECT_EQ(methods::NaoEntraMB(1500 * kMiB, 5000 * kMiB), 0);
  EXPECT_EQ(methods::NaoEntraMB(1700 * kMiB, 5000 * kMiB), 5100);
  EXPECT_EQ(methods::NaoEntraMB(1400 * kMiB, 4000 * kMiB), 4200);
  EXPECT_EQ(methods::NaoEntraMB(1400 * kMiB, 0), 4200);  // a drive that reports no space
}

// Only a file of this machine has a size and a drive: a remote host, an alias or a Windows path
// has neither.
TEST(EspacoDisco, OnlyAFileOfThisMachineIsMeasured) {
  EXPECT_EQ(methods::CaminhoLocalDoBanco("/dados/base.fdb"), std::filesystem::path("/dados/base.fdb"));
  EXPECT_EQ(methods::CaminhoLocalDoBanco("localhost/3051:/dados/base.fdb"), std::filesystem::path("/dados/base.fdb"));
  EXPECT_EQ(methods::CaminhoLocalDoBanco("127.0.0.1:/dados/base.fdb"), std::filesystem::path("/dados/base.fdb"));
  for (const char* outro : {"srv:/dados/base.fdb", "srv:d:\\dados\\base.fdb", "localhost:employee", "employee", ":"})
    EXPECT_EQ(methods::CaminhoLocalDoBanco(outro), std::nullopt) << outro;
}

}  // namespace
}  // namespace qor::test
