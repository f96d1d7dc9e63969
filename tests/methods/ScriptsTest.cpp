// Scripts sent as arrays of SQL statements: one transaction, execute blocks, a client-held
// transaction, going on past failures, files from the import folder and the background runner.
#include <unistd.h>

#include <fstream>
#include <future>

#include "ConsoleFixture.h"
#include "host/SecaoServidor.h"
#include "host/uClassesServidorQOR.h"
#include "methods/Scripts.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;

class Scripts : public ConsoleServer {
 protected:
  std::string ExtraServer() override {
    return "IMPORT_WINDOWS_FOLDER=C:\\QOR\\Importar\nASYNC_SCRIPT_WAIT_SECONDS=1\n";
  }
  void SetUp() override {
    ConsoleServer::SetUp();
    tabela_ = "TSCRIPT_" + std::to_string(::getpid());
    admin_ = OpenFixtureDatabase();
    admin_->Execute("recreate table " + tabela_ + " (ID integer not null primary key, TXT varchar(40))");
    console_.ProviderNames("TQOR");  // a module of the session: the session has its connection
  }
  void TearDown() override {
    ConsoleServer::TearDown();
    try {
      admin_->Execute("drop table " + tabela_);
    } catch (const std::exception&) {
      // Still in use by a pooled connection: the next run recreates it.
    }
  }

  std::string Insert(int id) const {
    return "insert into " + tabela_ + " (ID, TXT) values (" + std::to_string(id) + ", 'linha " + std::to_string(id) + "')";
  }
  std::int64_t Linhas() const {
    auto tr = admin_->StartTransaction();
    auto q = tr.Query("select count(*) from " + tabela_);
    q.Next();
    return q.GetInt64(0);
  }
  std::string Executa(const char* metodo, const std::vector<std::string>& sqls, client::Client* c = nullptr) {
    json::array script;
    for (const auto& s : sqls) script.emplace_back(s);
    return std::string((c ? *c : console_).Call("TQORMetodos", metodo, {script}).at(0).as_string());
  }

  void Entra(client::Client& c, const std::string& usuario) {
    c.Connect("127.0.0.1", Tcp());
    c.Login(usuario, kSenhaCliente, {usuario, "pc2", "127.0.0.2"});
  }
  // The number of the first slot whose text is `texto` (a session id, or "0" for a free slot);
  // -1 when none.
  static std::int64_t SlotDe(const std::string& texto) {
    std::lock_guard lock(host::MutexServidor);
    for (const auto& e : host::RegistroSessoes)
      if (e.Texto == texto) return e.Numero.IdSessaoSequencial;
    return -1;
  }
  // The bindings counted on a slot's connection, and the connection; -1 and null without one.
  static std::pair<int, db::Connection*> Vinculo(std::int64_t slot) {
    std::lock_guard lock(host::MutexServidor);
    auto it = host::ConexoesSessao.find(std::to_string(slot));
    if (it == host::ConexoesSessao.end()) return {-1, nullptr};
    return {it->second.wDSCount, it->second.wConn.get()};
  }

  std::string tabela_;
  std::unique_ptr<db::Connection> admin_;
};

TEST_F(Scripts, StatementModeRunsInOneTransactionAndNamesTheFailingStatement) {
  EXPECT_EQ(Executa("Executa_Script", {Insert(1), Insert(2)}), "");
  EXPECT_EQ(Linhas(), 2);
  const std::string ruim = "insert into " + tabela_ + " (NAO_EXISTE) values (1)";
  const std::string erro = Executa("Executa_Script", {Insert(3), ruim, Insert(4)});
  EXPECT_NE(erro.find("NAO_EXISTE"), std::string::npos) << erro;
  const std::string sufixo = ". Linha: 1\rSql: " + ruim + "\r\n";
  ASSERT_GT(erro.size(), sufixo.size());
  EXPECT_EQ(erro.substr(erro.size() - sufixo.size()), sufixo);
  EXPECT_EQ(Linhas(), 2);  // the statement before the failure was rolled back with it
  // An empty script does nothing and succeeds.
  EXPECT_EQ(Executa("Executa_Script", {}), "");
  // A statement of several lines is shown with every line ended by CR LF.
  const std::string linhas = Executa("Executa_Script", {"insert into " + tabela_ + "\n(NAO_EXISTE)\rvalues (1)"});
  const std::string mostrado = ". Linha: 1\rSql: insert into " + tabela_ + "\r\n(NAO_EXISTE)\r\nvalues (1)\r\n";
  ASSERT_GT(linhas.size(), mostrado.size());
  EXPECT_EQ(linhas.substr(linhas.size() - mostrado.size()), mostrado);
}

