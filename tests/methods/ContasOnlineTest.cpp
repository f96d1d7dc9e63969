// The online account configuration through the real server: one field of a configuration row
// changed by a client, checked against posted entries, with the title copy, the accrual/payment
// rule and the exclusion of two terminals on the same row.
#include <strings.h>
#include <unistd.h>

#include <array>
#include <future>
#include <optional>
#include <thread>

#include "ConsoleFixture.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;

constexpr const char* kIguais = "Contas débito e crédito não podem ser iguais!";
constexpr const char* kNaoExcluir = "Existem lançamentos para esta conta, \rnão é possível excluir esta configuração!";
constexpr const char* kNaoIncluir = "Existem lançamentos para esta conta, \rnão é possível incluir esta configuração!";
constexpr const char* kIncompativelTitulo = "Nova configuração incompatível com lançamentos da conta título!";
constexpr const char* kEmAlteracao = "Este registro está sento alterado por outro terminal!";

// The eight account fields, in the table's order.
using Contas = std::array<std::int64_t, 8>;
constexpr std::array<const char*, 8> kCampos = {"BDCONTADEBPROV", "BDCONTACREDPROV", "BDCODHISTPROV", "BDCODCOMPHISTPROV",
                                                "BDCONTADEBPGTO", "BDCONTACREDPGTO", "BDCODHISTPGTO", "BDCODCOMPHISTPGTO"};

db::Value NumeroOuNulo(std::int64_t n) { return n > 0 ? db::Value(n) : db::Value(); }

class ContasOnline : public ConsoleServer {
 protected:
  void SetUp() override {
    ConsoleServer::SetUp();
    admin_ = OpenFixtureDatabase();
    plano_ = 700000 + ::getpid() % 100000;
    Limpa();
    console_.ProviderNames("TQOR");  // the session's connection
  }
  void TearDown() override {
    ConsoleServer::TearDown();
    Limpa();
  }
  void Limpa() {
    const std::vector<db::Value> p{plano_};
    for (const char* t : {"TOL_UPDATE_CONTA", "TCONF_CONTAS_ONLINE_CC", "TCONF_CONTAS_ONLINE"})
      admin_->Execute(std::string("delete from ") + t + " where BDCODPLANOONLINE = ?", p);
  }

  // A configuration row; its key.
  std::int64_t Config(const std::string& classificacao, const Contas& c, std::optional<std::int64_t> vinculo = {},
                      const std::string& descricao = "") {
    auto tr = admin_->StartTransaction();
    auto q = tr.Query("select gen_id(GEN_TCONF_CONTAS_ONLINE, 1) from rdb$database");
    q.Next();
    const std::int64_t chave = q.GetInt64(0);
    q.Close();
    std::vector<db::Value> p{chave, plano_, classificacao, vinculo ? db::Value(*vinculo) : db::Value(),
                             descricao.empty() ? db::Value() : db::Value(descricao)};
    for (auto v : c) p.push_back(NumeroOuNulo(v));
    tr.Execute("insert into TCONF_CONTAS_ONLINE (BDCHAVE, BDCODPLANOONLINE, BDCLASSIFICACAO, BDCHAVEVINC, BDDESCRICAO, "
               "BDCONTADEBPROV, BDCONTACREDPROV, BDCODHISTPROV, BDCODCOMPHISTPROV, BDCONTADEBPGTO, BDCONTACREDPGTO, "
               "BDCODHISTPGTO, BDCODCOMPHISTPGTO, BDDATAINICIO, BDLIMITE) "
               "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '2026-01-31', 1234.56)",
               p);
    tr.Commit();
    return chave;
  }
  // A posted entry; its code.
  std::int64_t Lancamento(const std::string& titulo, const std::string& busca, std::int64_t chaveTitulo,
                          std::int64_t chave, int tipo) {
    const std::int64_t codigo = ++lancamentos_;
    const std::vector<db::Value> p{codigo + plano_ * 1000, plano_, titulo, busca, chaveTitulo, chave, std::int64_t{tipo}};
    admin_->Execute("insert into TOL_UPDATE_CONTA (BDCODIGO, BDCODEMP, BDCODPLANOONLINE, BDCLASSIFTITULO, "
                    "BDCLASSIFBUSCA, BDCHAVETITULO, BDCHAVE, BDTIPOLAN) values (?, 1, ?, ?, ?, ?, ?, ?)",
                    p);
    return codigo + plano_ * 1000;
  }

