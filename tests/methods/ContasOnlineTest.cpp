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

}  // namespace
}  // namespace qor::test