TEST_F(Scripts, BlockModeSendsAllStatementsAndRaisesOnAFailingBlock) {
  std::vector<std::string> script = {"--USAREXECUTEBLOCK;"};
  for (int i = 1; i <= 450; ++i) script.push_back(i % 2 ? Insert(i) : Insert(i) + ";");  // ';' is added where missing
  EXPECT_EQ(Executa("Executa_Script", script), "");
  EXPECT_EQ(Linhas(), 450);

  admin_->Execute("delete from " + tabela_);
  script = {"--USAREXECUTEBLOCK;"};
  for (int i = 1; i <= 250; ++i) script.push_back(Insert(i));
  script.push_back(Insert(5));  // duplicate key in the second block
  try {
    Executa("Executa_Script", script);
    FAIL() << "a failing block must raise";
  } catch (const client::ClientError& e) {
    const std::string texto = e.what();
    EXPECT_EQ(texto.rfind("Erro em Execute_Script usando ExecuteBlock: ", 0), 0u) << texto;
    // The block that failed: its statements and where the count stood.
    EXPECT_NE(texto.find(". Linha: 51\rSql: EXECUTE BLOCK AS BEGIN\r\n"), std::string::npos) << texto;
    EXPECT_NE(texto.find(Insert(5) + ";\r\nEND;\r\n"), std::string::npos);
  }
  EXPECT_EQ(Linhas(), 0);  // the first block went back with the second

  // 450 statements go as blocks of 201, 201 and 48: a failure in the last is its statement 49.
  script = {"--USAREXECUTEBLOCK;"};
  for (int i = 1; i < 450; ++i) script.push_back(Insert(i));
  script.push_back(Insert(1));
  try {
    Executa("Executa_Script", script);
    FAIL();
  } catch (const client::ClientError& e) {
    const std::string texto = e.what();
    EXPECT_NE(texto.find(". Linha: 49\rSql: EXECUTE BLOCK AS BEGIN\r\n" + Insert(403) + ";\r\n"), std::string::npos)
        << texto;
  }
}

TEST_F(Scripts, ClientHeldTransactionSpansCallsUntilCommitOrFailure) {
  EXPECT_EQ(Executa("ExecutaScriptTrans", {Insert(1)}), "Não foi chamado ExecutaScriptTrans_StartTransaction primeiro");
  console_.Call("TQORMetodos", "ExecutaScriptTrans_StartTransaction");
  try {
    console_.Call("TQORMetodos", "ExecutaScriptTrans_StartTransaction");
    FAIL();
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Só se pode chamar 1 ExecutaScriptTrans_StartTransaction");
  }
  EXPECT_EQ(Executa("ExecutaScriptTrans", {Insert(1), Insert(2)}), "");
  EXPECT_EQ(Executa("Executa_Script", {Insert(3)}), "");  // joins the held transaction
  EXPECT_EQ(Linhas(), 0);
  // A failure rolls back everything since the start and ends the transaction.
  const std::string erro = Executa("ExecutaScriptTrans", {Insert(4), Insert(1)});
  EXPECT_NE(erro.find(". Linha: 1 Sql: " + Insert(1)), std::string::npos) << erro;
  EXPECT_EQ(Executa("ExecutaScriptTrans", {Insert(5)}), "Não foi chamado ExecutaScriptTrans_StartTransaction primeiro");
  EXPECT_EQ(Linhas(), 0);

  console_.Call("TQORMetodos", "ExecutaScriptTrans_StartTransaction");
  EXPECT_EQ(Executa("ExecutaScriptTrans", {"--USAREXECUTEBLOCK;", Insert(1), Insert(2)}), "");
  EXPECT_EQ(Executa("ExecutaScriptTrans", {Insert(3)}), "");
  console_.Call("TQORMetodos", "ExecutaScriptTrans_Commit");
  EXPECT_EQ(Linhas(), 3);
  console_.Call("TQORMetodos", "ExecutaScriptTrans_Commit");  // nothing held: nothing to do

  console_.Call("TQORMetodos", "ExecutaScriptTrans_StartTransaction");
  EXPECT_EQ(Executa("ExecutaScriptTrans", {Insert(9)}), "");
  console_.Call("TQORMetodos", "ExecutaScriptTrans_Rollback");
  EXPECT_EQ(Linhas(), 3);
}