  std::string Altera(std::int64_t chave, const std::string& campo, std::int64_t novo,
                     const std::vector<std::string>& classificacoes, const std::string& prefixo = "2.1",
                     client::Client* c = nullptr) {
    json::array lista;
    for (const auto& x : classificacoes) lista.emplace_back(x);
    const auto r = (c ? *c : console_).Call(
        "TQORMetodos", "Executa_UpdateContaLine",
        {plano_, chave, campo, novo, 999, 998, 997, 996, prefixo, std::move(lista)});
    return std::string(r.at(0).as_string());
  }
  // The text of a call that must fail.
  std::string Erro(std::int64_t chave, const std::string& campo, const std::vector<std::string>& lista) {
    try {
      Altera(chave, campo, 5, lista);
    } catch (const client::ClientError& e) {
      return e.what();
    }
    return "(no error)";
  }

  // The values of one row, by a query over the plan's rows.
  std::vector<db::Value> Linha(const std::string& sql, std::vector<db::Value> p = {}) {
    p.insert(p.begin(), plano_);
    auto tr = admin_->StartTransaction();
    auto q = tr.Query(sql, p);
    std::vector<db::Value> v;
    if (q.Next())
      for (std::size_t i = 0; i < q.ColumnCount(); ++i) v.push_back(q.GetValue(i));
    return v;
  }
  Contas ContasDe(std::int64_t chave) {
    const auto v = Linha("select BDCONTADEBPROV, BDCONTACREDPROV, BDCODHISTPROV, BDCODCOMPHISTPROV, BDCONTADEBPGTO, "
                         "BDCONTACREDPGTO, BDCODHISTPGTO, BDCODCOMPHISTPGTO from TCONF_CONTAS_ONLINE "
                         "where BDCODPLANOONLINE = ? and BDCHAVE = ?",
                         {chave});
    Contas c{};
    for (std::size_t i = 0; i < 8 && i < v.size(); ++i) c[i] = db::IsNull(v[i]) ? 0 : std::get<std::int64_t>(v[i]);
    return c;
  }
  // [titulo, chave titulo, chave] of an entry.
  std::string Destino(std::int64_t codigo) {
    const auto v = Linha("select BDCLASSIFTITULO, BDCHAVETITULO, BDCHAVE from TOL_UPDATE_CONTA "
                         "where BDCODPLANOONLINE = ? and BDCODIGO = ?",
                         {codigo});
    return db::ToText(v.at(0)) + " " + db::ToText(v.at(1)) + " " + db::ToText(v.at(2));
  }

  std::unique_ptr<db::Connection> admin_;
  std::int64_t plano_ = 0;
  std::int64_t lancamentos_ = 0;
};

