// The search export through the real server: the file a client then reads, byte for byte.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ConsoleFixture.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;

// Every test gets a table named after the process id, so parallel runs don't clash. The server
// writes each search to a file in an export folder under the test's home, and the client reads
// that file back.
class BuscaExportacao : public ConsoleServer {
 protected:
  std::string ExtraServer() override { return "EXPORT_FOLDER=" + (home_.Path() / "export").string() + "\n"; }
  void SetUp() override {
    // The folder has to exist before the base SetUp starts the server, which is given this path as
    // EXPORT_FOLDER.
    std::filesystem::create_directory(home_.Path() / "export");
    ConsoleServer::SetUp();
    admin_ = OpenFixtureDatabase();
    tabela_ = "TBUSCA_" + std::to_string(::getpid());
    // Has one column of each type the export formats, including a blob and a padded char.
    admin_->Execute("recreate table " + tabela_ +
                    " (ID integer, VALOR numeric(15,2), REAL_ double precision, DIA date, QUANDO timestamp, "
                    "HORA time, NOME varchar(40), ATIVO boolean, OBS blob sub_type text, COD char(3))");
    console_.ProviderNames("TQOR");  // the session's connection
  }
  void TearDown() override {
    ConsoleServer::TearDown();
    admin_->Execute("drop table " + tabela_);
  }
  // [file name, columns] of a search.
  json::array Busca(const std::string& sql) { return console_.Call("TQORMetodos", "GetDAOSearch", {sql}).at(0).as_array(); }
  // Opens the file named by the first result element in binary mode, so CR and Latin-1 bytes
  // arrive unchanged.
  std::string Conteudo(const json::array& r) {
    std::ifstream in(home_.Path() / "export" / std::string(r.at(0).as_string()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::unique_ptr<db::Connection> admin_;
  std::string tabela_;
};

TEST_F(BuscaExportacao, EveryColumnTypeAndNullsByteForByte) {
  admin_->Execute("insert into " + tabela_ +
                  " values (1, 12.5, 0.25, '2024-02-29', '2016-12-11 12:34:56', '23:59:58', 'Ação', true, "
                  "'texto', 'ab')");
  admin_->Execute("insert into " + tabela_ + " (ID) values (2)");
  const json::array r = Busca("select * from " + tabela_ + " order by ID");
  EXPECT_EQ(r.at(1), "ID;VALOR;REAL_;DIA;QUANDO;HORA;NOME;ATIVO;OBS;COD");
  // Each row starts and ends with its separator and ends with a lone CR. Decimals use a comma, and
  // numeric(15,2) keeps two places (12.5 becomes 12,50). Dates are dd/mm/yyyy, a boolean is True,
  // char(3) is padded ("ab "), text is Latin-1 (ç is 0xE7), and nulls are written as null.
  EXPECT_EQ(Conteudo(r),
            ";1;12,50;0,25;29/02/2024;11/12/2016 12:34:56;23:59:58;A\xE7\xE3o;True;texto;ab ;\r"
            ";2;null;null;null;null;null;null;null;null;null;\r");
}

// Row 1 has ';' in its name, so '^' is used. Row 2 also holds '^' in COD, so the next candidate,
// 0xEC, is used. Row 3's name takes every candidate, so no separator is left and the search fails.
TEST_F(BuscaExportacao, EachRowTakesTheFirstSeparatorItsValuesLeaveFree) {
  admin_->Execute("insert into " + tabela_ + " (ID, NOME) values (1, 'a;b')");
  admin_->Execute("insert into " + tabela_ + " (ID, NOME, COD) values (2, 'a;b', '^')");
  admin_->Execute("insert into " + tabela_ + " (ID, NOME) values (3, ';^ì!@#$%&*()+:?<>')");
  EXPECT_EQ(Conteudo(Busca("select ID, NOME, COD from " + tabela_ + " where ID < 3 order by ID")),
            "^1^a;b^null^\r\xEC" "2\xEC" "a;b\xEC^  \xEC\r");
  try {
    Busca("select ID, NOME from " + tabela_ + " where ID = 3");
    FAIL();
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Erro interno em TQORMetodos.GetDAOSearch, faltaram separadores");
  }
}

TEST_F(BuscaExportacao, LargeExportsNumberingAndFailures) {
  admin_->Execute("execute block as declare i integer = 0; begin while (i < 20000) do begin "
                  "insert into " + tabela_ + " (ID, NOME) values (:i, 'linha de exportação número ' || :i); "
                  "i = i + 1; end end");
  const json::array grande = Busca("select ID, NOME from " + tabela_ + " order by ID");
  const std::string conteudo = Conteudo(grande);
  // 524287 is 512 KiB minus one byte.
  EXPECT_GT(conteudo.size(), 524287u);  // written in more than one block
  std::string esperado;
  for (int i = 0; i < 20000; ++i)
    esperado += ";" + std::to_string(i) + ";linha de exporta\xE7\xE3o n\xFAmero " + std::to_string(i) + ";\r";
  EXPECT_EQ(conteudo, esperado);

  // Consecutive numbers; a stale file of the next number is replaced.
  const std::string nome(grande.at(0).as_string());
  // Skips the ten characters of "DAOSearch_"; stoi stops at ".tmp".
  const int numero = std::stoi(nome.substr(10));
  // A file left with the next number must be overwritten rather than make the search pick another
  // name.
  std::ofstream(home_.Path() / "export" / ("DAOSearch_" + std::to_string(numero + 1) + ".tmp")) << "stale";
  const json::array seguinte = Busca("select ID from " + tabela_ + " where ID = 7");
  EXPECT_EQ(std::string(seguinte.at(0).as_string()), "DAOSearch_" + std::to_string(numero + 1) + ".tmp");
  EXPECT_EQ(Conteudo(seguinte), ";7;\r");

  // A failing query: a clear message, and its file stays.
  try {
    // The division by zero happens at the row with ID 3; the database's message reaches the
    // client.
    Busca("select 1 / (ID - 3) from " + tabela_ + " order by ID");
    FAIL();
  } catch (const client::ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("divide by zero"), std::string::npos) << e.what();
  }
  // The failed search still took number + 2, and its partly written file is kept.
  EXPECT_TRUE(std::filesystem::exists(home_.Path() / "export" / ("DAOSearch_" + std::to_string(numero + 2) + ".tmp")));
}

}  // namespace
}  // namespace qor::test