TEST_F(Scripts, AFailingBlockInAHeldTransactionRaisesWithoutReadingPastTheScript) {
  console_.Call("TQORMetodos", "ExecutaScriptTrans_StartTransaction");
  EXPECT_EQ(Executa("ExecutaScriptTrans", {Insert(1)}), "");
  // The block runs once all its statements have left the script: no statement is left to name.
  try {
    Executa("ExecutaScriptTrans", {"--USAREXECUTEBLOCK;", Insert(2), Insert(1), Insert(3)});
    ADD_FAILURE() << "no error";
  } catch (const client::ClientError& e) {
    const std::string texto = e.what();
    EXPECT_EQ(texto.rfind("Erro em ExecutaScriptTrans usando ExecuteBlock: ", 0), 0u) << texto;
    EXPECT_NE(texto.find("PRIMARY"), std::string::npos) << texto;
    const std::string fim = ". Linha: 4 Sql: ";
    ASSERT_GT(texto.size(), fim.size());
    EXPECT_EQ(texto.substr(texto.size() - fim.size()), fim) << texto;
  }
  // The failure ended the held transaction: everything since its start is gone.
  EXPECT_EQ(Executa("ExecutaScriptTrans", {Insert(5)}), "Não foi chamado ExecutaScriptTrans_StartTransaction primeiro");
  EXPECT_EQ(Linhas(), 0);
}