TEST_F(ContasOnline, ChangesInclusionsAndRemovalsAgainstPostedEntries) {
  const Contas base{10, 20, 1, 2, 30, 0, 3, 4};
  // C1 has accrual and payment entries posted under its own key; C2 has none.
  const std::int64_t c1 = Config("1.01.0001", base);
  const std::int64_t c2 = Config("1.01.0002", base);
  Lancamento("1.01.0001", "1.01.0001", c1, c1, 0);
  Lancamento("1.01.0001", "1.01.0001", c1, c1, 1);
  struct Caso {
    std::int64_t chave;
    const char* classificacao;
    const char* campo;
    std::int64_t novo;
    std::string esperado;  // "" when written
  };
  const Caso casos[] = {
      {c1, "1.01.0001", "BDCONTADEBPROV", 11, ""},                // change: both accounts set
      {c1, "1.01.0001", "bdcontadebprov", 20, kIguais},           // debit = credit
      {c1, "1.01.0001", "BDCONTACREDPGTO", 30, kIguais},          // the payment's too
      {c1, "1.01.0001", "BDCONTACREDPROV", 0, kNaoExcluir},       // removal with accrual entries
      {c1, "1.01.0001", "BDCONTACREDPROV", -1, kNaoExcluir},      // below 0 is "not set" too
      {c1, "1.01.0001", "BDCONTACREDPGTO", 40, kNaoIncluir},      // inclusion with payment entries
      {c1, "1.01.0001", "BDCODHISTPROV", 0, ""},                  // history codes are never checked
      {c2, "1.01.0002", "BDCONTACREDPROV", 0, ""},                // removal without entries
      {c2, "1.01.0002", "BDCONTACREDPGTO", 40, ""},               // inclusion without entries
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(std::string(caso.campo) + " = " + std::to_string(caso.novo) + " on " + caso.classificacao);
    admin_->Execute("update TCONF_CONTAS_ONLINE set BDCONTADEBPROV = 10, BDCONTACREDPROV = 20, BDCODHISTPROV = 1, "
                    "BDCODCOMPHISTPROV = 2, BDCONTADEBPGTO = 30, BDCONTACREDPGTO = null, BDCODHISTPGTO = 3, "
                    "BDCODCOMPHISTPGTO = 4, BDCOPYTITULO = 1 where BDCODPLANOONLINE = ?",
                    std::vector<db::Value>{plano_});
    EXPECT_EQ(Altera(caso.chave, caso.campo, caso.novo, {caso.classificacao, "1.01", "1"}), caso.esperado);
    Contas esperado = base;
    for (std::size_t i = 0; i < 8; ++i)
      if (caso.esperado.empty() && strcasecmp(kCampos[i], caso.campo) == 0) esperado[i] = caso.novo > 0 ? caso.novo : 0;
    EXPECT_EQ(ContasDe(caso.chave), esperado);
    // A written change leaves the row marked as its own configuration, not a title's copy.
    const auto copia = Linha("select BDCOPYTITULO from TCONF_CONTAS_ONLINE where BDCODPLANOONLINE = ? and BDCHAVE = ?",
                             {caso.chave});
    EXPECT_EQ(db::ToText(copia.at(0)), caso.esperado.empty() ? "0" : "1");
  }
}

