// The import tool's scripts, which go on past broken foreign keys, and the clean-up of its
// temporary tables when its session ends.
#include <unistd.h>

#include <optional>
#include <thread>

#include "ConsoleFixture.h"
#include "methods/Importacao.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;

// SeparaPorVirgula splits on every comma outside double quotes. The double-quoted "A,B" stays
// whole, quotes included, while single quotes give no such protection.
TEST(SeparaPorVirgula, KeepsCommasOfQuotedNamesAndSplitsEverythingElse) {
  using V = std::vector<std::string>;
  EXPECT_EQ(methods::SeparaPorVirgula("A,FK_COL,B"), (V{"A", "FK_COL", "B"}));
  EXPECT_EQ(methods::SeparaPorVirgula("A, B"), (V{"A", " B"}));  // not trimmed
  EXPECT_EQ(methods::SeparaPorVirgula("\"A,B\",C"), (V{"\"A,B\"", "C"}));
  EXPECT_EQ(methods::SeparaPorVirgula("1,'X,Y'"), (V{"1", "'X", "Y'"}));  // single quotes do not protect
  // An empty input gives one empty field, not an empty vector.
  EXPECT_EQ(methods::SeparaPorVirgula(""), (V{""}));
}

// Each test gets a fresh parent and child table joined by the composite key (FK_COL, SUB) → (ID,
// SUB). The parent holds only the row (1, 1), so a child row is valid only with FK_COL 1 and SUB
// 1, or with a null in the key.
class Importacao : public ConsoleServer {
 protected:
  void SetUp() override {
    ConsoleServer::SetUp();
    admin_ = OpenFixtureDatabase();
    // serie_ grows across every test of the process, so with pid 4321 the second test uses
    // TIMPPAI4321_2 and TIMPFIL4321_2. Separate processes and successive tests never share a
    // table.
    const std::string p = std::to_string(::getpid()) + "_" + std::to_string(++serie_);
    pai_ = "TIMPPAI" + p;
    filho_ = "TIMPFIL" + p;
    Sql("recreate table " + pai_ + " (ID integer not null, SUB integer not null, primary key (ID, SUB))");
    Sql("recreate table " + filho_ + " (A integer not null primary key, FK_COL integer, B varchar(10), SUB integer, "
        "foreign key (FK_COL, SUB) references " + pai_ + " (ID, SUB))");
    Sql("insert into " + pai_ + " values (1, 1)");
    console_.ProviderNames("TQOR");
  }
  void Sql(const std::string& sql) { admin_->Execute(sql); }
  // Returns the child row with key a as [FK_COL, B, SUB], with SQL nulls as JSON nulls. A missing
  // row gives a plain JSON null, so tests can tell a rolled-back insert from a row whose columns
  // are null.
  json::value Linha(int a) {
    auto tr = admin_->StartTransaction();
    const std::vector<db::Value> p = {std::int64_t{a}};
    auto q = tr.Query("select FK_COL, B, SUB from " + filho_ + " where A = ?", p);
    if (!q.Next()) return nullptr;
    return json::array{q.IsNull(0) ? json::value() : json::value(q.GetInt64(0)), json::value(q.GetString(1)),
                       q.IsNull(2) ? json::value() : json::value(q.GetInt64(2))};
  }
  // The statements go as a single JSON array argument. The server's first result comes back as a
  // string, "" on success, while failures arrive as ClientError.
  std::string Importa(const std::vector<std::string>& sqls) {
    json::array script;
    for (const auto& s : sqls) script.emplace_back(s);
    return std::string(
        console_.Call("TQORMetodos", "Executa_Script_ImportacaoConcorrentes", {script}).at(0).as_string());
  }

  static inline int serie_ = 0;
  std::unique_ptr<db::Connection> admin_;
  std::string pai_, filho_;
};

