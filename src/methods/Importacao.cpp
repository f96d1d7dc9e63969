#include "methods/Importacao.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/EventLog.h"
#include "host/Rotinas.h"
#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/TControlaProvider.h"
#include "host/uClassesServidorQOR.h"
#include "methods/TQOR_Util.h"
#include "methods/uServidorMetodos.h"
#include "platform/db/Connection.h"
#include "platform/db/Error.h"
#include "platform/rpc/Session.h"
#include "platform/rpc/Values.h"

namespace qor::methods {
namespace {

using host::Apara;
using host::Maiusculas;

constexpr const char* kViolacaoChave = "violation of FOREIGN KEY constraint";
// The clean-up pauses between passes and gives up after a while: a table some connection keeps
// open cannot be dropped, and trying without end would cost a connection per pass for ever.
constexpr auto kIntervaloLimpeza = std::chrono::milliseconds(500);
constexpr auto kLimiteLimpeza = std::chrono::minutes(10);

std::mutex g_mutexTabelas;  // the import table set is written by sessions and read by the clean-up
std::vector<std::string> g_tabelas;

std::string Literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The constraint and table of a foreign-key violation, from the line that names them wherever it
// stands in the message. Empty when the line cannot be read.
std::pair<std::string, std::string> RestricaoETabela(const std::string& mensagem) {
  std::istringstream linhas(mensagem);
  for (std::string linha; std::getline(linhas, linha);) {
    if (linha.find(kViolacaoChave) == std::string::npos) continue;
    const auto a = linha.find('"');
    const auto b = a == std::string::npos ? a : linha.find('"', a + 1);
    const std::string marca = "\" on table \"";
    const auto t = linha.find(marca);
    const auto fim = t == std::string::npos ? t : linha.find('"', t + marca.size());
    if (b == std::string::npos || fim == std::string::npos) break;
    return {linha.substr(a + 1, b - a - 1), linha.substr(t + marca.size(), fim - t - marca.size())};
  }
  return {};
}

// The statement again with the constraint's last column set to null; the matching clause of an
// update-or-insert is dropped. The value list is taken from the upper-cased statement.
std::string ComColunaNula(const std::string& sql, const std::string& coluna) {
  const std::string u = Maiusculas(sql);
  const auto abre = u.find('(');
  const auto fecha = abre == std::string::npos ? abre : u.find(')', abre);
  const auto v = u.find("VALUES");
  if (fecha == std::string::npos || v == std::string::npos) throw std::runtime_error("Erro interno em Executa_Script_ImportacaoConcorrentes");
  const std::vector<std::string> colunas = SeparaPorVirgula(u.substr(abre + 1, fecha - abre - 1));
  std::string valores = u.substr(v + 1);
  const auto abreValores = valores.find('(');
  valores = abreValores == std::string::npos ? std::string() : valores.substr(abreValores + 1);
  if (const auto m = valores.find(" MATCHING"); m != std::string::npos) valores.resize(m + 1);
  if (const auto ultimo = valores.rfind(')'); ultimo != std::string::npos) valores.erase(ultimo, 1);
  std::vector<std::string> itens = SeparaPorVirgula(Apara(valores));
  if (itens.size() != colunas.size()) throw std::runtime_error("Erro interno em Executa_Script_ImportacaoConcorrentes");
  const std::string alvo = Maiusculas(coluna);
  std::string novo = sql.substr(0, abre + 1);
  for (std::size_t i = 0; i < colunas.size(); ++i) novo += (i ? "," : "") + colunas[i];
  novo += ")values(";
  for (std::size_t i = 0; i < itens.size(); ++i) novo += (i ? "," : "") + (colunas[i] == alvo ? "null" : itens[i]);
  return novo + ")";
}

void LimpaTabelasImportacao() {
  const auto fim = std::chrono::steady_clock::now() + kLimiteLimpeza;
  // The clean-up takes the names registered so far; names registered from now on belong to a newer
  // import, whose tables must not be dropped under it.
  std::vector<std::string> nomes;
  {
    std::lock_guard lock(g_mutexTabelas);
    nomes.swap(g_tabelas);
  }
  for (;;) {
    if (nomes.empty()) return;
    try {
      db::Connection conexao;
      if (host::TUtilitarioServidorQOR::ConnectDB(conexao)) {
        std::string sql = "SELECT trim(RDB$RELATION_NAME) TABELA FROM RDB$RELATIONS WHERE(trim(RDB$RELATION_NAME)=" +
                          Literal(nomes[0]) + ")";
        for (std::size_t i = 1; i < nomes.size(); ++i) sql += "OR(trim(RDB$RELATION_NAME)=UPPER(" + Literal(nomes[i]) + "))";
        std::vector<std::string> existentes;
        {
          auto tr = conexao.StartTransaction();
          auto q = tr.Query(sql);
          while (q.Next()) existentes.push_back(q.GetString(0));
        }
        if (existentes.empty()) {
          host::MeuLogMessageSemExcecao("O servidor eliminou as tabelas temporárias da importação de sistemas visuais.");
          return;
        }
        for (const auto& tabela : existentes) {
          try {
            std::string citado;
            for (char c : tabela) citado += c == '"' ? std::string("\"\"") : std::string(1, c);
            conexao.Execute("DROP TABLE \"" + citado + "\"");
          } catch (const std::exception&) {
            // Still in use: tried again on the next pass.
          }
        }
      }
    } catch (const std::exception&) {
      // The database is away: the next pass tries again.
    }
    if (std::chrono::steady_clock::now() > fim) {
      std::string lista;
      for (const auto& n : nomes) lista += (lista.empty() ? "" : ", ") + n;
      host::MeuLogMessageSemExcecao("O servidor desistiu de eliminar as tabelas temporárias da importação de sistemas visuais: " +
                                    lista);
      return;
    }
    std::this_thread::sleep_for(kIntervaloLimpeza);
  }
}

}  // namespace

std::vector<std::string> SeparaPorVirgula(const std::string& lista) {
  std::vector<std::string> itens(1);
  for (char c : lista) {
    std::string& atual = itens.back();
    const bool entreAspas = !atual.empty() && atual[0] == '"' && atual.find('"', 1) == std::string::npos;
    if (c == ',' && !entreAspas)
      itens.emplace_back();
    else
      atual += c;
  }
  return itens;
}

void SetImportacaoSistemasVisuais() {
  const rpc::Session* sessao = rpc::CurrentSession();
  if (!sessao) return;
  std::lock_guard lock(host::MutexServidor);
  if (const host::TEntradaSessao* entrada = host::EntradaDaSessao(sessao->Id()))
    host::ImportacaoAtiva = entrada->Numero.IdSessaoSequencial;
}

void SetDropTablesImport(const std::string& Values) {
  std::lock_guard lock(g_mutexTabelas);
  // One name a line, whichever line breaks the client used (CR LF, LF or CR).
  for (std::size_t inicio = 0; inicio < Values.size();) {
    const std::size_t fim = std::min(Values.find_first_of("\r\n", inicio), Values.size());
    std::string linha = Values.substr(inicio, fim - inicio);
    inicio = fim + 1;
    if (linha.empty()) continue;
    std::string nome = Maiusculas(linha);
    if (std::find(g_tabelas.begin(), g_tabelas.end(), nome) == g_tabelas.end()) g_tabelas.push_back(std::move(nome));
  }
}

std::vector<std::string> TabelasImportacao() {
  std::lock_guard lock(g_mutexTabelas);
  return g_tabelas;
}

void IniciaTThreadDropTablesImport() { std::thread(LimpaTabelasImportacao).detach(); }

std::string Executa_Script_ImportacaoConcorrentes(TQORMetodos& self, const std::vector<std::string>& prInserts) {
  std::string reescrita;
  db::Connection* conexao = ConexaoDaSessaoAtual();
  if (!conexao) throw rpc::CallError("Erro interno em function TQORMetodos.Executa_Script_Concorrentes. Connection=nil");
  std::unique_ptr<db::Transaction> propria;
  db::Transaction& tr = self.TransacaoDoScript(*conexao, propria);
  std::size_t i = 0;
  try {
    for (; i < prInserts.size(); ++i) {
      const std::string& sql = prInserts[i];
      try {
        tr.Execute(sql);
        continue;
      } catch (const db::DbError& e) {
        const std::string mensagem = e.what();
        const auto [restricao, tabela] = RestricaoETabela(mensagem);
        // A violation whose constraint cannot be read is an error like any other, never skipped.
        if (mensagem.find(kViolacaoChave) == std::string::npos || restricao.empty())
          throw std::runtime_error("Erro executando SQL: \r" + mensagem + "\r. Linha: " + std::to_string(i + 1) + "\r" + sql);
        reescrita = " select trim(s.rdb$field_name) as bdCAMPO, s.rdb$field_position as bdPOS  FROM                   "
                    "                           RDB$RELATION_CONSTRAINTS C,                     RDB$INDEX_SEGMENTS S      "
                    "                    WHERE                                             RDB$CONSTRAINT_NAME = " +
                    Literal(restricao) + "   AND c.rdb$relation_name = " + Literal(tabela) +
                    "   AND S.RDB$INDEX_NAME = C.RDB$INDEX_NAME       ORDER BY RDB$FIELD_POSITION DESC               ";
      }
      std::string coluna;
      {
        auto q = tr.Query(reescrita);
        if (!q.Next()) continue;  // the constraint is not in the catalogue: the statement is skipped
        coluna = q.GetString(0);
      }
      reescrita = ComColunaNula(sql, coluna);
      tr.Execute(reescrita);
    }
    if (propria) propria->Commit();
    return "";
  } catch (const std::exception& e) {
    propria.reset();  // rolled back
    if (reescrita.empty()) throw rpc::CallError(e.what());
    throw rpc::CallError(std::string(e.what()) + "\rSql MODIFICADO: \r" + reescrita + "\r\rSql ORIGINAL: \r" +
                         (i < prInserts.size() ? prInserts[i] : std::string()));
  }
}

}  // namespace qor::methods