TEST_F(ContasOnline, TheNearestTitleIsCopiedWithItsLinkedAndCostCentreRows) {
  const std::int64_t kt = Config("1.01", {100, 200, 5, 6, 300, 400, 7, 8}, {}, "Título");
  const std::int64_t lt = Config("1.01", {110, 210, 15, 16, 310, 410, 17, 18}, kt, "Vinculada");
  for (auto [cc, pct] : {std::pair{1, "60.0000"}, std::pair{2, "40.0000"}})
    admin_->Execute("insert into TCONF_CONTAS_ONLINE_CC (BDCODPLANOONLINE, BDCHAVE, BDCODCCUSTO, BDPERCENTUAL) "
                    "values (?, ?, ?, ?)",
                    std::vector<db::Value>{plano_, lt, std::int64_t{cc}, std::string(pct)});
  const std::int64_t k = Config("1.01.0001", {}, {}, "Sub d'Oeste");
  admin_->Execute("update TCONF_CONTAS_ONLINE set BDDATAINICIO = '2025-12-01', BDLIMITE = 99.5 where BDCHAVE = ?",
                  std::vector<db::Value>{k});
  // Entries of C's branch posted with the title's configuration and with its linked row; one of
  // a sibling branch on the linked row; one of the title itself.
  const std::int64_t e1 = Lancamento("1.01", "1.01.0001.5", kt, kt, 0);
  const std::int64_t e2 = Lancamento("1.01", "1.01.0001.7", kt, lt, 1);
  const std::int64_t e3 = Lancamento("1.01", "1.02.0001", kt, lt, 0);
  const std::int64_t e4 = Lancamento("1.01", "1.01", kt, kt, 0);

  ASSERT_EQ(Altera(k, "BDCONTADEBPGTO", 333, {"1.01.0001", "1.01", "1"}), "");
  EXPECT_EQ(ContasDe(k), (Contas{100, 200, 5, 6, 333, 400, 7, 8}));
  EXPECT_EQ(ContasDe(kt), (Contas{100, 200, 5, 6, 300, 400, 7, 8}));
  const std::string sk = std::to_string(k), skt = std::to_string(kt), slt = std::to_string(lt);
  EXPECT_EQ(Destino(e1), "1.01.0001 " + sk + " " + sk);
  EXPECT_EQ(Destino(e2), "1.01.0001 " + sk + " " + sk);
  EXPECT_EQ(Destino(e3), "1.01 " + skt + " " + slt);
  EXPECT_EQ(Destino(e4), "1.01 " + skt + " " + skt);
  // The linked row's copy: its accounts, C's other values, a key of its own and the cost centres.
  const auto copia = Linha("select BDCHAVE, BDCLASSIFICACAO, BDDESCRICAO, BDDATAINICIO, BDLIMITE, BDCOPYTITULO, "
                           "(select count(*) from TCONF_CONTAS_ONLINE v where v.BDCHAVEVINC = c.BDCHAVEVINC) "
                           "from TCONF_CONTAS_ONLINE c where BDCODPLANOONLINE = ? and BDCHAVEVINC = ?",
                           {k});
  ASSERT_EQ(copia.size(), 7u);
  const std::int64_t kc = std::get<std::int64_t>(copia[0]);
  EXPECT_GT(kc, lt);
  EXPECT_EQ(db::ToText(copia[1]) + "|" + db::ToText(copia[2]) + "|" + db::ToText(copia[3]) + "|" + db::ToText(copia[4]),
            "1.01.0001|Sub d'Oeste|2025-12-01|99.50");
  EXPECT_TRUE(db::IsNull(copia[5]));  // C's 0, written as "not set"
  EXPECT_EQ(db::ToText(copia[6]), "1");
  EXPECT_EQ(ContasDe(kc), (Contas{110, 210, 15, 16, 310, 410, 17, 18}));
  const auto centros = Linha("select list(BDCODCCUSTO || '=' || BDPERCENTUAL, ';') from (select * from "
                             "TCONF_CONTAS_ONLINE_CC where BDCODPLANOONLINE = ? and BDCHAVE = ? order by BDCODCCUSTO)",
                             {kc});
  EXPECT_EQ(db::ToText(centros.at(0)), "1=60.0000;2=40.0000");
  EXPECT_EQ(db::ToText(Linha("select count(*) from TCONF_CONTAS_ONLINE_CC where BDCODPLANOONLINE = ? and BDCHAVE = ?",
                             {lt}).at(0)),
            "2");

  // C is now the title of its branch: an entry found under C with a higher title finds C first,
  // and C's configuration is not copied onto itself again.
  admin_->Execute("update TOL_UPDATE_CONTA set BDCLASSIFBUSCA = BDCLASSIFTITULO where BDCLASSIFTITULO = '1.01.0001'");
  const std::int64_t e5 = Lancamento("1", "1.01.0001.9", 0, 0, 0);
  ASSERT_EQ(Altera(k, "BDCODHISTPROV", 9, {"1.01.0001", "1.01", "1"}), "");
  EXPECT_EQ(ContasDe(k), (Contas{100, 200, 9, 6, 333, 400, 7, 8}));
  EXPECT_EQ(db::ToText(Linha("select count(*) from TCONF_CONTAS_ONLINE where BDCODPLANOONLINE = ? and BDCHAVEVINC = ?",
                             {k}).at(0)),
            "1");
  EXPECT_EQ(Destino(e5), "1 0 0");
}