// Rows 2 and 3 name parents (7, 1) and (9, 1) that do not exist, so each statement fails and runs
// again with SUB null. A foreign key with a null column is not checked, so the rerun stands. The
// script then carries on to row 4.
TEST_F(Importacao, ABrokenForeignKeyIsInsertedAgainWithItsLastColumnNull) {
  EXPECT_EQ(Importa({"insert into " + filho_ + "(A,FK_COL,B,SUB)values(1,1,'ok',1)",
                     "insert into " + filho_ + "(A,FK_COL,B,SUB)values(2,7,'x',1)",
                     "update or insert into " + filho_ + "(A,FK_COL,B,SUB)values(3,9,'m',1) matching (A)",
                     "insert into " + filho_ + "(A,FK_COL,B,SUB)values(4,1,'fim',1)"}),
            "");
  EXPECT_EQ(Linha(1), (json::array{1, "ok", 1}));
  // The constraint's last column is the one set to null; the values were upper-cased.
  EXPECT_EQ(Linha(2), (json::array{7, "X", nullptr}));
  EXPECT_EQ(Linha(3), (json::array{9, "M", nullptr}));
  // The last row keeps its lower case, so only the rerun statements were upper-cased.
  EXPECT_EQ(Linha(4), (json::array{1, "fim", 1}));

  // A single-column key.
  const std::string uni = "TIMPUNI" + std::to_string(::getpid()) + "_" + std::to_string(serie_);
  // REF points at filho_.A, where rows 1 to 4 now exist. So 99 breaks the key and 1 does not. REF
  // is the key's only column and also its last, so it is the one set to null.
  Sql("recreate table " + uni + " (ID integer not null primary key, REF integer references " + filho_ + " (A))");
  // Reusing serie_ without incrementing it gives the same suffix as this test's other tables, so
  // the name stays unique to the test.
  EXPECT_EQ(Importa({"insert into " + uni + "(ID,REF)values(1,99)", "insert into " + uni + "(ID,REF)values(2,1)"}), "");
  auto tr = admin_->StartTransaction();
  auto q = tr.Query("select ID, REF from " + uni + " order by ID");
  ASSERT_TRUE(q.Next());
  EXPECT_TRUE(q.IsNull(1));
  ASSERT_TRUE(q.Next());
  EXPECT_EQ(q.GetInt64(1), 1);
}

// The rewrite works on comma-split parts, which keep their leading spaces, as the split test
// shows. So " FK_COL" names no column, nothing is nulled, and the rerun fails again.
TEST_F(Importacao, ARewriteThatStillFailsStopsTheScriptAndRollsBack) {
  const std::string bom = "insert into " + filho_ + "(A,FK_COL,B,SUB)values(1,1,'ok',1)";
  const std::string espacos = "insert into " + filho_ + "(A, FK_COL, B, SUB)values(2, 7, 'x', 1)";
  try {
    Importa({bom, espacos});
    FAIL();
  } catch (const client::ClientError& e) {
    const std::string texto = e.what();
    // No column matched with its space: the statement ran again unchanged but for its layout.
    const std::string reescrito = "insert into " + filho_ + "(A, FK_COL, B, SUB)values(2, 7, 'X', 1)";
    // The error text starts with the database's foreign-key message. It ends with the rewritten
    // statement and then the original, each behind its own header and separated by carriage
    // returns.
    const std::string fim = "\rSql MODIFICADO: \r" + reescrito + "\r\rSql ORIGINAL: \r" + espacos;
    ASSERT_GT(texto.size(), fim.size()) << texto;
    EXPECT_EQ(texto.substr(texto.size() - fim.size()), fim) << texto;
    EXPECT_EQ(texto.rfind("violation of FOREIGN KEY constraint", 0), 0u) << texto;
  }
  // Row 1 was inserted before the failure and is gone, so the whole script ran in one transaction
  // that rolled back.
  EXPECT_EQ(Linha(1), json::value());
}

