#include "methods/ContasOnline.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "host/Globais.h"
#include "host/Rotinas.h"
#include "methods/Scripts.h"
#include "methods/TQOR_Util.h"
#include "methods/uServidorMetodos.h"
#include "platform/db/Connection.h"
#include "platform/rpc/Values.h"

namespace qor::methods {
namespace {

constexpr const char* kIguais = "Contas débito e crédito não podem ser iguais!";
constexpr const char* kIncompativelTitulo = "Nova configuração incompatível com lançamentos da conta título!";
constexpr const char* kNaoExcluir = "Existem lançamentos para esta conta, \rnão é possível excluir esta configuração!";
constexpr const char* kNaoIncluir = "Existem lançamentos para esta conta, \rnão é possível incluir esta configuração!";
constexpr const char* kEmAlteracao = "Este registro está sento alterado por outro terminal!";

// The eight fields a title's configuration is made of, in the order it is copied.
constexpr std::array<std::string_view, 8> kCamposConta = {
    "BDCONTADEBPROV", "BDCONTACREDPROV", "BDCODHISTPROV", "BDCODCOMPHISTPROV",
    "BDCONTADEBPGTO", "BDCONTACREDPGTO", "BDCODHISTPGTO", "BDCODCOMPHISTPGTO"};

std::set<std::string> g_emAlteracao;  // "plan.key" of the rows being changed; under MutexServidor

// A row's place in the list of rows being changed, for the length of one call.
class Reserva {
 public:
  explicit Reserva(std::string chave) : chave_(std::move(chave)) {
    std::lock_guard lock(host::MutexServidor);
    obtida_ = g_emAlteracao.insert(chave_).second;
  }
  ~Reserva() {
    if (!obtida_) return;
    std::lock_guard lock(host::MutexServidor);
    g_emAlteracao.erase(chave_);
  }
  Reserva(const Reserva&) = delete;
  Reserva& operator=(const Reserva&) = delete;
  bool Obtida() const { return obtida_; }

 private:
  std::string chave_;
  bool obtida_ = false;
};

bool Contem(std::string_view texto, std::string_view parte) { return texto.find(parte) != std::string_view::npos; }

bool Inteira(const db::ColumnInfo& c) {
  return c.type == db::ColumnType::SmallInt || c.type == db::ColumnType::Integer || c.type == db::ColumnType::BigInt;
}

std::int64_t Inteiro(const db::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return 0;  // null
}

// A number above 0 in decimal, anything else as null: how the configuration stores "not set".
std::string NumeroOuNulo(std::int64_t n) { return n > 0 ? std::to_string(n) : "null"; }

std::string Aspas(std::string_view texto) { return db::ToSqlLiteral(db::Value(std::string(texto))); }

// One row as read, with its columns.
struct Linha {
  std::vector<db::ColumnInfo> colunas;
  std::vector<db::Value> valores;