TEST_F(ContasOnline, TitleChecksAndMissingClassifications) {
  const std::int64_t kt = Config("3.01", {100, 200, 0, 0, 0, 0, 0, 0});
  const std::int64_t e = Lancamento("3.01", "3.01.0001.1", kt, kt, 0);
  const std::int64_t k = Config("3.01.0001", {});
  // Fine for C, but the title's accrual would debit and credit the same account.
  EXPECT_EQ(Altera(k, "BDCONTADEBPROV", 200, {"3.01.0001", "3.01"}), kIncompativelTitulo);
  EXPECT_EQ(ContasDe(k), Contas{});
  EXPECT_EQ(Destino(e), "3.01 " + std::to_string(kt) + " " + std::to_string(kt));
  // No classification of the list is a title of the branch's entries: the edit alone.
  EXPECT_EQ(Altera(k, "BDCONTADEBPROV", 150, {"3.01.0001", "9"}), "");
  EXPECT_EQ(ContasDe(k), (Contas{150, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Destino(e), "3.01 " + std::to_string(kt) + " " + std::to_string(kt));
  // A classification without a configuration row changes nothing and says so.
  const std::string p = std::to_string(plano_);
  EXPECT_EQ(Altera(k, "BDCONTADEBPROV", 1, {"3.99"}), "Não existe configuração da classificação 3.99 no plano " + p + "!");
  EXPECT_EQ(Altera(k, "BDCONTADEBPROV", 1, {}), "Não existe configuração da classificação  no plano " + p + "!");
  EXPECT_EQ(ContasDe(k), (Contas{150, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ContasOnline, TheAccrualAccountCarriesTheMatchingPaymentAccount) {
  const std::int64_t especial = Config("2.1.000000002", {});
  const std::int64_t comum = Config("2.1.000000007", {});
  const std::int64_t fora = Config("2.2.000000002", {});
  struct Caso {
    std::int64_t chave;
    const char* classificacao;
    const char* campo;
    std::int64_t valor;
    const char* prefixo;
    Contas depois;
  };
  const Caso casos[] = {
      {especial, "2.1.000000002", "BDCONTACREDPROV", 51, "2.1", {0, 51, 0, 0, 51, 0, 0, 0}},
      {especial, "2.1.000000002", "BDCONTADEBPROV", 52, "2.1", {52, 51, 0, 0, 51, 0, 0, 0}},
      {especial, "2.1.000000002", "BDCONTACREDPROV", 0, "2.1", {52, 0, 0, 0, 0, 0, 0, 0}},
      {comum, "2.1.000000007", "BDCONTADEBPROV", 61, "2.1", {61, 0, 0, 0, 0, 61, 0, 0}},
      {comum, "2.1.000000007", "BDCONTACREDPROV", 62, "2.1", {61, 62, 0, 0, 0, 61, 0, 0}},
      {fora, "2.2.000000002", "BDCONTACREDPROV", 71, "2.1", {0, 71, 0, 0, 0, 0, 0, 0}},
      {fora, "2.2.000000002", "BDCONTADEBPROV", 72, "", {72, 71, 0, 0, 0, 0, 0, 0}},  // no prefix: no rule
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.campo) + " = " + std::to_string(c.valor) + " on " + c.classificacao);
    EXPECT_EQ(Altera(c.chave, c.campo, c.valor, {c.classificacao, "2.1"}, c.prefixo), "");
    EXPECT_EQ(ContasDe(c.chave), c.depois);
  }
}

TEST_F(ContasOnline, OnlyAnIntegerColumnOfTheRowIsTakenAndTheRowIsFreedOnEveryPath) {
  const std::int64_t k = Config("5.01", {10, 20, 0, 0, 0, 0, 0, 0});
  const std::vector<std::string> lista{"5.01"};
  for (const std::string campo : {"BDNAOEXISTE", "BDCONTADEBPROV = 1, BDCHAVEVINC", "BDCONTADEBPROV\" = 1 --",
                                  "BDCONTADEBPROV = BDCONTADEBPROV", "1"})
    EXPECT_EQ(Erro(k, campo, lista), "Campo desconhecido em tconf_contas_online: " + campo);
  EXPECT_EQ(Erro(k, "BDDESCRICAO", lista), "O campo BDDESCRICAO de tconf_contas_online não é numérico");
  EXPECT_EQ(ContasDe(k), (Contas{10, 20, 0, 0, 0, 0, 0, 0}));
  // A session without its connection is told so.
  client::Client outro;
  outro.Connect("127.0.0.1", Tcp());
  outro.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
  try {
    Altera(k, "BDCONTADEBPROV", 11, lista, "2.1", &outro);
    ADD_FAILURE() << "no error";
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Erro interno em function TQORMetodos.Executa_UpdateContaLine. Connection=nil");
  }
  outro.Close();
  // A failing write comes back prefixed, and none of the failures kept the row.
  const std::string erro = Altera(k, "BDCOPYTITULO", 100000, lista);  // a smallint
  EXPECT_EQ(erro.rfind("Não foi possível gravar as alterações!\rErro : ", 0), 0u) << erro;
  EXPECT_NE(erro.find("BDCOPYTITULO"), std::string::npos) << erro;
  EXPECT_EQ(Altera(k, "BDCONTADEBPROV", 11, lista), "");
  EXPECT_EQ(ContasDe(k), (Contas{11, 20, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ContasOnline, ASecondTerminalOnTheSameRowIsToldWhileTheFirstRuns) {
  const std::int64_t k = Config("6.01", {10, 20, 0, 0, 0, 0, 0, 0});
  const std::int64_t outraLinha = Config("6.02", {10, 20, 0, 0, 0, 0, 0, 0});
  client::Client outro;
  outro.Connect("127.0.0.1", Tcp());
  outro.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
  outro.ProviderNames("TQOR");
  std::future<std::string> primeiro;  // destroyed last: it waits for the call, which waits for `trava`
  auto dono = OpenFixtureDatabase();
  auto trava = dono->StartTransaction();
  trava.Execute("update TCONF_CONTAS_ONLINE set BDDESCRICAO = 'travada' where BDCHAVE = ?", std::vector<db::Value>{k});
  primeiro = std::async(std::launch::async, [&] { return Altera(k, "BDCONTADEBPROV", 11, {"6.01"}, "2.1", &outro); });
  // The first call holds the row once its edit waits for the row `trava` holds.
  const std::string espera = "= 11 ,BDCOPYTITULO = 0  where bdcodplanoonline = " + std::to_string(plano_);
  bool esperando = false;
  for (int i = 0; i < 400 && !esperando; ++i) {
    auto tr = admin_->StartTransaction();
    auto q = tr.Query("select count(*) from MON$STATEMENTS where MON$STATE = 1 and MON$SQL_TEXT containing ?",
                      std::vector<db::Value>{espera});
    q.Next();
    esperando = q.GetInt64(0) > 0;
    if (!esperando) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(esperando) << "the first call never reached its edit";
  EXPECT_EQ(Altera(k, "BDCONTADEBPROV", 12, {"6.01"}), kEmAlteracao);
  EXPECT_EQ(Altera(outraLinha, "BDCONTADEBPROV", 12, {"6.02"}), "");  // another row is free
  trava.Rollback();
  ASSERT_EQ(primeiro.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(primeiro.get(), "");
  EXPECT_EQ(Altera(k, "BDCONTADEBPROV", 13, {"6.01"}), "");
  EXPECT_EQ(ContasDe(k), (Contas{13, 20, 0, 0, 0, 0, 0, 0}));
  outro.Close();
}

}  // namespace
}  // namespace qor::test