// Errors other than a broken foreign key are not retried. The message names the failing statement
// by its position in the script, counted from 1, so ruim, the second statement, is "Linha: 2".
TEST_F(Importacao, OtherErrorsStopTheScriptWithTheirLine) {
  const std::string ruim = "insert into " + filho_ + "(A,NAO_EXISTE)values(2,1)";
  try {
    Importa({"insert into " + filho_ + "(A,FK_COL,B,SUB)values(1,1,'ok',1)", ruim});
    FAIL();
  } catch (const client::ClientError& e) {
    const std::string texto = e.what();
    EXPECT_EQ(texto.rfind("Erro executando SQL: \r", 0), 0u) << texto;
    const std::string fim = "\r. Linha: 2\r" + ruim;
    EXPECT_EQ(texto.substr(texto.size() - fim.size()), fim) << texto;
  }
  EXPECT_EQ(Linha(1), json::value());
  // A session without a connection.
  client::Client other;
  other.Connect("127.0.0.1", Tcp());
  other.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
  try {
    other.Call("TQORMetodos", "Executa_Script_ImportacaoConcorrentes", {json::array{ruim}});
    FAIL();
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Erro interno em function TQORMetodos.Executa_Script_Concorrentes. Connection=nil");
  }
}

// A session marked with SetImportacaoSistemasVisuais registers table names through
// SetDropTablesImport. When the session ends, the server drops those tables and logs it.
TEST_F(Importacao, TheEndOfTheImportSessionDropsItsTables) {
  const std::string temp = "TIMPTMP" + std::to_string(::getpid());
  {
    client::Client importador;
    importador.Connect("127.0.0.1", Tcp());
    importador.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
    importador.ProviderNames("TQOR");
    importador.Call("TQORMetodos", "SetImportacaoSistemasVisuais");
    // A name whose table never exists is registered too, and it does not keep the other tables
    // from being dropped.
    importador.Call("TQORMetodos", "SetDropTablesImport", {temp + "\r\n" + "tabela_que_nao_existe"});
    importador.Call("TQORMetodos", "SetDropTablesImport", {[&] {
                      std::string m = temp;
                      for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                      return m;
                    }()});
    // Names come one a line, whichever line breaks separate them.
    importador.Call("TQORMetodos", "SetDropTablesImport", {"CR_" + temp + "\rLF_" + temp + "\n"});
    // The lower-case repeat of temp added no second entry, so the registry holds each of the three
    // names once.
    const auto tabelas = methods::TabelasImportacao();
    EXPECT_EQ(std::count(tabelas.begin(), tabelas.end(), temp), 1);
    EXPECT_EQ(std::count(tabelas.begin(), tabelas.end(), "CR_" + temp), 1);
    EXPECT_EQ(std::count(tabelas.begin(), tabelas.end(), "LF_" + temp), 1);
    // The table is created only after its name was registered. Registration does not need the
    // table to exist yet.
    const auto r = importador.Call("TQORMetodos", "Executa_Script",
                                   {json::array{"create table " + temp + " (ID integer)"}});
    ASSERT_EQ(r, json::array{""});
    importador.Call("TQORMetodos", "Executa_Script", {json::array{"insert into " + temp + " values (1)"}});
    importador.Close();
  }
  const std::string limpeza = "O servidor eliminou as tabelas temporárias da importação de sistemas visuais.";
  // The clean-up runs after the session has gone, so the test waits for its log line. That line
  // must come after the end of the connection and appear only once.
  ASSERT_TRUE(Eventually([&] { return Logged().find(limpeza) != std::string::npos; })) << Logged();
  const std::string log = Logged();
  const auto conexao = log.find("O servidor finalizou a conexão que executou uma importação dos sistemas visuais.");
  ASSERT_NE(conexao, std::string::npos);
  EXPECT_LT(conexao, log.find(limpeza));
  EXPECT_EQ(log.find(limpeza, log.find(limpeza) + 1), std::string::npos);  // once
  // After the clean-up the registry is empty, and the catalogue no longer lists temp.
  EXPECT_TRUE(methods::TabelasImportacao().empty());
  auto tr = admin_->StartTransaction();
  const std::vector<db::Value> p = {temp};
  auto q = tr.Query("select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = ?", p);
  q.Next();
  EXPECT_EQ(q.GetInt64(0), 0);
}

