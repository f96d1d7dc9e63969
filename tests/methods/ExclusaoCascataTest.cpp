// Executa_Delete over small graphs of foreign keys made for each test.
#include <unistd.h>

#include "ConsoleFixture.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;

class ExclusaoCascata : public ConsoleServer {
 protected:
  void SetUp() override {
    ConsoleServer::SetUp();
    admin_ = OpenFixtureDatabase();
  }
  void TearDown() override {
    ConsoleServer::TearDown();
    for (auto it = criadas_.rbegin(); it != criadas_.rend(); ++it) {
      try {
        admin_->Execute(*it);
      } catch (const std::exception&) {
        // Left for the next run's recreate.
      }
    }
  }

  // A table of this test, created with its columns; dropped afterwards where the server lets go.
  std::string Tabela(const std::string& sufixo, const std::string& colunas) {
    static int serie = 0;
    if (criadas_.empty()) ++serie;
    const std::string nome = "TDEL" + std::to_string(::getpid()) + "_" + std::to_string(serie) + sufixo;
    admin_->Execute("recreate table " + nome + " (" + colunas + ")");
    criadas_.push_back("drop table " + nome);
    return nome;
  }
  void Sql(const std::string& sql) { admin_->Execute(sql); }
  // Makes a delete from `tabela` fail while `existe` (a query on its row as "old") finds a row.
  void RecusaApagarSe(const std::string& tabela, const std::string& existe) {
    Sql("create trigger " + tabela + "_BD for " + tabela +
        " before delete as declare variable v integer; begin if (exists(" + existe + ")) then v = 1 / 0; end");
    criadas_.push_back("drop trigger " + tabela + "_BD");  // dropped before the tables
  }
  std::int64_t Linhas(const std::string& tabela, const std::string& onde = "1 = 1") const {
    auto tr = admin_->StartTransaction();
    auto q = tr.Query("select count(*) from " + tabela + " where " + onde);
    q.Next();
    return q.GetInt64(0);
  }
  json::array Apaga(const std::string& tabela, const std::string& condicao) {
    return console_.Call("TQORMetodos", "Executa_Delete", {json::array{tabela, condicao}}).at(0).as_array();
  }

  std::unique_ptr<db::Connection> admin_;
  std::vector<std::string> criadas_;
};

TEST_F(ExclusaoCascata, ATableWithoutDependantsIsDeletedUnderTheAliasX1) {
  const std::string t = Tabela("S", "ID integer not null primary key, BDCODEMP integer");
  Sql("insert into " + t + " values (1, 1)");
  Sql("insert into " + t + " values (2, 1)");
  Sql("insert into " + t + " values (3, 2)");
  std::string minusculas = t;
  for (char& c : minusculas) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Apaga(minusculas, "x1.BDCODEMP = 1"), json::array{});  // read as Firebird reads it unquoted
  EXPECT_EQ(Linhas(t), 1);
  // The name is an identifier, never SQL.
  for (const char* nome : {"", "T; delete from TEMPRESAS", "\"T\"", "1T", "T x1 where 1=1 or"}) {
    try {
      Apaga(nome, "1 = 1");
      ADD_FAILURE() << nome;
    } catch (const client::ClientError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Nome de tabela inválido: ") + nome);
    }
  }
}

TEST_F(ExclusaoCascata, ANonCascadingReferrerBlocksAndNothingIsDeleted) {
  const std::string p = Tabela("P", "ID integer not null primary key, BDCODEMP integer");
  const std::string d = Tabela("D", "ID integer not null primary key, PID integer references " + p + "(ID)");
  Sql("insert into " + p + " values (1, 1)");
  Sql("insert into " + d + " values (10, 1)");
  EXPECT_EQ(Apaga(p, "x1.BDCODEMP = 1"), json::array{json::value(d)});
  EXPECT_EQ(Linhas(p), 1);
}

TEST_F(ExclusaoCascata, ACascadingChildHeldByAnotherTableIsNamedAndAllIsRolledBack) {
  const std::string p = Tabela("P", "ID integer not null primary key, BDCODEMP integer");
  const std::string c = Tabela("C", "ID integer not null primary key, BDCODEMP integer, "
                                    "PID integer references " + p + "(ID) on delete cascade");
  const std::string d = Tabela("D", "ID integer not null primary key, CID integer references " + c + "(ID)");
  const std::string livre = Tabela("L", "ID integer not null primary key, BDCODEMP integer, "
                                        "PID integer references " + p + "(ID) on delete cascade");
  Sql("insert into " + p + " values (1, 1)");
  Sql("insert into " + c + " values (5, 1, 1)");
  Sql("insert into " + d + " values (10, 5)");
  Sql("insert into " + livre + " values (7, 1, 1)");
  EXPECT_EQ(Apaga(p, "x1.BDCODEMP = 1"), json::array{json::value(c)});
  EXPECT_EQ(Linhas(p), 1);
  EXPECT_EQ(Linhas(c), 1);
  EXPECT_EQ(Linhas(livre), 1);  // deleted on the way, rolled back with the rest
}

