/*
 * Deletes the rows a client condition selects from one table in one transaction, and clears the
 * rows of tables that reference it through cascading foreign keys when the plain delete fails.
 * ApagaNivel runs one level's delete. On failure ResolveFilhos tries the level's children, first
 * with the level's condition and then through an exists join that Juncoes builds from the
 * catalogue, going back into ApagaNivel one level deeper. The depth counter n_ names each level's
 * alias (x1, x2, ...). Executa_Delete commits only when no level reports a blocking table.
 */
#include "methods/ExclusaoCascata.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "host/Rotinas.h"
#include "host/uClassesServidorQOR.h"
#include "methods/uServidorMetodos.h"
#include "platform/db/Connection.h"

namespace qor::methods {
namespace {

using host::Apara;
using host::Maiusculas;

// A cycle of cascading keys between tables would otherwise recurse without end.
constexpr int kProfundidadeMaxima = 32;

// Tables whose foreign keys to the given table cascade on delete; a table with two such keys is
// listed twice, and Filhos keeps it once.
constexpr const char* kFilhosEmCascata =
    " select x.RDB$RELATION_NAME BDNAME from RDB$RELATION_CONSTRAINTS x join RDB$REF_CONSTRAINTS y on "
    "(x.RDB$CONSTRAINT_NAME = y.RDB$CONSTRAINT_NAME)  join RDB$RELATION_CONSTRAINTS z on (Z.RDB$CONSTRAINT_NAME = "
    "y.RDB$CONST_NAME_UQ)  WHERE x.RDB$CONSTRAINT_TYPE = 'FOREIGN KEY' and y.RDB$DELETE_RULE = 'CASCADE'       and "
    "Z.RDB$RELATION_NAME = ?";

// The primary key's columns are found through its constraint's index, whatever the constraint's
// name: an unnamed one has a generated index name that differs from the constraint's.
constexpr const char* kParesDeChaves =
    " SELECT f.Rdb$field_name BDNAME_FK, f.Rdb$field_position, k.Rdb$field_name BDNAME_PK, k.Rdb$field_position, "
    "x.rdb$RELATION_NAME BDTABLE FROM rdb$relation_constraints x  JOIN rdb$ref_constraints z ON x.rdb$constraint_name "
    "= z.rdb$constraint_name  JOIN rdb$index_segments f ON f.rdb$index_name = x.rdb$index_name  join (SELECT f.*, "
    "x.rdb$constraint_name BDCONSTRAINT FROM rdb$relation_constraints x        JOIN rdb$index_segments f ON "
    "f.rdb$index_name = x.rdb$index_name        WHERE x.rdb$constraint_type = 'PRIMARY KEY' and x.rdb$RELATION_NAME "
    "= ?) k on        (f.Rdb$field_position = k.Rdb$field_position and z.rdb$const_name_uq = k.BDCONSTRAINT)  WHERE "
    "x.rdb$constraint_type = 'FOREIGN KEY' and x.rdb$RELATION_NAME = ?      ORDER BY x.rdb$RELATION_NAME, "
    "f.Rdb$field_position ";

// Wraps a name as a delimited identifier, doubling any quote inside, so the name is matched
// exactly as stored: a"b becomes "a""b".
std::string Citado(const std::string& nome) {
  std::string out = "\"";
  for (char c : nome) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The client's table name: a plain identifier, read as Firebird reads it unquoted.
std::string TabelaDoCliente(const std::string& nome) {
  const std::string t = Apara(nome);
  const bool ok = !t.empty() && std::isalpha(static_cast<unsigned char>(t[0])) &&
                  std::all_of(t.begin(), t.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
                  });
  if (!ok) throw std::runtime_error("Nome de tabela inválido: " + nome);
  // Upper case because Citado quotes the name, and a quoted name is matched case for case against
  // the catalogue, which stores unquoted names in upper case.
  return Maiusculas(t);
}

// The table a foreign-key violation names: after the first `on table "`, up to the next quote.
std::string TabelaDaViolacao(const std::string& mensagem) {
  const std::string marca = "on table \"";
  const auto i = mensagem.find(marca);
  if (i == std::string::npos) return "";
  const auto inicio = i + marca.size();
  const auto fim = mensagem.find('"', inicio);
  return mensagem.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio);
}

class Exclusao {
 public:
  Exclusao(db::Transaction& tr, std::vector<std::string>& apagadas) : tr_(tr), apagadas_(apagadas) {}

