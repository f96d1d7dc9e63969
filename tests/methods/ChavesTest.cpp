// Key allocation by the table-driven allocator: single counters, company counters, session
// counters and twins, against the real database.
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "ConsoleFixture.h"
#include "WireClient.h"
#include "host/SecaoServidor.h"
#include "host/uClassesServidorQOR.h"
#include "methods/AlocadorChaves.h"
#include "methods/ProdutosUnidades.h"
#include "platform/db/DbFixture.h"

namespace qor::test {
namespace {

namespace json = boost::json;

class Chaves : public ConsoleServer {
 protected:
  void SetUp() override {
    ConsoleServer::SetUp();
    admin_ = OpenFixtureDatabase();
    // The caches live as long as the process: each test starts from the database, as a new
    // server would, also when the tests run one after another in one process.
    methods::EsqueceChaves();
    methods::EsqueceProdutos();
  }
  std::int64_t Call(const char* cls, const char* method, json::array args) {
    return console_.Call(cls, method, std::move(args)).at(0).as_int64();
  }
  // The error text of a call that must fail, or "no error".
  std::string Erro(const char* cls, const char* method, json::array args) {
    try {
      console_.Call(cls, method, std::move(args));
    } catch (const client::ClientError& error) {
      return error.what();
    }
    return "no error";
  }
  void Sql(const std::string& sql) { admin_->Execute(sql); }
  std::unique_ptr<db::Connection> admin_;
};

TEST_F(Chaves, ASingleCounterReadsTheDatabaseOnceThenCountsInMemory) {
  Sql("delete from TTERCEIRO");
  Sql("insert into TTERCEIRO (BDCODTER) values (5)");
  Sql("insert into TTERCEIRO (BDCODTER) values (999999)");  // the reserved code is not counted
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoTerceiro", {1}), 6);
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoTerceiro", {3}), 9);  // a block of 3 ends at 9
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoTerceiro", {0}), 9);  // nothing reserved
  Sql("insert into TTERCEIRO (BDCODTER) values (100)");          // the cache is not read again
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoTerceiro", {1}), 10);
  Sql("delete from TTERCEIRO");
}

TEST_F(Chaves, CompanyCountersCheckTheCompanyAndCountPerCompany) {
  const int empresa = 700000 + ::getpid() % 90000;
  const std::string e = std::to_string(empresa);
  EXPECT_EQ(Call("TContabilidadeMetodos", "GetChaveLancamentoContabil", {empresa, 1}), 0);  // not registered
  Sql("insert into TEMPRESAS (BDCODEMP) values (" + e + ")");
  Sql("insert into VSUC_EMPRESAS_TLAN (BDCODEMP, BDCHAVE, BDDATA) values (" + e + ", 7, '2024-01-01')");
  EXPECT_EQ(Call("TContabilidadeMetodos", "GetChaveLancamentoContabil", {empresa, 2}), 9);
  EXPECT_EQ(Call("TContabilidadeMetodos", "GetChaveLancamentoContabil", {empresa, 1}), 10);
  Sql("delete from VSUC_EMPRESAS_TLAN where BDCODEMP = " + e);
  Sql("delete from TEMPRESAS where BDCODEMP = " + e);
}

TEST_F(Chaves, SessionCountersStartOverInEachSession) {
  const int empresa = 600000 + ::getpid() % 90000;
  const std::string e = std::to_string(empresa);
  Sql("insert into VEF_EMP_TREQLIVROS values (" + e + ", 3)");
  EXPECT_EQ(Call("TQORMetodos", "GetChave_ReqLivros", {empresa}), 4);
  EXPECT_EQ(Call("TQORMetodos", "GetChave_ReqLivros", {empresa}), 5);
  EXPECT_EQ(Call("TQORMetodos", "GetChave_ReqLivros", {empresa + 1}), 6);  // later arguments are not used
  client::Client other;
  other.Connect("127.0.0.1", Tcp());
  other.Login("maria", kSenhaCliente, {"maria", "pc", "127.0.0.1"});
  EXPECT_EQ(other.Call("TQORMetodos", "GetChave_ReqLivros", {empresa}).at(0), 4);
  Sql("delete from VEF_EMP_TREQLIVROS where BDCODEMP = " + e);
}

TEST_F(Chaves, ATwinSharesItsMembersCounterAndTheQueryHoldsTheBlock) {
  Sql("delete from VEF_BASE_TCADINFCOM");
  Sql("insert into VEF_BASE_TCADINFCOM (BDORDEMINFCOM) values (2)");
  EXPECT_EQ(Call("TEFMetodos", "GetChave_Informacao_Complementar", {3}), 5);  // maxqor + 3
  EXPECT_EQ(Call("TEFMetodos", "GetChave_Informacao_Complementar_Integracao", {2}), 7);
  EXPECT_EQ(Call("TEFMetodos", "GetChave_Informacao_Complementar", {1}), 8);
  Sql("delete from VEF_BASE_TCADINFCOM");
}

TEST_F(Chaves, KeyListsReserveBlocksAndRegisterProposedNumbers) {
  const int empresa = 500000 + ::getpid() % 90000;
  Sql("delete from VEF_EMP_TMOVK200");
  Sql("insert into VEF_EMP_TMOVK200 values (1, 10)");  // the maximum is table-wide here
  EXPECT_EQ(Call("TEFMetodos", "GetChave_EtqEscrituradoK200", {empresa, 0, 1}), 11);
  EXPECT_EQ(Call("TEFMetodos", "GetChave_EtqEscrituradoK200", {empresa, 0, 3}), 14);  // 12..14
  EXPECT_EQ(Call("TEFMetodos", "GetChave_EtqEscrituradoK200", {empresa, 50, 1}), 50);  // a proposed number
  EXPECT_EQ(Call("TEFMetodos", "GetChave_EtqEscrituradoK200", {empresa, 0, 1}), 15);  // key "E.0" goes on
  // A block past the 32-bit range is refused and reserves nothing.
  Sql("insert into VEF_EMP_TMOVK200 values (2, 2147483600)");
  EXPECT_EQ(Erro("TEFMetodos", "GetChave_EtqEscrituradoK200", {empresa + 1, 0, 100}), "Integer overflow");
  EXPECT_EQ(Call("TEFMetodos", "GetChave_EtqEscrituradoK200", {empresa + 1, 0, 1}), 2147483601);
  Sql("delete from VEF_EMP_TMOVK200");
}

TEST_F(Chaves, NamesFromTheClientMustBeNames) {
  Sql("delete from TTERCEIRO");
  Sql("insert into TTERCEIRO (BDCODTER) values (41)");
  EXPECT_EQ(Call("TEFMetodos", "GetChave_CodConfGIA", {"TTERCEIRO", "BDCODTER", 0}), 42);
  try {
    console_.Call("TEFMetodos", "GetChave_CodConfGIA", {"TTERCEIRO where 1=1", "BDCODTER", 0});
    FAIL();
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Valor inválido para prNomeTabela: \"TTERCEIRO where 1=1\"");
  }
  EXPECT_EQ(Call("TEFMetodos", "GetChave_LancamentoOcorrenciasGIA",
                 {"TTERCEIRO", "BDCODTER", json::array{"BDCODTER"}, json::array{41}, 0}),
            42);
  // A quoted literal goes in as it stands: the filter finds the row of that name.
  Sql("insert into TTERCEIRO (BDCODTER, BDNOMTER) values (50, 'D''Ávila')");
  Sql("insert into TTERCEIRO (BDCODTER, BDNOMTER) values (60, 'Outro')");
  EXPECT_EQ(Call("TEFMetodos", "GetChave_LancamentoOcorrenciasGIA",
                 {"TTERCEIRO", "BDCODTER", json::array{"BDNOMTER"}, json::array{"'D''Ávila'"}, 0}),
            51);
  // Names must be the table's and its columns'; values numbers or quoted literals.
  const std::pair<json::array, const char*> recusados[] = {
      {{"TNAOEXISTE", "BDCODTER", 0}, "Tabela inexistente: TNAOEXISTE"},
      {{"TTERCEIRO", "BDNADA", 0}, "Campo inexistente em TTERCEIRO: BDNADA"},
  };
  for (const auto& [args, erro] : recusados) EXPECT_EQ(Erro("TEFMetodos", "GetChave_CodConfGIA", args), erro);
  const std::pair<json::array, const char*> pks[] = {
      {{json::array{"BDXYZ"}, json::array{1}}, "Campo inexistente em TTERCEIRO: BDXYZ"},
      {{json::array{"BDNOMTER"}, json::array{"Outro"}}, "Valor inválido em prValoresPK: \"Outro\""},
      {{json::array{"BDNOMTER"}, json::array{"'a' or 'b'='b'"}}, "Valor inválido em prValoresPK: \"'a' or 'b'='b'\""},
  };
  for (const auto& [pk, erro] : pks)
    EXPECT_EQ(Erro("TEFMetodos", "GetChave_LancamentoOcorrenciasGIA", {"TTERCEIRO", "BDCODTER", pk[0], pk[1], 0}), erro);
  Sql("delete from TTERCEIRO");
}

TEST_F(Chaves, ListsOfNextNumbersAndForgettingACompany) {
  Sql("delete from TFATCONV");
  Sql("delete from TCADPRO_VINC");
  Sql("insert into TCADPRO_VINC values (1, 10)");
  Sql("insert into TCADPRO_VINC values (1, 11)");
  Sql("insert into TFATCONV values (1, 10, 2)");
  EXPECT_EQ(console_.Call("TQORMetodos", "GetListaFatConv").at(0), json::array{"1-10-3"});
  Sql("delete from TFATCONV");
  Sql("delete from TCADPRO_VINC");

  const int empresa = 400000 + ::getpid() % 90000;
  const std::string e = std::to_string(empresa);
  Sql("insert into TEMPRESAS (BDCODEMP) values (" + e + ")");
  EXPECT_EQ(Call("TContabilidadeMetodos", "GetChaveLancamentoContabil", {empresa, 1}), 1);
  Sql("insert into VSUC_EMPRESAS_TLAN (BDCODEMP, BDCHAVE, BDDATA) values (" + e + ", 20, '2024-01-01')");
  EXPECT_EQ(Call("TContabilidadeMetodos", "GetChaveLancamentoContabil", {empresa, 1}), 2);  // from memory
  EXPECT_EQ(console_.Call("TContabilidadeMetodos", "LimpaContadorChaveLan", {empresa}), json::array{});
  EXPECT_EQ(Call("TContabilidadeMetodos", "GetChaveLancamentoContabil", {empresa, 1}), 21);  // read again
  Sql("delete from VSUC_EMPRESAS_TLAN where BDCODEMP = " + e);
  Sql("delete from TEMPRESAS where BDCODEMP = " + e);
}

TEST_F(Chaves, NozzleListsGiveEachTankAndPumpWithNozzlesItsNextNozzle) {
  const int empresa = 800000 + ::getpid() % 90000;
  const std::string e = std::to_string(empresa), vazia = std::to_string(empresa + 1);
  auto limpa = [&] {
    for (const char* tabela : {"VEF_EMP_TCADBICO", "VEF_EMP_TCADBOMBA", "VEF_EMP_TCADTANQUE"})
      Sql(std::string("delete from ") + tabela + " where BDCODEMP in (" + e + ", " + vazia + ")");
  };
  limpa();
  // Both companies have tanks 1 and 2 and pumps 10 and 20, registered out of order; only the
  // first has nozzles.
  for (const std::string& emp : {e, vazia}) {
    for (const char* tanque : {"2", "1"})
      Sql("insert into VEF_EMP_TCADTANQUE values (" + emp + ", " + tanque + ")");
    for (const char* bomba : {"20", "10"})
      Sql("insert into VEF_EMP_TCADBOMBA values (" + emp + ", " + bomba + ")");
  }
  for (const char* bico : {"2, 20, 1", "1, 10, 4", "2, 10, 2", "1, 10, 1",
                           "9, 10, 3"})  // tank 9 is not registered: left out
    Sql("insert into VEF_EMP_TCADBICO values (" + e + ", " + bico + ")");
  // Tank 1 with pump 20 has no nozzle: no row.
  EXPECT_EQ(console_.Call("TEFMetodos", "GetListaBico", {empresa}).at(0),
            (json::array{"1-10-5", "2-10-3", "2-20-2"}));
  EXPECT_EQ(console_.Call("TEFMetodos", "GetListaBico", {empresa + 1}).at(0), json::array{});
  limpa();
}

TEST_F(Chaves, RegistriesCountPerLookupAndForget) {
  const int empresa = 300000 + ::getpid() % 90000;
  const std::string e = std::to_string(empresa), filial = std::to_string(empresa + 1);
  Sql("insert into TEMPRESAS (BDCODEMP) values (" + e + ")");
  Sql("insert into TEMPRESAS (BDCODEMP, BDCODMATRIZ) values (" + filial + ", " + e + ")");
  Sql("insert into VSUC_EMPRESAS_TLAN (BDCODEMP, BDCHAVE, BDDATA, BDTRANSACAO) values (" + filial + ", 1, '2024-01-01', 30)");
  // The head office's transactions continue after its branches' too.
  EXPECT_EQ(Call("TContabilidadeMetodos", "GetTransacaoContabil", {empresa, 2}), 32);
  EXPECT_EQ(Call("TContabilidadeMetodos", "GetTransacaoContabil", {empresa, 1}), 33);
  EXPECT_EQ(console_.Call("TContabilidadeMetodos", "DeleteTransacao", {empresa}), json::array{});
  EXPECT_EQ(Call("TContabilidadeMetodos", "GetTransacaoContabil", {empresa, 2}), 32);  // read again
  // Conversion factors count per company and product.
  Sql("insert into TFATCONV values (" + e + ", 10, 4)");
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoFatConv", {empresa, 10, 1}), 5);
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoFatConv", {empresa, 11, 1}), 1);
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoFatConv", {empresa, 10, 2}), 7);
  Sql("delete from TFATCONV where BDCODEMP = " + e);
  Sql("delete from VSUC_EMPRESAS_TLAN where BDCODEMP = " + filial);
  Sql("delete from TEMPRESAS where BDCODEMP in (" + e + ", " + filial + ")");
}

TEST_F(Chaves, RegistriesThatNeverReuseANumberKeepNothing) {
  Sql("recreate table TUF (BDCODUF integer)");
  Sql("recreate table VEF_BASE_TCONF_RELCONFNOTAS (BDCHAVE integer)");
  Sql("insert into TUF values (40)");
  Sql("insert into VEF_BASE_TCONF_RELCONFNOTAS values (7)");
  // Every call reads the database again, whatever company and count it names.
  for (int i = 1; i <= 40; ++i) {
    EXPECT_EQ(Call("TEFMetodos", "GetChaveCADUF_Integracao", {i, 2}), 42);
    EXPECT_EQ(Call("TEFMetodos", "GetChave_TelaRelConf", {}), 8);
  }
  Sql("insert into TUF values (50)");
  EXPECT_EQ(Call("TEFMetodos", "GetChaveCADUF_Integracao", {1, 2}), 52);
  EXPECT_EQ(methods::ItensDosRegistros(), 0u);
  Sql("drop table TUF");
  Sql("drop table VEF_BASE_TCONF_RELCONFNOTAS");
}

TEST_F(Chaves, ChartsOfAccountsAreCheckedAndCounted) {
  const int plano = 200000 + ::getpid() % 90000;
  const std::string p = std::to_string(plano);
  try {
    console_.Call("TQORMetodos", "GetConta", {plano});
    FAIL();
  } catch (const client::ClientError& e) {
    EXPECT_EQ(std::string(e.what()), "Plano de contas " + p + " não cadastrado!");
  }
  Sql("insert into TPLANO_PADRAO (BDCODPLAPADRAO) values (" + p + ")");
  Sql("insert into PLANOS_TPLA values (" + p + ", 40)");
  EXPECT_EQ(Call("TQORMetodos", "GetConta", {plano}), 41);
  EXPECT_EQ(Call("TQORMetodos", "GetConta", {plano}), 42);
  EXPECT_THROW(console_.Call("TQORMetodos", "GetConta", {0}), client::ClientError);  // no chart 0
  Sql("delete from PLANOS_TPLA where BDCODPLAPADRAO = " + p);
  Sql("delete from TPLANO_PADRAO where BDCODPLAPADRAO = " + p);
}

TEST_F(Chaves, TaxFormsShareOneRecordArray) {
  const int empresa = 100000 + ::getpid() % 90000;
  const std::string e = std::to_string(empresa);
  Sql("insert into TDARFPADRAO (BDCODEMP, BDCHAVEDARF, BDCODIMP, BDCODPERIODO, BDORDEM, BDREFERENCIA, BDQUOTA) "
      "values (" + e + ", 10, 1, 2, 5, 3, 4)");
  EXPECT_EQ(Call("TQORMetodos", "GetChave_Darf", {empresa}), 11);
  EXPECT_EQ(Call("TQORMetodos", "GetChave_Darf", {empresa}), 12);
  EXPECT_EQ(Call("TQORMetodos", "GetOrdem_DARF", {empresa, 1, 2, 3, 4}), 6);
  EXPECT_EQ(Call("TQORMetodos", "GetOrdem_DARF", {empresa, 1, 2, 3, 4}), 7);
  // The record of order 7 is found: its payment codes start at 1 without a query.
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoPagamento_DARF", {empresa, 1, 2, 7, 3, 4}), 1);
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoPagamento_DARF", {empresa, 1, 2, 7, 3, 4}), 2);
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoPagamento_DARF", {empresa, 1, 2, 99, 3, 4}), 1);  // queried: none yet
  EXPECT_EQ(Call("TQORMetodos", "GetChavePgto_Darf", {empresa}), 1);
  Sql("delete from TDARFPADRAO where BDCODEMP = " + e);
}

TEST_F(Chaves, CalculationClaimsAreHeldUntilTheCalculationIsWritten) {
  const int empresa = 7;
  EXPECT_EQ(console_.Call("TRHMetodos", "GetEmpresaCalcular", {empresa, 3}), json::array{true});
  EXPECT_EQ(console_.Call("TRHMetodos", "GetEmpresaCalcular", {empresa, 3}), json::array{false});
  EXPECT_EQ(console_.Call("TRHMetodos", "GetEmpresaCalcular", {empresa, 4}), json::array{true});
  EXPECT_EQ(console_.Call("TRHMetodos", "GetEmpresaCalcular", {empresa, 17}), json::array{false});
  Sql("delete from TTERCEIRO where BDCODTER in (123456, 123457)");
  const json::array inserts = {"insert into TTERCEIRO (BDCODTER) values (123456)",
                               "insert into NO_SUCH_TABLE values (1)",
                               "insert into TTERCEIRO (BDCODTER) values (123457)"};
  EXPECT_EQ(console_.Call("TRHMetodos", "GravarCalculo", {empresa, 3, inserts}), json::array{1});
  auto tr = admin_->StartTransaction();
  auto q = tr.Query("select count(*) from TTERCEIRO where BDCODTER in (123456, 123457)");
  q.Next();
  EXPECT_EQ(q.GetInt64(0), 0);  // rolled back
  q.Close();
  tr.Commit();
  EXPECT_EQ(console_.Call("TRHMetodos", "GetEmpresaCalcular", {empresa, 3}), json::array{true});  // released
  const json::array good = {"insert into TTERCEIRO (BDCODTER) values (123456)"};
  EXPECT_EQ(console_.Call("TRHMetodos", "GravarCalculo", {empresa, 3, good}), json::array{0});
  Sql("delete from TTERCEIRO where BDCODTER = 123456");
  EXPECT_THROW(console_.Call("TRHMetodos", "GetEmpresaCalcular", {0, 3}), client::ClientError);
}

TEST_F(Chaves, ACalculationThatCannotReachTheDatabaseFailsAndReleasesItsClaim) {
  const int empresa = 8;
  const auto ini = home_.Path() / "ServidorQOR.ini";
  std::string texto;
  {
    std::ifstream in(ini);
    texto.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The database on a port nobody listens on.
  std::ofstream(ini) << "[SERVER]\nIP_DNS=127.0.0.1/1\nDATABASE=/naoexiste.fdb\n";
  const json::array inserts = {"insert into TTERCEIRO (BDCODTER) values (123458)"};
  for (int vez = 0; vez < 2; ++vez) {
    SCOPED_TRACE(vez == 0 ? "the connect's own error" : "refused while the factory waits to retry");
    EXPECT_EQ(console_.Call("TRHMetodos", "GetEmpresaCalcular", {empresa, 3}), json::array{true});
    const std::string erro = Erro("TRHMetodos", "GravarCalculo", {empresa, 3, inserts});
    EXPECT_NE(erro, "no error");
    if (vez == 1) EXPECT_EQ(erro, host::ErroBancoIndisponivel());
  }
  EXPECT_EQ(console_.Call("TRHMetodos", "GetEmpresaCalcular", {empresa, 3}), json::array{true});  // released
  std::ofstream(ini) << texto;
  // The database answers again: the factory need not wait out its pause for the tests after this.
  host::TUtilitarioServidorQOR::LatchFalha().Clear();
}

TEST_F(Chaves, ZReductionsTheirDocumentsAndItems) {
  const int empresa = 50000 + ::getpid() % 40000;
  const std::string e = std::to_string(empresa);
  Sql("insert into VEF_EMP_TDOCECF values (" + e + ", 9, 4)");
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemDocECF", {empresa, 9}), 5);  // documents end at 4
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemDocECF", {empresa, 9}), 6);
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemDocECF_Integracao", {empresa, 9, 3}), 9);
  Sql("insert into VEF_EMP_TITEMDOCECF values (" + e + ", 9, 2, 7)");
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemItemDocECF", {empresa, 9, 2}), 8);  // document 2 made on the way
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemItemDocECF", {empresa, 9, 2}), 8);  // no insert: the same order
  // Z-reduction keys: a proposed key nobody uses comes back; otherwise the registry goes on from
  // the company's first item, here the one the document calls made (key 9).
  EXPECT_EQ(Call("TEFMetodos", "GetChaveRedZ_Integracao", {empresa, 1, 77}), 77);
  Sql("insert into VEF_EMP_TREDZ values (" + e + ", 77)");
  EXPECT_EQ(Call("TEFMetodos", "GetChaveRedZ", {empresa, 77}), 10);
  EXPECT_EQ(Call("TEFMetodos", "GetChaveRedZ", {empresa, 0}), 11);
  Sql("delete from VEF_EMP_TREDZ where BDCODEMP = " + e);
  Sql("delete from VEF_EMP_TITEMDOCECF where BDCODEMP = " + e);
  Sql("delete from VEF_EMP_TDOCECF where BDCODEMP = " + e);
}

TEST_F(Chaves, MovementKeysItemsProductsAndPayments) {
  const int empresa = 10000 + ::getpid() % 40000;
  const std::string e = std::to_string(empresa);
  auto erro = [&](const char* method, json::array args) { return Erro("TEFMetodos", method, std::move(args)); };
  Sql("insert into VEF_EMP_TMOVENT values (" + e + ", 10)");
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamento_Integracao", {0, empresa, 3}), 13);
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamento_Integracao", {0, empresa, 0}), 14);  // a count of 0 adds 1
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamento_Integracao", {1, empresa, 1}), 1);   // exits count on their own
  EXPECT_EQ(erro("GetChaveLancamento_Integracao", {5, empresa, 1}),
            "Erro no módulo remoto GetChaveLancamento_Integracao: prTipoLancamento é inválido (5)");
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamento", {0, empresa, 500}), 500);  // nobody uses 500
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamento", {0, empresa, 10}), 15);    // 10 is taken
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamento", {7, empresa, 0}), 0);
  EXPECT_EQ(erro("GetChaveLancamento", {7, empresa, 3}),
            "Erro no módulo remoto TEFMetodos.GetChaveLancamento. prTipoLancamento inválido(7)");

  Sql("insert into VEF_EMP_TMOVENTITENS values (" + e + ", 10, 2)");
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemItem", {0, empresa, 10}), 3);
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemItem", {0, empresa, 10}), 4);
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemProduto", {0, empresa, 10, 3, 2}), 2);  // none yet: the count
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemProduto", {0, empresa, 10, 3, 2}), 3);  // later: + 1
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemProduto", {0, empresa, 10, 2, 1}), 1);  // item 2 is in the database
  EXPECT_EQ(erro("GetOrdemProduto", {0, empresa, 10, 99, 1}), "Ordem não cadastrada para este lançamento!");
  EXPECT_EQ(erro("GetOrdemProduto", {2, empresa, 10, 1, 1}),
            "Erro no módulo remoto GetOrdemProduto. prTipolancamento inválido(2)");

  EXPECT_EQ(Call("TEFMetodos", "GetCodigoPagamentoParcela", {0, empresa, 10, 1}), 1);
  EXPECT_EQ(Call("TEFMetodos", "GetCodigoPagamentoParcela", {0, empresa, 10, 1}), 2);
  EXPECT_EQ(erro("GetCodigoPagamentoParcela", {9, empresa, 10, 1}),
            "Erro no módulo remoro GetNovoCodigoPagamento. Tipo de lançamento inválido(9)");
  Sql("delete from VEF_EMP_TMOVENTITENS where BDCODEMP = " + e);
  Sql("delete from VEF_EMP_TMOVENT where BDCODEMP = " + e);
}

// Registries stop at the 32-bit range: the call past it raises "Integer overflow" and the registry
// keeps its last good number, so a smaller request still goes on from there.
TEST_F(Chaves, RegistriesStopAtTheThirtyTwoBitRange) {
  const int empresa = 60000 + ::getpid() % 30000;
  const std::string e = std::to_string(empresa);
  const std::string plano = std::to_string(300000 + ::getpid() % 90000);
  Sql("insert into TPLANO_PADRAO (BDCODPLAPADRAO) values (" + plano + ")");
  Sql("insert into PLANOS_TPLA values (" + plano + ", 2147483646)");
  EXPECT_EQ(Call("TQORMetodos", "GetConta", {std::stoi(plano)}), 2147483647);
  EXPECT_EQ(Erro("TQORMetodos", "GetConta", {std::stoi(plano)}), "Integer overflow");

  Sql("insert into TDARFPADRAO (BDCODEMP, BDCHAVEDARF, BDCODIMP, BDCODPERIODO, BDORDEM, BDREFERENCIA, BDQUOTA) "
      "values (" + e + ", 2147483646, 1, 2, 5, 3, 4)");
  EXPECT_EQ(Call("TQORMetodos", "GetChave_Darf", {empresa}), 2147483647);
  EXPECT_EQ(Erro("TQORMetodos", "GetChave_Darf", {empresa}), "Integer overflow");

  Sql("insert into VEF_EMP_TDOCECF values (" + e + ", 9, 2147483646)");
  EXPECT_EQ(Call("TEFMetodos", "GetOrdemDocECF", {empresa, 9}), 2147483647);
  EXPECT_EQ(Erro("TEFMetodos", "GetOrdemDocECF", {empresa, 9}), "Integer overflow");

  Sql("insert into VEF_EMP_TMOVENT values (" + e + ", 2147483640)");
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamento_Integracao", {0, empresa, 3}), 2147483643);
  EXPECT_EQ(Erro("TEFMetodos", "GetChaveLancamento_Integracao", {0, empresa, 10}), "Integer overflow");
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamento_Integracao", {0, empresa, 1}), 2147483644);

  Sql("delete from VEF_EMP_TMOVENT where BDCODEMP = " + e);
  Sql("delete from VEF_EMP_TDOCECF where BDCODEMP = " + e);
  Sql("delete from TDARFPADRAO where BDCODEMP = " + e);
  Sql("delete from PLANOS_TPLA where BDCODPLAPADRAO = " + plano);
  Sql("delete from TPLANO_PADRAO where BDCODPLAPADRAO = " + plano);
}

// The product code counter stops at the 32-bit range: the call past it fails, and so does the next.
// Eight sessions allocate keys of kinds A, B and C at once: no key is handed out twice.
TEST_F(Chaves, ConcurrentSessionsNeverGetTheSameKey) {
  const int empresa = 400000 + ::getpid() % 90000;
  const std::string e = std::to_string(empresa);
  Sql("delete from TTERCEIRO");
  Sql("delete from VEF_EMP_TMOVK200");
  Sql("insert into TEMPRESAS (BDCODEMP) values (" + e + ")");
  constexpr int kSessoes = 8, kChamadas = 150;
  const std::pair<const char*, const char*> metodos[] = {{"TQORMetodos", "GetCodigoTerceiro"},
                                                         {"TContabilidadeMetodos", "GetChaveLancamentoContabil"},
                                                         {"TEFMetodos", "GetChave_EtqEscrituradoK200"}};
  auto argumentos = [&](int tipo) {
    return tipo == 0 ? json::array{1} : tipo == 1 ? json::array{empresa, 1} : json::array{empresa, 0, 1};
  };
  std::vector<std::vector<std::int64_t>> chaves(3 * kSessoes);
  std::vector<std::thread> sessoes;
  for (int i = 0; i < kSessoes; ++i)
    sessoes.emplace_back([&, i] {
      client::Client c;
      c.Connect("127.0.0.1", Tcp());
      c.Login("sessao" + std::to_string(i), kSenhaCliente, {"s", "pc", "127.0.0.1"});
      for (int n = 0; n < kChamadas; ++n)
        for (int tipo = 0; tipo < 3; ++tipo)
          chaves[tipo * kSessoes + i].push_back(
              c.Call(metodos[tipo].first, metodos[tipo].second, argumentos(tipo)).at(0).as_int64());
    });
  for (auto& t : sessoes) t.join();
  for (int tipo = 0; tipo < 3; ++tipo) {
    std::set<std::int64_t> todas;
    for (int i = 0; i < kSessoes; ++i) todas.insert(chaves[tipo * kSessoes + i].begin(), chaves[tipo * kSessoes + i].end());
    EXPECT_EQ(todas.size(), std::size_t{kSessoes * kChamadas}) << metodos[tipo].second;
  }
  Sql("delete from TEMPRESAS where BDCODEMP = " + e);
}

// A first query that fails leaves no cache entry: the next call reads the database again.
TEST_F(Chaves, AFailedFirstQueryLeavesNothingCached) {
  Sql("delete from TTERCEIRO");
  Sql("insert into TTERCEIRO (BDCODTER, BDNOMTER) values (1, 'não é número')");
  const json::array args{"TTERCEIRO", "BDNOMTER", 0};
  EXPECT_THROW(console_.Call("TEFMetodos", "GetChave_CodConfGIA", args), client::ClientError);
  Sql("update TTERCEIRO set BDNOMTER = '7'");
  EXPECT_EQ(Call("TEFMetodos", "GetChave_CodConfGIA", args), 8);
  Sql("delete from TTERCEIRO");
}

// Sessions registering the same product at once get one code and one row; interleaved with key
// allocation (the main lock) they never deadlock (the product lock is always taken first).
TEST_F(Chaves, OneProductRegisteredConcurrentlyIsOneRow) {
  Sql("delete from TCADPRO");
  Sql("delete from TTERCEIRO");
  constexpr int kSessoes = 8;
  std::vector<std::int64_t> codigos(kSessoes);
  std::vector<std::future<void>> sessoes;
  for (int i = 0; i < kSessoes; ++i)
    sessoes.push_back(std::async(std::launch::async, [&, i] {
      client::Client c;
      c.Connect("127.0.0.1", Tcp());
      c.Login("sessao" + std::to_string(i), kSenhaCliente, {"s", "pc", "127.0.0.1"});
      for (int n = 0; n < 30; ++n) {
        codigos[i] = c.Call("TQORMetodos", "GetChaveProduto", {0, 5, 0, 0, 1, "apelido", "Farinha", "7891", "S1"})
                         .at(0)
                         .as_int64();
        c.Call("TQORMetodos", "GetCodigoTerceiro", {1});
      }
    }));
  for (auto& s : sessoes) ASSERT_EQ(s.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (auto& s : sessoes) s.get();
  EXPECT_EQ(std::set<std::int64_t>(codigos.begin(), codigos.end()).size(), 1u);
  auto tr = admin_->StartTransaction();
  auto q = tr.Query("select count(*) from TCADPRO");
  q.Next();
  EXPECT_EQ(q.GetInt64(0), 1);
  q.Close();
  tr.Commit();
  Sql("delete from TCADPRO");
  Sql("delete from TTERCEIRO");
}

TEST_F(Chaves, ProductCodesStopAtTheThirtyTwoBitRange) {
  Sql("delete from TCADPRO");
  Sql("insert into TCADPRO (BDCODPROD) values (2147483646)");
  EXPECT_EQ(Call("TQORMetodos", "GetChaveProdutoCadastro", {}), 2147483647);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Erro("TQORMetodos", "GetChaveProdutoCadastro", {}), "Integer overflow");
  Sql("delete from TCADPRO");
}

TEST_F(Chaves, ProductsAreFoundOrRegisteredOnce) {
  Sql("delete from TCADPRO");
  EXPECT_EQ(Call("TQORMetodos", "GetChaveProdutoCadastro", {}), 1);  // an empty table
  EXPECT_EQ(Call("TQORMetodos", "GetChaveProdutoCadastro", {}), 2);
  auto produto = [&](const char* ean, const char* saida, const char* descricao) {
    return Call("TQORMetodos", "GetChaveProduto", {0, 5, 0, 0, 1, "apelido", descricao, ean, saida});
  };
  EXPECT_EQ(produto("789", "S1", "Café"), 3);
  EXPECT_EQ(produto("789", "S1", "Café"), 3);     // same EAN and output code
  EXPECT_EQ(produto("", "", "Açúcar"), 4);
  EXPECT_EQ(produto("", "", "Açúcar"), 4);        // no EAN: the description decides
  EXPECT_EQ(produto("111", "", "Sal"), 5);         // recorded under the EAN text
  EXPECT_EQ(produto("", "", "Sal"), 6);            // not found by description: a second product
  EXPECT_EQ(produto("999", "", "Açúcar"), 4);      // unknown EAN, but the description matches
  auto tr = admin_->StartTransaction();
  auto q = tr.Query("select count(*), count(BDCODIGOEAN), count(BDCODGEN), sum(BDCODSER) from TCADPRO");
  q.Next();
  EXPECT_EQ(q.GetInt64(0), 4);  // products 3, 4, 5 and 6
  EXPECT_EQ(q.GetInt64(1), 2);  // a blank EAN is stored as null
  EXPECT_EQ(q.GetInt64(2), 0);  // and so is a code of 0
  EXPECT_EQ(q.GetInt64(3), 20);
  q.Close();
  tr.Commit();
  Sql("delete from TCADPRO");
}

TEST_F(Chaves, UnitCodesPerAbbreviation) {
  Sql("delete from TUNIDADEMEDIDA");
  Sql("insert into TUNIDADEMEDIDA (BDCODUNIMED) values (9)");
  EXPECT_EQ(Call("TQORMetodos", "GetCodigo_UnidadeMedida", {0}), 10);
  EXPECT_EQ(Call("TQORMetodos", "GetCodigo_UnidadeMedida", {50}), 50);  // a code the client uses
  EXPECT_EQ(Call("TQORMetodos", "GetCodigo_UnidadeMedida", {0}), 51);
  // Repeated keys are kept, in order: the answer's text is read as it left the server.
  WireClient raw(Tcp());
  ASSERT_TRUE(raw.Login("maria", kSenhaCliente, "maria").as_object().contains("session"));
  raw.Send(R"({"id":1,"class":"TQORMetodos","method":"GetCodigo_UnidadeMedida_Integracao","params":[[" kg","KG","un"]]})");
  EXPECT_EQ(raw.Read(), std::optional<std::string>(R"({"id":1,"result":[{"KG":"52","KG":"52","UN":"53"}]})"));
  Sql("delete from TUNIDADEMEDIDA");
}

TEST_F(Chaves, EdgeCasesOfTheKinds) {
  const int empresa = 90000 + ::getpid() % 9000;
  const std::string e = std::to_string(empresa);
  // Entry keys of a company without rows: 1, 2, 3; an unknown company: -1 and nothing kept.
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamentoEntrada", {empresa}), -1);
  Sql("insert into TEMPRESAS (BDCODEMP) values (" + e + ")");
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamentoEntrada", {empresa}), 1);
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamentoEntrada", {empresa}), 2);
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamentoEntrada", {empresa}), 3);
  // A third party's code: the next one, a proposed one, then on after it.
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoTerceiroEmp", {empresa, 0}), 1);
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoTerceiroEmp", {empresa, 40}), 40);
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoTerceiroEmp", {empresa, 0}), 41);
  // A block of 1 is the plain next key.
  const int r = static_cast<int>(Call("TEFMetodos", "GetChaveLancamentoK230_K250", {empresa, 0, 0}));
  EXPECT_EQ(Call("TEFMetodos", "GetChaveLancamentoK230_K250", {empresa, 0, 1}), r + 1);
  // Past the 32-bit range: an error, and the counter stays where it was.
  Sql("delete from TTERCEIRO");
  // (The counter may stand a little above 0 when earlier tests of this process used it.)
  const auto topo = Call("TQORMetodos", "GetCodigoTerceiro", {2147483600});
  EXPECT_GE(topo, 2147483600);
  EXPECT_LT(topo, 2147483600 + 47);
  try {
    console_.Call("TQORMetodos", "GetCodigoTerceiro", {100});
    FAIL();
  } catch (const client::ClientError& error) {
    EXPECT_STREQ(error.what(), "Integer overflow");
  }
  EXPECT_EQ(Call("TQORMetodos", "GetCodigoTerceiro", {1}), topo + 1);
  Sql("delete from TEMPRESAS where BDCODEMP = " + e);
}

TEST_F(Chaves, TheAllocatingMethodsAreDescribed) {
  const json::value methods = console_.Call("DSAdmin", "GetServerMethods").at(0);
  bool found = false;
  for (const auto& m : methods.as_array())
    if (m.at("class") == "TQORMetodos" && m.at("method") == "GetCodigoTerceiro") {
      found = true;
      EXPECT_EQ(m.at("params"), json::parse(R"([{"name":"prTotalRegistro","kind":"integer","direction":"in"}])"));
      EXPECT_EQ(m.at("result"), "integer");
    }
  EXPECT_TRUE(found);
  // Every method of the key table is served, under its class.
  std::set<std::string> served;
  for (const auto& m : methods.as_array())
    served.insert(std::string(m.at("class").as_string()) + "." + std::string(m.at("method").as_string()));
  EXPECT_EQ(methods::DescritoresChaves().size(), 115u);
  for (const auto& d : methods::DescritoresChaves())
    EXPECT_TRUE(served.count(d.classe + "." + d.metodo)) << d.classe << "." << d.metodo << " (" << d.tipo << ")";
}

}  // namespace
}  // namespace qor::test