  std::optional<std::size_t> Indice(std::string_view nome) const {
    for (std::size_t i = 0; i < colunas.size(); ++i)
      if (host::Maiusculas(colunas[i].name) == host::Maiusculas(std::string(nome))) return i;
    return std::nullopt;
  }
  std::int64_t Inteiro(std::string_view nome) const {
    const auto i = Indice(nome);
    return i ? methods::Inteiro(valores[*i]) : 0;
  }
  // The value as the copy of a configuration row writes it: integers as number-or-null, the rest
  // as fixed-format literals.
  std::string Literal(std::size_t i) const {
    return Inteira(colunas[i]) ? NumeroOuNulo(methods::Inteiro(valores[i])) : db::ToSqlLiteral(valores[i]);
  }
};

std::optional<Linha> PrimeiraLinha(db::Transaction& tr, std::string_view sql, std::span<const db::Value> params) {
  auto q = tr.Query(sql, params);
  if (!q.Next()) return std::nullopt;
  Linha l{q.Columns(), {}};
  for (std::size_t i = 0; i < q.ColumnCount(); ++i) l.valores.push_back(q.GetValue(i));
  return l;
}

std::vector<Linha> Linhas(db::Transaction& tr, std::string_view sql, std::span<const db::Value> params) {
  std::vector<Linha> linhas;
  auto q = tr.Query(sql, params);
  while (q.Next()) {
    Linha l{q.Columns(), {}};
    for (std::size_t i = 0; i < q.ColumnCount(); ++i) l.valores.push_back(q.GetValue(i));
    linhas.push_back(std::move(l));
  }
  return linhas;
}

// What is being changed, settled before the checks.
struct Edicao {
  std::int64_t plano = 0;
  std::int64_t chave = 0;
  std::string classificacao;  // C: the first classification of the list
  std::string campo;          // the column's own name, as the row's metadata gives it
  std::int64_t novo = 0;
  int tipoLancamento = 0;     // 0 accrual, 1 payment
  std::string sufixo;         // "PROV" or "PGTO"
};

// 3 for a history field (never validated), 1 change, 2 removal, 0 inclusion.
int TipoAlteracao(const Edicao& e, std::int64_t antigo) {
  if (Contem(e.campo, "BDCODHIST")) return 3;
  if (antigo >= 1 && e.novo >= 1) return 1;
  if (e.novo < 1) return 2;
  return 0;
}

// The patterns of the classifications under C's branch: C itself, and for an "A" classification
// the forms its entries may have been found under.
std::vector<std::string> PadroesDoRamo(const std::string& c) {
  std::vector<std::string> padroes{c + "%"};
  if (Contem(c, "A")) {
    padroes.push_back(host::SubstituiTudo(c, "A", "T") + "%");
    padroes.push_back(host::SubstituiTudo(c, "A", "T%.A") + "%");
  }
  return padroes;
}

// "" when the change fits the entries posted with the row's configuration, else the message.
// Debit and credit of 0 or less are both "not set", as the configuration stores them.
std::string Verifica(db::Transaction& tr, const Edicao& e, int tipo, bool titulo, const Linha& linha,
                     std::int64_t chaveTitulo) {
  if (tipo == 3) return "";
  const auto conta = [&](std::string_view prefixo) {
    const std::int64_t v = Contem(e.campo, prefixo) ? e.novo : linha.Inteiro(std::string(prefixo) + e.sufixo);
    return std::max<std::int64_t>(v, 0);
  };
  const std::int64_t debito = conta("BDCONTADEB");
  const std::int64_t credito = conta("BDCONTACRED");
  bool compativel = true;
  if (debito == credito && credito != 0) {
    if (!titulo) return kIguais;
    compativel = false;
  } else if (debito == 0 || credito == 0 || tipo == 0) {
    const std::vector<db::Value> params{chaveTitulo, std::int64_t{e.tipoLancamento}, e.plano};
    auto q = tr.Query("select first 1 bdcodemp from tol_update_conta up where up.bdchavetitulo = ? "
                      "and up.bdtipolan = ? and up.bdcodplanoonline = ?",
                      params);
    compativel = tipo == 1 || !q.Next();
  }
  if (compativel) return "";
  if (titulo) return kIncompativelTitulo;
  return tipo == 2 ? kNaoExcluir : kNaoIncluir;
}

// The title whose configuration C's branch was posted with, when entries of the branch were found
// under another classification: the first classification of the list that is a title of entries.
// C being that title itself leaves nothing to copy.
std::optional<std::string> TituloDoRamo(db::Transaction& tr, const Edicao& e, const std::vector<std::string>& lista) {
  const std::vector<std::string> padroes = PadroesDoRamo(e.classificacao);
  std::string sql =
      "select first 1 up.bdclassiftitulo, up.bdclassifbusca from tol_update_conta up "
      "where up.bdclassiftitulo <> up.bdclassifbusca and up.bdcodplanoonline = ? and (up.bdclassifbusca like ?";
  std::vector<db::Value> params{e.plano};
  for (std::size_t i = 0; i < padroes.size(); ++i) {
    if (i) sql += " or up.bdclassifbusca like ?";
    params.emplace_back(padroes[i]);
  }
  sql += ")";
  const auto lancamento = PrimeiraLinha(tr, sql, params);
  if (!lancamento || db::ToText(lancamento->valores[0]) == e.classificacao) return std::nullopt;
  for (const auto& x : lista) {
    const std::vector<db::Value> p{e.plano, x};
    if (PrimeiraLinha(tr,
                      "select first 1 up.bdclassiftitulo, up.bdclassifbusca from tol_update_conta up "
                      "where up.bdcodplanoonline = ? and up.bdclassiftitulo = ?",
                      p))
      return x == e.classificacao ? std::nullopt : std::optional(x);
  }
  return std::nullopt;
}

std::string OuRamos(const std::string& coluna, const std::string& c) {
  std::string sql;
  for (const auto& padrao : PadroesDoRamo(c)) sql += (sql.empty() ? "" : " or ") + coluna + " like " + Aspas(padrao);
  return sql;
}

// The statements that copy title row `titulo` onto C's main row and move the branch's entries
// from the title to C.
void CopiaTitulo(const Edicao& e, const Linha& titulo, const std::string& classifTitulo,
                 std::vector<std::string>& comandos) {
  std::string sets;
  for (auto campo : kCamposConta) {
    std::string nome(campo);
    std::transform(nome.begin(), nome.end(), nome.begin(), [](unsigned char c) { return std::tolower(c); });
    sets += fmt::format(" {} = {},", nome, NumeroOuNulo(titulo.Inteiro(campo)));
  }
  comandos.push_back(fmt::format(" update tconf_contas_online set {} BDCOPYTITULO = 1  where bdcodplanoonline = {} "
                                 "and bdclassificacao = {} and bdchavevinc is null; ",
                                 sets, e.plano, Aspas(e.classificacao)));
  comandos.push_back(fmt::format(" update tol_update_conta set bdclassiftitulo = {}, BDCHAVETITULO = {}, bdchave = {} "
                                 "where bdclassiftitulo = {} and bdcodplanoonline = {} and ({});",
                                 Aspas(e.classificacao), e.chave, e.chave, Aspas(classifTitulo), e.plano,
                                 OuRamos("bdclassifbusca", e.classificacao)));
}

// Accrual and payment stay consistent for the classifications under prClassiNatPrazo: the code
// after the prefix tells which payment account follows the edited accrual account.
void ConsistenciaProvisaoPagamento(const Edicao& e, const std::string& prefixo, std::vector<std::string>& comandos) {
  if (prefixo.empty() || !e.classificacao.starts_with(prefixo)) return;
  const std::string codigo = e.classificacao.size() > prefixo.size() + 1 ? e.classificacao.substr(prefixo.size() + 1, 9) : "";
  const bool especial = codigo == "000000001" || codigo == "000000002" || codigo == "000000003";
  const char* segue = nullptr;
  if (especial && e.campo == "BDCONTACREDPROV") segue = "BDCONTADEBPGTO";
  if (!especial && e.campo == "BDCONTADEBPROV") segue = "BDCONTACREDPGTO";
  if (!segue) return;
  comandos.push_back(fmt::format(" update TCONF_CONTAS_ONLINE set {} = {} ,BDCOPYTITULO = 0  where BDCODPLANOONLINE = {} "
                                 "and BDCHAVE = {};",
                                 segue, NumeroOuNulo(e.novo), e.plano, e.chave));
}

// The title's linked rows, their entries and cost-centre rows, copied under C's main row. A copy
// takes the title row's accounts and C's main row's other values; its key comes from the
// database, and R below finds it as the plan's newest key.
void CopiaVinculadas(db::Transaction& tr, const Edicao& e, const Linha& principal, std::int64_t chaveTitulo,
                     std::vector<std::string>& comandos) {
  const std::string novaChave = fmt::format(
      "(select first 1 cc.bdchave from tconf_contas_online cc where cc.bdcodplanoonline = {} order by cc.bdchave desc)",
      e.plano);
  const std::vector<db::Value> p{e.plano, chaveTitulo};
  for (const Linha& l : Linhas(tr,
                               "select * from tconf_contas_online cc where cc.bdcodplanoonline = ? and cc.bdchavevinc = ? "
                               "order by cc.bdchave",
                               p)) {
    std::string colunas, valores;
    for (std::size_t i = 0; i < l.colunas.size(); ++i) {
      const std::string nome = host::Maiusculas(l.colunas[i].name);
      std::string valor;
      if (nome == "BDCHAVEVINC")
        valor = std::to_string(e.chave);
      else if (nome == "BDCHAVE")
        valor = "null";
      else if (nome == "BDCLASSIFICACAO")
        valor = Aspas(e.classificacao);
      else if (std::find(kCamposConta.begin(), kCamposConta.end(), nome) != kCamposConta.end())
        valor = l.Literal(i);
      else if (const auto j = principal.Indice(nome))
        valor = principal.Literal(*j);
      else
        valor = "null";
      colunas += (i ? "," : "") + db::QuoteIdentifier(l.colunas[i].name);
      valores += (i ? "," : "") + valor;
    }
    comandos.push_back("insert into tconf_contas_online (" + colunas + ") values (" + valores + ");");
    // Only the entries of C's branch follow the copy: those of the title's other branches stay
    // with the title's linked row.
    const std::int64_t chaveVinculada = l.Inteiro("BDCHAVE");
    comandos.push_back(fmt::format(" update tol_update_conta set bdclassiftitulo = {}, BDCHAVETITULO = {}, bdchave = {} "
                                   "where bdchave = {} and bdcodplanoonline = {} and ({});",
                                   Aspas(e.classificacao), novaChave, novaChave, chaveVinculada, e.plano,
                                   OuRamos("bdclassifbusca", e.classificacao)));
    const std::vector<db::Value> pc{e.plano, chaveVinculada};
    for (const Linha& d : Linhas(tr,
                                 "select * from tconf_contas_online_cc cc where cc.bdcodplanoonline = ? and cc.bdchave = ?",
                                 pc)) {
      std::string colunasCC, valoresCC;
      for (std::size_t i = 0; i < d.colunas.size(); ++i) {
        colunasCC += (i ? "," : "") + db::QuoteIdentifier(d.colunas[i].name);
        valoresCC += (i ? "," : "") +
                     (host::Maiusculas(d.colunas[i].name) == "BDCHAVE" ? novaChave : db::ToSqlLiteral(d.valores[i]));
      }
      comandos.push_back("insert into TCONF_CONTAS_ONLINE_CC (" + colunasCC + ") values (" + valoresCC + ");");
    }
  }
}

}  // namespace

std::string Executa_UpdateContaLine(TQORMetodos& self, const AlteracaoContaOnline& a) {
  db::Connection* conexao = ConexaoDaSessaoAtual();
  if (!conexao) throw rpc::CallError("Erro interno em function TQORMetodos.Executa_UpdateContaLine. Connection=nil");
  const Reserva reserva(fmt::format("{}.{}", a.prPlano, a.prChave));
  if (!reserva.Obtida()) return kEmAlteracao;

  Edicao e;
  e.plano = a.prPlano;
  e.chave = a.prChave;
  e.classificacao = a.prListaClassficacoes.empty() ? std::string() : a.prListaClassficacoes.front();
  e.novo = a.prValorNovo;

  std::vector<std::string> comandos;
  {
    std::unique_ptr<db::Transaction> propria;  // reads only: rolled back at the end of this block
    db::Transaction& tr = self.TransacaoDoScript(*conexao, propria);
    const std::vector<db::Value> pc{e.plano, e.classificacao};
    const auto principal = PrimeiraLinha(
        tr,
        "select cc.* from tconf_contas_online cc where cc.bdcodplanoonline = ? and cc.bdclassificacao = ? "
        "and cc.bdchavevinc is null",
        pc);
    // The column is the client's text: only a column of this very row is taken, by its own name.
    if (!principal) return fmt::format("Não existe configuração da classificação {} no plano {}!", e.classificacao, e.plano);
    const auto indice = principal->Indice(a.prCampo);
    if (!indice) throw rpc::CallError(fmt::format("Campo desconhecido em tconf_contas_online: {}", a.prCampo));
    if (!Inteira(principal->colunas[*indice]))
      throw rpc::CallError(fmt::format("O campo {} de tconf_contas_online não é numérico", a.prCampo));
    e.campo = host::Maiusculas(principal->colunas[*indice].name);
    e.tipoLancamento = Contem(e.campo, "PROV") ? 0 : 1;
    e.sufixo = e.tipoLancamento == 0 ? "PROV" : "PGTO";

    const int tipo = TipoAlteracao(e, principal->Inteiro(e.campo));
    if (std::string m = Verifica(tr, e, tipo, false, *principal, principal->Inteiro("BDCHAVE")); !m.empty()) return m;

    std::optional<std::int64_t> chaveTitulo;
    if (const auto x = TituloDoRamo(tr, e, a.prListaClassficacoes)) {
      const std::vector<db::Value> pt{e.plano, *x};
      // A title without a configuration row of its own has nothing to copy.
      if (const auto titulo = PrimeiraLinha(tr,
                                            "select cc.* from tconf_contas_online cc where cc.bdcodplanoonline = ? "
                                            "and cc.bdclassificacao = ? and cc.bdchavevinc is null",
                                            pt)) {
        chaveTitulo = titulo->Inteiro("BDCHAVE");
        const int tipoTitulo = TipoAlteracao(e, titulo->Inteiro(e.campo));
        if (std::string m = Verifica(tr, e, tipoTitulo, true, *titulo, *chaveTitulo); !m.empty()) return m;
        CopiaTitulo(e, *titulo, *x, comandos);
      }
    }
    comandos.push_back(fmt::format(" update tconf_contas_online set {} = {} ,BDCOPYTITULO = 0  where bdcodplanoonline = {} "
                                   "and bdclassificacao = {} and bdchavevinc is null; ",
                                   db::QuoteIdentifier(principal->colunas[*indice].name), NumeroOuNulo(e.novo), e.plano,
                                   Aspas(e.classificacao)));
    ConsistenciaProvisaoPagamento(e, a.prClassiNatPrazo, comandos);
    if (chaveTitulo) CopiaVinculadas(tr, e, *principal, *chaveTitulo, comandos);
    comandos.push_back(fmt::format(" update tconf_contas_online set bdcopytitulo = 0  where bdcodplanoonline = {} "
                                   "and bdclassificacao = {} and bdcopytitulo = 1; ",
                                   e.plano, Aspas(e.classificacao)));
  }
  const std::string erro = Executa_Script(self, std::move(comandos));
  return erro.empty() ? "" : "Não foi possível gravar as alterações!\rErro : " + erro;
}

}  // namespace qor::methods