TEST_F(ExclusaoCascata, AChainWithoutTheCompanyColumnIsDeletedThroughItsKeys) {
  // The parent refuses to go while children remain, so the server must work down the chain; its
  // children lack the company column, so they are reached through the key joins. The parent also
  // refers to itself, which the key pass skips.
  const std::string p = Tabela("P", "ID integer not null, BDCODEMP integer, PAI integer, "
                                    "primary key (ID, BDCODEMP)");
  Sql("alter table " + p + " add foreign key (PAI, BDCODEMP) references " + p + " (ID, BDCODEMP) on delete cascade");
  const std::string c = Tabela("C", "ID integer not null primary key, PID integer, PEMP integer, "
                                    "foreign key (PID, PEMP) references " + p + " (ID, BDCODEMP) on delete cascade");
  const std::string g = Tabela("G", "ID integer not null primary key, CID integer references " + c +
                                        "(ID) on delete cascade");
  RecusaApagarSe(p, "select 1 from " + c + " where PID = old.ID and PEMP = old.BDCODEMP");
  Sql("insert into " + p + " values (1, 1, null)");
  Sql("insert into " + p + " values (2, 1, 1)");
  Sql("insert into " + p + " values (1, 2, null)");
  Sql("insert into " + c + " values (5, 1, 1)");
  Sql("insert into " + c + " values (6, 2, 1)");
  Sql("insert into " + c + " values (7, 1, 2)");
  Sql("insert into " + g + " values (50, 5)");
  Sql("insert into " + g + " values (70, 7)");
  EXPECT_EQ(Apaga(p, "x1.BDCODEMP = 1"), json::array{});
  EXPECT_EQ(Linhas(p), 1);
  EXPECT_EQ(Linhas(c, "ID = 7"), 1);
  EXPECT_EQ(Linhas(c), 1);
  EXPECT_EQ(Linhas(g), 1);
}

TEST_F(ExclusaoCascata, ChildrenWithTheCompanyColumnGoFirstAndEachTableOnce) {
  const std::string p = Tabela("P", "ID integer not null primary key, BDCODEMP integer");
  const std::string c = Tabela("C", "ID integer not null primary key, BDCODEMP integer, "
                                    "PID integer references " + p + "(ID) on delete cascade");
  // A cascading sibling that holds the first child by a plain key: the first child goes on the
  // second pass, once the sibling is gone.
  const std::string s = Tabela("S", "ID integer not null primary key, BDCODEMP integer, "
                                    "PID integer references " + p + "(ID) on delete cascade, "
                                    "CID integer references " + c + "(ID)");
  RecusaApagarSe(p, "select 1 from " + c + " where PID = old.ID");
  Sql("insert into " + p + " values (1, 1)");
  Sql("insert into " + c + " values (5, 1, 1)");
  Sql("insert into " + c + " values (6, 3, null)");
  Sql("insert into " + s + " values (9, 1, 1, 5)");
  EXPECT_EQ(Apaga(p, "x1.BDCODEMP = 1"), json::array{});
  EXPECT_EQ(Linhas(p), 0);
  EXPECT_EQ(Linhas(c), 1);  // the company's rows only
  EXPECT_EQ(Linhas(s), 0);
}

TEST_F(ExclusaoCascata, ACycleOfCascadingKeysEndsAsABlock) {
  // Each table refuses to go while the other holds it: the recursion goes round the cycle until
  // its bound, and the call answers instead of overflowing.
  const std::string a = Tabela("A", "ID integer not null primary key, BDCODEMP integer, BID integer");
  const std::string b = Tabela("B", "ID integer not null primary key, AID integer references " + a +
                                        "(ID) on delete cascade");
  Sql("alter table " + a + " add foreign key (BID) references " + b + " (ID) on delete cascade");
  RecusaApagarSe(a, "select 1 from " + b + " where AID = old.ID");
  RecusaApagarSe(b, "select 1 from " + a + " where BID = old.ID");
  Sql("insert into " + a + " values (1, 1, null)");
  Sql("insert into " + b + " values (10, 1)");
  Sql("update " + a + " set BID = 10 where ID = 1");
  EXPECT_EQ(Apaga(a, "x1.BDCODEMP = 1"), json::array{json::value(b)});
  EXPECT_EQ(Linhas(a), 1);
  EXPECT_EQ(Linhas(b), 1);
}

}  // namespace
}  // namespace qor::test