TEST_F(Scripts, TheEndOfASessionRollsBackItsHeldTransaction) {
  {
    client::Client other;
    other.Connect("127.0.0.1", Tcp());
    other.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
    other.ProviderNames("TQOR");
    other.Call("TQORMetodos", "ExecutaScriptTrans_StartTransaction");
    EXPECT_EQ(Executa("ExecutaScriptTrans", {Insert(1)}, &other), "");
    other.Close();
  }
  // The same key goes in once the session's transaction has ended: it would wait on it while
  // held, and fail were it committed. The insert runs apart so that a hang stays bounded.
  auto resultado = std::make_shared<std::promise<std::string>>();
  auto feito = resultado->get_future();
  std::thread([resultado, sql = Insert(1)] {
    try {
      OpenFixtureDatabase()->Execute(sql);
      resultado->set_value("");
    } catch (const std::exception& e) {
      resultado->set_value(e.what());
    }
  }).detach();
  ASSERT_EQ(feito.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "still held";
  EXPECT_EQ(feito.get(), "");
}

TEST_F(Scripts, ConfirmandoGoesOnPastFailuresAndReturnsTheirMessages) {
  const auto falhas = console_.Call("TQORMetodos", "Executa_Confirmando",
                                    {json::array{Insert(1), Insert(1), "update NAO_EXISTE set X = 1", Insert(2)}});
  ASSERT_EQ(falhas.at(0).as_array().size(), 2u) << falhas;
  EXPECT_NE(std::string(falhas.at(0).as_array()[0].as_string()).find("PRIMARY"), std::string::npos) << falhas;
  EXPECT_NE(std::string(falhas.at(0).as_array()[1].as_string()).find("NAO_EXISTE"), std::string::npos);
  EXPECT_EQ(Linhas(), 2);
}

// A session that opened no data module binds its slot's connection with its first script method,
// once, counted as a module's binding; the session's other methods on that connection bind nothing.
TEST_F(Scripts, AFreshSessionBindsItsSlotConnectionForItsScripts) {
  client::Client maria;
  Entra(maria, "maria");
  const std::int64_t slot = SlotDe(maria.SessionId());
  ASSERT_GT(slot, 0);
  EXPECT_EQ(Vinculo(slot).first, -1);  // a new slot: no connection yet
  try {
    maria.Call("TQORMetodos", "GetDAOSearch", {"select 1 from rdb$database"});
    ADD_FAILURE() << "GetDAOSearch found a connection";
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Erro interno em function TQORMetodos.GetDAOSearch. Connection=nil");
  }
  EXPECT_EQ(Vinculo(slot).first, -1);

  EXPECT_EQ(Executa("Executa_Script", {Insert(1), Insert(2)}, &maria), "");
  EXPECT_EQ(Linhas(), 2);
  const auto [vinculos, conexao] = Vinculo(slot);
  EXPECT_EQ(vinculos, 1);
  ASSERT_NE(conexao, nullptr);
  EXPECT_EQ(maria.Call("TQORMetodos", "Executa_Confirmando", {json::array{Insert(3)}}), (json::array{json::array{}}));
  maria.Call("TQORMetodos", "ExecutaScriptTrans_StartTransaction");
  EXPECT_EQ(Executa("ExecutaScriptTrans", {Insert(4)}, &maria), "");
  maria.Call("TQORMetodos", "ExecutaScriptTrans_Commit");
  EXPECT_EQ(Vinculo(slot).first, 1);
  maria.ProviderNames("TQOR");  // a module binds on its own
  EXPECT_EQ(Vinculo(slot), std::make_pair(2, conexao));
  EXPECT_EQ(Linhas(), 4);
  maria.Close();

  // The slot's next session finds the connection kept and binds it for its own script.
  ASSERT_TRUE(Eventually([&] { return SlotDe("0") == slot; }));
  client::Client joana;
  Entra(joana, "joana");
  ASSERT_EQ(SlotDe(joana.SessionId()), slot);
  EXPECT_EQ(Vinculo(slot), std::make_pair(0, conexao));
  EXPECT_EQ(Executa("Executa_Script", {Insert(5)}, &joana), "");
  EXPECT_EQ(Vinculo(slot), std::make_pair(1, conexao));
  EXPECT_EQ(Linhas(), 5);
}

// The binding of the script methods ends with the session, as a module's does: an import session
// that opened no module has its import connection closed and its slot dropped when it ends, which
// only the release of its last binding does.
TEST_F(Scripts, TheEndOfASessionReleasesTheBindingOfItsScripts) {
  std::int64_t slot = -1;
  {
    client::Client importador;
    Entra(importador, "maria");
    slot = SlotDe(importador.SessionId());
    importador.Call("TQORMetodos", "SetImportacaoSistemasVisuais");
    EXPECT_EQ(Executa("Executa_Script", {Insert(1)}, &importador), "");
    EXPECT_EQ(Vinculo(slot).first, 1);
    importador.Close();
  }
  ASSERT_TRUE(Eventually([&] {
    return Logged().find("O servidor finalizou a conexão que executou uma importação dos sistemas visuais.") !=
           std::string::npos;
  })) << Logged();
  EXPECT_EQ(Vinculo(slot).first, -1);  // closed and forgotten
  for (const auto& e : Slots()) EXPECT_NE(e.substr(e.find(':') + 1), std::to_string(slot)) << e;
  EXPECT_EQ(Logged().find("Erro ao liberar o módulo TQORMetodos"), std::string::npos) << Logged();
  EXPECT_EQ(Linhas(), 1);
}

// A session without a slot in the registry has no connection to bind: the script methods say so.
TEST_F(Scripts, ASessionWithoutASlotIsTold) {
  client::Client other;
  Entra(other, "maria");
  {
    std::lock_guard lock(host::MutexServidor);
    std::erase_if(host::RegistroSessoes, [&](const host::TEntradaSessao& e) { return e.Texto == other.SessionId(); });
  }
  const std::string erro = Executa("Executa_Script", {Insert(1)}, &other);
  EXPECT_EQ(erro.rfind("Erro interno em function TQORMetodos.Executa_Script. Connection=nil. Linha: 1\rSql: ", 0), 0u)
      << erro;
  struct Caso {
    const char* metodo;
    json::array argumentos;
  };
  for (const Caso& c : {Caso{"ExecutaScriptTrans_StartTransaction", {}},
                        Caso{"Executa_Confirmando", {json::array{Insert(1)}}}}) {
    try {
      other.Call("TQORMetodos", c.metodo, c.argumentos);
      ADD_FAILURE() << c.metodo;
    } catch (const client::ClientError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Erro interno em function TQORMetodos.") + c.metodo + ". Connection=nil");
    }
  }
  other.Close();
  EXPECT_EQ(Linhas(), 0);
}

TEST_F(Scripts, FileModeReadsOnlyFilesOfTheImportFolder) {
  const auto pasta = home_.Path() / "importacao";
  std::filesystem::create_directories(pasta / "sub");
  std::ofstream(pasta / "sub" / "carga.sql") << Insert(1) << "\r\n" << Insert(2) << "\n";
  EXPECT_EQ(Executa("Executa_Script", {"--flagimportacaoconcorrentes", (pasta / "sub" / "carga.sql").string()}), "");
  EXPECT_EQ(Linhas(), 2);
  EXPECT_EQ(Executa("Executa_Script", {"--flagimportacaoconcorrentes"}),
            "Script em modo arquivo sem o caminho do arquivo. Linha: 1\rSql: ");
  struct Caso {
    std::string caminho;
  };
  const std::vector<Caso> recusados = {
      {"/etc/passwd"},
      {(pasta / ".." / "ServidorQOR.ini").string()},
      {(pasta / "sub").string()},             // not a file
      {(pasta / "nao-existe.sql").string()},  // nothing there
  };
  for (const auto& c : recusados) {
    const std::string erro = Executa("Executa_Script", {"--flagimportacaoconcorrentes", c.caminho});
    EXPECT_EQ(erro, "Arquivo de importação fora da pasta permitida: " + c.caminho + ". Linha: 1\rSql: ") << c.caminho;
  }
  EXPECT_EQ(Linhas(), 2);
}

TEST_F(Scripts, ImportFolderMapsTheWindowsFolderOfTheSuite) {
  const auto pasta = home_.Path() / "importacao";
  std::filesystem::create_directories(pasta);
  std::ofstream(pasta / "a.sql") << "select 1 from rdb$database\n";
  EXPECT_EQ(methods::ArquivoDeImportacao("c:\\qor\\importar\\a.sql"), (pasta / "a.sql").string());
  EXPECT_EQ(methods::ArquivoDeImportacao((pasta / "a.sql").string()), (pasta / "a.sql").string());
  EXPECT_THROW(methods::ArquivoDeImportacao("C:\\QOR\\Importar\\..\\ServidorQOR.ini"), std::runtime_error);
  EXPECT_THROW(methods::ArquivoDeImportacao("D:\\outra\\a.sql"), std::runtime_error);
}

TEST_F(Scripts, ANinthBackgroundScriptWaitsForAFreeSlot) {
  // Eight scripts wait on a row the test holds locked; the ninth finds no slot within the
  // configured second, and goes once the lock is released.
  admin_->Execute("insert into " + tabela_ + " (ID, TXT) values (0, 'trava')");
  auto trava = admin_->StartTransaction();
  trava.Execute("update " + tabela_ + " set TXT = 'presa' where ID = 0");
  for (int i = 1; i <= 8; ++i)
    console_.Call("TQORMetodos", "Executa_Script_Asyncrono",
                  {json::array{"update " + tabela_ + " set TXT = 'slot' where ID = 0", Insert(i)}});
  ASSERT_TRUE(Eventually([] { return methods::ExecucoesAssincronas() == 8; }));
  try {
    console_.Call("TQORMetodos", "Executa_Script_Asyncrono", {json::array{Insert(9)}});
    FAIL() << "no slot was free";
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Nenhum dos 8 scripts assíncronos terminou a tempo (ASYNC_SCRIPT_WAIT_SECONDS)");
  }
  trava.Rollback();
  EXPECT_EQ(console_.Call("TQORMetodos", "Executa_Script_Asyncrono", {json::array{Insert(9)}}), json::array{""});
  ASSERT_TRUE(Eventually([] { return methods::ExecucoesAssincronas() == 0; }));
  EXPECT_EQ(Linhas(), 10);
}

TEST_F(Scripts, BackgroundScriptsCommitWhatSucceedsAndFreeTheirSlot) {
  json::array script{Insert(1), "update NAO_EXISTE set X = 1", Insert(2)};
  for (int i = 0; i < 10; ++i) script.emplace_back(Insert(100 + i));
  EXPECT_EQ(console_.Call("TQORMetodos", "Executa_Script_Asyncrono", {script}), json::array{""});
  // More at once than there are slots: the extra ones wait for a free slot.
  for (int i = 0; i < 10; ++i)
    console_.Call("TQORMetodos", "Executa_Script_Asyncrono", {json::array{Insert(1000 + i)}});
  ASSERT_TRUE(Eventually([] { return methods::ExecucoesAssincronas() == 0; }));
  EXPECT_EQ(Linhas(), 22);
}

// A background script whose slot connection cannot be opened fails at once and gives its slot
// back; the next one, once the database can be reached, runs in that slot.
TEST_F(Scripts, ABackgroundScriptThatCannotConnectGivesItsSlotBack) {
  // Every attachment of this process but the test's own ends (slots opened by earlier tests too),
  // and the factory refuses for a while, as after a failed connect.
  const std::vector<db::Value> pid = {std::int64_t{::getpid()}};
  admin_->Execute("delete from mon$attachments where mon$remote_pid = ? and mon$attachment_id <> current_connection",
                  pid);
  host::TUtilitarioServidorQOR::LatchFalha().Set(host::FailureLatch::Clock::now());
  try {
    console_.Call("TQORMetodos", "Executa_Script_Asyncrono", {json::array{Insert(1)}});
    FAIL() << "the slot's connection cannot be opened: the call must fail";
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), host::ErroBancoIndisponivel());
  }
  EXPECT_EQ(methods::ExecucoesAssincronas(), 0);
  host::TUtilitarioServidorQOR::LatchFalha().Clear();
  EXPECT_EQ(console_.Call("TQORMetodos", "Executa_Script_Asyncrono", {json::array{Insert(2)}}), json::array{""});
  ASSERT_TRUE(Eventually([] { return methods::ExecucoesAssincronas() == 0; }));
  EXPECT_EQ(Linhas(), 1);
}

}  // namespace
}  // namespace qor::test