  std::vector<std::string> ApagaNivel(const std::string& tabela, const std::string& condicao) {
    Nivel nivel{Apara(tabela), condicao, {}, {}, {}};
    ++n_;
    // Lowers n_ on every way out of this call, exceptions included, so the next sibling level gets
    // the same alias depth.
    struct Sai {
      int& n;
      ~Sai() { --n; }
    } sai{n_};
    // Past the depth limit nothing is tried: the table itself is the blocker, so the parent's
    // exists pass does not count this child as resolved.
    if (n_ > kProfundidadeMaxima) return {nivel.T};
    try {
      nivel.filhos = Filhos(nivel.T);
      ExecutaApagar(nivel.T, Delete(nivel.T, nivel.W));
    } catch (const std::exception&) {
      // -1 differs from any child count, so ResolveFilhos starts with a direct pass over the
      // children.
      const int anterior = std::exchange(nivel.tamanhoAnterior, -1);
      ResolveFilhos(nivel);
      nivel.tamanhoAnterior = anterior;
      // With the children cleared, the level's own delete is retried. If it still fails, the
      // blocker is the table a foreign-key message names, or else this table.
      if (nivel.feito) {
        try {
          ExecutaApagar(nivel.T, Delete(nivel.T, nivel.W));
        } catch (const std::exception& e) {
          const std::string mensagem = e.what();
          const std::string bloqueia = mensagem.find("violation of FOREIGN KEY constraint") != std::string::npos
                                           ? TabelaDaViolacao(mensagem)
                                           : nivel.T;
          nivel.bloqueios.push_back(bloqueia);
        }
      } else {
        // Children are still listed, so they are reported as the blockers and this level's rows
        // stay.
        nivel.bloqueios.insert(nivel.bloqueios.end(), nivel.filhos.begin(), nivel.filhos.end());
      }
    }
    return nivel.bloqueios;
  }

 private:
  struct Nivel {
    std::string T, W;
    std::vector<std::string> filhos, falhos, bloqueios;
    int tamanhoAnterior = -1;
    bool feito = false;
  };

  std::string Delete(const std::string& tabela, const std::string& condicao) const {
    return " delete from " + Citado(tabela) + " x" + std::to_string(n_) + " where " + condicao;
  }

  // Passes are told apart by whether the child count changed since the last pass. A direct pass
  // deletes from each child with the level's own condition and keeps the failures. An exists pass
  // deletes the child rows joined to this level's rows. Example with children A, B, C: A and B
  // fail, leaving 2 of 3, so another direct pass runs; if both fail again, 2 equals 2 and the
  // exists pass follows.
  void ResolveFilhos(Nivel& nivel) {
    const int tamanho = static_cast<int>(nivel.filhos.size());
    if (tamanho != nivel.tamanhoAnterior) {
      nivel.tamanhoAnterior = tamanho;
      for (const auto& filho : nivel.filhos) {
        try {
          ExecutaApagar(filho, Delete(filho, nivel.W));
        } catch (const std::exception&) {
          nivel.falhos.push_back(filho);
        }
      }
      if (nivel.falhos.empty()) {
        nivel.feito = true;
      } else {
        nivel.filhos = std::exchange(nivel.falhos, {});
        ResolveFilhos(nivel);  // fewer children: progress, another pass; as many: the exists pass
      }
      return;
    }
    nivel.tamanhoAnterior = tamanho;
    nivel.feito = false;
    std::vector<std::string> resolvidos;
    for (const auto& filho : nivel.filhos) {
      if (Apara(filho) == nivel.T) continue;  // a self-reference
      const std::string condicao = "exists( select * from " + Citado(nivel.T) + " x" + std::to_string(n_) +
                                   " where " + nivel.W + " and " + Juncoes(filho, nivel.T) + ")";
      // The child's delete runs one level deeper, so its alias is x(N+1) and the join reaches back
      // to this level's xN. A child counts as resolved only when it reports no blocker.
      if (ApagaNivel(filho, condicao).empty()) resolvidos.push_back(filho);
    }
    std::erase_if(nivel.filhos, [&](const std::string& f) {
      return std::find(resolvidos.begin(), resolvidos.end(), f) != resolvidos.end();
    });
    // If no child resolved, neither branch runs and feito stays false, so ApagaNivel reports the
    // children still listed.
    if (!nivel.filhos.empty() && static_cast<int>(nivel.filhos.size()) != tamanho) {
      // Some resolved, not all: the level's own delete, retried, decides.
      nivel.filhos = nivel.falhos;
      const int anterior = std::exchange(nivel.tamanhoAnterior, -1);
      ResolveFilhos(nivel);
      nivel.tamanhoAnterior = anterior;
    } else if (nivel.filhos.empty()) {
      nivel.feito = true;
    }
  }