// An import session that holds a transaction when it ends: its connection closes with its last
// module, the transaction with it, and nothing is reported as an error.
TEST_F(Importacao, AHeldTransactionEndsQuietlyWithTheImportSession) {
  const std::string tabela = "TIMPHELD" + std::to_string(::getpid());
  admin_->Execute("recreate table " + tabela + " (ID integer)");
  {
    client::Client importador;
    importador.Connect("127.0.0.1", Tcp());
    importador.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
    importador.Call("TQORMetodos", "SetImportacaoSistemasVisuais");  // the method class comes first
    importador.ProviderNames("TQOR");
    importador.Call("TQORMetodos", "ExecutaScriptTrans_StartTransaction");
    importador.Call("TQORMetodos", "ExecutaScriptTrans", {json::array{"insert into " + tabela + " values (1)"}});
    importador.Close();
  }
  ASSERT_TRUE(Eventually([&] {
    return Logged().find("O servidor finalizou a conexão que executou uma importação") != std::string::npos;
  }));
  // Waiting until only the console's session remains means the import session's teardown has
  // finished before the log is searched for a rollback error.
  ASSERT_TRUE(Eventually([&] { return Server().Sessions().size() == 1; }));
  EXPECT_EQ(Logged().find("Erro ao desfazer a transação do cliente"), std::string::npos) << Logged();
  {
    auto tr = admin_->StartTransaction();
    auto q = tr.Query("select count(*) from " + tabela);
    q.Next();
    // The insert was never committed, so closing the session undid it.
    EXPECT_EQ(q.GetInt64(0), 0);  // rolled back
  }
  admin_->Execute("drop table " + tabela);
}

// The clean-up of an ended import drops the tables registered until then, never those a newer
// import registers while the clean-up still waits for a table in use.
TEST_F(Importacao, TheCleanUpLeavesTheTablesOfANewerImportAlone) {
  const std::string velha = "TIMPVELHA" + std::to_string(::getpid());
  const std::string nova = "TIMPNOVA" + std::to_string(::getpid());
  Sql("recreate table " + velha + " (ID integer)");
  // Made and left by an attachment of its own: nothing keeps the new table in use.
  OpenFixtureDatabase()->Execute("recreate table " + nova + " (ID integer)");
  // The open cursor in emUso keeps velha in use, so the clean-up's drop of it cannot finish yet.
  auto emUso = admin_->StartTransaction();  // keeps the old table in use: its drop waits for it
  std::optional<db::Cursor> cursor(emUso.Query("select * from " + velha));
  {
    client::Client antiga;
    antiga.Connect("127.0.0.1", Tcp());
    antiga.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
    antiga.ProviderNames("TQOR");
    antiga.Call("TQORMetodos", "SetImportacaoSistemasVisuais");
    antiga.Call("TQORMetodos", "SetDropTablesImport", {velha});
    antiga.Close();
  }
  ASSERT_TRUE(Eventually([&] {
    return Logged().find("O servidor finalizou a conexão que executou uma importação") != std::string::npos;
  }));
  // This newer session registers nova after the old import ended, while the clean-up is still
  // waiting on velha.
  client::Client nova_importacao;
  nova_importacao.Connect("127.0.0.1", Tcp());
  nova_importacao.Login("joao", kSenhaCliente, {"joao", "pc3", "127.0.0.3"});
  nova_importacao.Call("TQORMetodos", "SetDropTablesImport", {nova});
  // The clean-up gets time to retry while it waits. nova must survive all of it, because the
  // clean-up only drops names registered before the old session ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // three passes of the clean-up
  auto existe = [&](const std::string& tabela) {
    auto tr = admin_->StartTransaction();
    const std::vector<db::Value> p = {tabela};
    auto q = tr.Query("select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = ?", p);
    q.Next();
    return q.GetInt64(0) == 1;
  };
  EXPECT_TRUE(existe(nova));
  EXPECT_TRUE(existe(velha));  // its drop waits
  // The table is free only once both the cursor's statement and the transaction are gone, so both
  // steps come before the wait for the clean-up.
  cursor.reset();  // its statement goes too: the table is free
  emUso.Commit();
  ASSERT_TRUE(Eventually([&] {
    return Logged().find("O servidor eliminou as tabelas temporárias da importação") != std::string::npos;
  }));
  EXPECT_FALSE(existe(velha));
  EXPECT_TRUE(existe(nova));
  nova_importacao.Close();
  // nova is dropped here by the test, since the clean-up left it alone.
  Sql("drop table " + nova);
}

}  // namespace
}  // namespace qor::test