  // A table is deleted from at most once per request: any later delete on it, under any condition,
  // is skipped. The name is recorded only after the statement succeeds.
  void ExecutaApagar(const std::string& tabela, const std::string& comando) {
    const std::string t = Apara(tabela);
    if (std::find(apagadas_.begin(), apagadas_.end(), t) != apagadas_.end()) return;
    tr_.Execute(comando + ";");
    apagadas_.push_back(t);
  }

  std::vector<std::string> Filhos(const std::string& tabela) {
    const std::vector<db::Value> p = {tabela};
    auto q = tr_.Query(kFilhosEmCascata, p);
    std::vector<std::string> filhos;
    while (q.Next()) {
      std::string nome = Apara(q.GetString(0));
      if (std::find(filhos.begin(), filhos.end(), nome) == filhos.end()) filhos.push_back(std::move(nome));
    }
    return filhos;
  }

  // "x(N+1).FK = xN.PK" for each key column of the child's foreign keys to the parent.
  std::string Juncoes(const std::string& filho, const std::string& pai) {
    // The parent comes first because the query's first parameter is the primary key's table and
    // its second the foreign key's table.
    const std::vector<db::Value> p = {Maiusculas(pai), Maiusculas(Apara(filho))};
    auto q = tr_.Query(kParesDeChaves, p);
    std::string juncoes;
    while (q.Next()) {
      if (Apara(q.GetString(4)) != Apara(filho)) continue;
      if (!juncoes.empty()) juncoes += " and ";
      juncoes += "x" + std::to_string(n_ + 1) + "." + Citado(Apara(q.GetString(0))) + " = x" + std::to_string(n_) +
                 "." + Citado(Apara(q.GetString(2)));
    }
    return juncoes.empty() ? juncoes : " " + juncoes + " ";
  }

  db::Transaction& tr_;
  std::vector<std::string>& apagadas_;
  int n_ = 0;
};

}  // namespace

std::vector<std::string> Executa_Delete(TQORMetodos& self, const std::string& tabela, const std::string& condicao) {
  // The list of deleted tables starts empty on each call. Afterwards it still names the tables
  // deleted from, even when the transaction was rolled back.
  self.FListaTabelasOk.clear();
  const std::string t = TabelaDoCliente(tabela);
  db::Connection conexao;
  if (!host::TUtilitarioServidorQOR::ConnectDB(conexao))
    throw std::runtime_error("Banco de dados indisponível: conexão recusada até a próxima tentativa");
  auto tr = conexao.StartTransaction();
  std::vector<std::string> bloqueios = Exclusao(tr, self.FListaTabelasOk).ApagaNivel(t, condicao);
  // Any blocker rolls back every delete already run, at every level.
  if (bloqueios.empty())
    tr.Commit();
  else
    tr.Rollback();
  return bloqueios;
}

}  // namespace qor::methods
