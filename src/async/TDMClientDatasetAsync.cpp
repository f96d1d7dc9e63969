#include "async/TDMClientDatasetAsync.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "host/EventLog.h"
#include "host/SecaoServidor.h"
#include "host/TControlaProvider.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"
#include "platform/packet/DataPacket.h"
#include "platform/packet/Table.h"
#include "platform/provider/DataSetProvider.h"
#include "platform/rpc/Values.h"

namespace qor::async {

// One execution. The worker writes CD and then sets Terminou; readers look at CD only after
// seeing Terminou. The worker's thread shares the execution's ownership, so an execution given up
// on by a cancel lives until its worker ends.
struct TThreadSql {
  std::string id;
  std::string sql;
  db::Connection Conn;
  std::atomic<std::int64_t> anexo{0};  // the execution's attachment, once connected
  std::atomic<bool> terminar{false};
  std::atomic<bool> Terminou{false};        // set under mutexFim and announced on fim
  std::shared_ptr<packet::Table> CD;        // the copied result; null after a failure or a cancel
  std::shared_ptr<packet::Table> anexado;   // the provider's data set, once SQLTerminado said true
  std::mutex mutexFim;
  std::condition_variable fim;
};

namespace {

namespace json = boost::json;
using Chave = std::pair<const TDMClientDatasetAsync*, std::string>;  // one module's ids only

std::mutex MutexAsync;
std::map<Chave, std::shared_ptr<TThreadSql>> ExecucoesAsync;
std::int64_t ContadorIdAsync = 0;
int ContadorCanceladas = 0;
int ExecucoesAtivas = 0;
int PicoExecucoes = 0;

// Between two cancelling deletes of a statement that has not yet reached the monitoring tables.
constexpr std::chrono::milliseconds kIntervaloCancelamento{50};

void RecontaExecucoes() {  // MutexAsync held
  int ativas = 0;
  for (const auto& [chave, e] : ExecucoesAsync) ativas += !e->Terminou;
  ExecucoesAtivas = ativas;
  if (ativas > PicoExecucoes) PicoExecucoes = ativas;
}

// A result value as the module's copy leaves it: the text "null" is no value, date-times keep
// their day only, a missing number or boolean counts as 0 or false.
packet::Value Valor(db::Cursor& c, std::size_t i, const db::ColumnInfo& col) {
  const bool nulo = c.IsNull(i);
  switch (col.type) {
    case db::ColumnType::SmallInt:
    case db::ColumnType::Integer:
    case db::ColumnType::BigInt: return nulo ? packet::Value{} : packet::Value{c.GetInt64(i)};
    case db::ColumnType::Numeric: {
      if (nulo) return {};
      const db::Decimal d = c.GetDecimal(i);
      return packet::Decimal{d.unscaled, d.scale};
    }
    case db::ColumnType::Float:
    case db::ColumnType::Double: {
      const double v = nulo ? 0.0 : c.GetDouble(i);
      return std::isnan(v) ? 0.0 : v;
    }
    case db::ColumnType::Boolean: return !nulo && c.GetBool(i);
    case db::ColumnType::Date: {
      if (nulo) return {};
      const db::Date d = c.GetDate(i);
      return packet::DateTime{d.year, d.month, d.day};
    }
    case db::ColumnType::Timestamp: {
      if (nulo) return {};
      const db::Timestamp t = c.GetTimestamp(i);
      return packet::DateTime{t.date.year, t.date.month, t.date.day};
    }
    case db::ColumnType::Time: {
      if (nulo) return packet::DateTime{};
      const db::Time t = c.GetTime(i);
      return packet::DateTime{1899, 12, 30, t.hour, t.minute, t.second};
    }
    case db::ColumnType::Char:
    case db::ColumnType::VarChar:
    case db::ColumnType::TextBlob:
    case db::ColumnType::BinaryBlob: {
      if (nulo) return {};
      std::string texto = col.IsBinary() ? c.GetBytes(i) : c.GetString(i);
      if (texto == "null") return {};
      return texto;
    }
    default: return {};
  }
}

void Executa(TThreadSql& t) {
  using namespace std::chrono_literals;
  // The database may be away: try again every second until it answers or the client cancels.
  while (!t.terminar) {
    try {
      if (host::TUtilitarioServidorQOR::ConnectDB(t.Conn)) break;
    } catch (const std::exception&) {
      // No one waits for this error: the client only polls for the end, and the failure latch
      // keeps the attempts a second apart cheap until the database answers again.
    }
    for (int i = 0; i < 20 && !t.terminar; ++i) std::this_thread::sleep_for(50ms);
  }
  try {
    if (!t.terminar && t.Conn.IsOpen()) {
      auto tr = t.Conn.StartTransaction();
      {
        auto q = tr.Query("select current_connection from rdb$database");
        q.Next();
        t.anexo = q.GetInt64(0);
      }
      std::shared_ptr<packet::Table> tabela;
      {
        // The comment line names the execution in the monitoring tables, where a cancel finds it.
        auto cursor = tr.Query("--" + t.id + "\r\n" + t.sql);
        const auto& colunas = cursor.Columns();
        tabela = std::make_shared<packet::Table>(provider::FieldsOf(colunas));
        while (!t.terminar && cursor.Next()) {
          const std::size_t linha = tabela->Append();
          for (std::size_t i = 0; i < colunas.size(); ++i) tabela->Set(linha, i, Valor(cursor, i, colunas[i]));
        }
      }
      // A cancelled copy is neither offered nor kept; a whole one is committed, or the writes of
      // a selectable procedure would go with the connection.
      if (!t.terminar) {
        tr.Commit();
        t.CD = std::move(tabela);
      }
    }
  } catch (const std::exception&) {
    // A failed or cancelled statement leaves no result; the client finds no data set.
  }
}

// The thread's body: whatever happens, the connection is closed and the end announced.
void Trabalha(TThreadSql& t) noexcept {
  try {
    Executa(t);
  } catch (...) {
    // Executa catches the database's errors; anything else (memory running out) ends the
    // execution the same way, without a result, since nothing may leave a thread.
  }
  t.Conn.Close();
  {
    std::lock_guard lock(t.mutexFim);
    t.Terminou = true;
  }
  t.fim.notify_all();
}

// Starts the execution's worker, or throws the error the client sees when no thread can start.
void IniciaTrabalhador(const std::shared_ptr<TThreadSql>& e) {
  try {
    // Detached, the thread gives its stack back as soon as it ends; the execution's end is
    // announced through Terminou, and the thread's own reference keeps the execution alive.
    std::thread([e] { Trabalha(*e); }).detach();
  } catch (const std::system_error& erro) {
    throw rpc::CallError("Não foi possível iniciar a execução " + e->id + ": " + erro.what());
  }
}

std::shared_ptr<TThreadSql> Retira(const TDMClientDatasetAsync* modulo, const std::string& id) {
  std::lock_guard lock(MutexAsync);
  auto it = ExecucoesAsync.find({modulo, id});
  if (it == ExecucoesAsync.end()) return nullptr;
  auto e = std::move(it->second);
  ExecucoesAsync.erase(it);
  return e;
}

}  // namespace

TDMClientDatasetAsync::TDMClientDatasetAsync() : SQLConnectionDel(std::make_unique<db::Connection>()) {
  host::TUtilitarioServidorQOR::ConnectDB(*SQLConnectionDel);
}

TDMClientDatasetAsync::~TDMClientDatasetAsync() {
  std::vector<std::shared_ptr<TThreadSql>> minhas;
  try {
    {
      std::lock_guard lock(MutexAsync);
      for (auto it = ExecucoesAsync.begin(); it != ExecucoesAsync.end();) {
        if (it->first.first == this) {
          minhas.push_back(std::move(it->second));
          it = ExecucoesAsync.erase(it);
        } else {
          ++it;
        }
      }
      RecontaExecucoes();
    }
    CancelaExecucoes(minhas);
  } catch (const std::exception& e) {
    // A destructor must not throw; the workers own their executions and end on their own.
    host::MeuLogMessageSemExcecao("Erro ao cancelar as execuções assíncronas da sessão: " + std::string(e.what()));
  }
}

std::string TDMClientDatasetAsync::GetUniqueid() {
  std::lock_guard lock(MutexAsync);
  return "P_" + std::to_string(ContadorIdAsync++) + "_EOF";
}

void TDMClientDatasetAsync::ExecutaSQL(const std::string& id, const std::string& prSQL) {
  // The id heads the statement as a comment line: a line break would end the comment early.
  if (id.empty() || id.find_first_of("\r\n") != std::string::npos)
    throw rpc::CallError("Identificador de execução inválido: " + id);
  if (auto anterior = Retira(this, id)) CancelaExecucoes({anterior});
  auto e = std::make_shared<TThreadSql>();
  e->id = id;
  e->sql = prSQL;
  // The thread first: an execution whose thread cannot start is never registered, so nothing
  // ever waits for it to finish.
  IniciaTrabalhador(e);
  std::shared_ptr<TThreadSql> concorrente;
  {
    std::lock_guard lock(MutexAsync);
    concorrente = std::exchange(ExecucoesAsync[{this, id}], e);
    RecontaExecucoes();
  }
  // A call of the same session that registered the id meanwhile is replaced as if it came first.
  if (concorrente) CancelaExecucoes({concorrente});
}

bool TDMClientDatasetAsync::SQLTerminado(const std::string& id) {
  std::lock_guard lock(MutexAsync);
  auto it = ExecucoesAsync.find({this, id});
  if (it == ExecucoesAsync.end()) return false;
  TThreadSql& e = *it->second;
  if (!e.Terminou) return false;
  e.anexado = e.CD;  // a second call leaves the same result attached
  RecontaExecucoes();
  return true;
}

std::vector<std::string> TDMClientDatasetAsync::ProviderNames() const {
  std::lock_guard lock(MutexAsync);
  std::vector<std::string> nomes;
  for (const auto& [chave, e] : ExecucoesAsync)
    if (chave.first == this) nomes.push_back(chave.second);
  return nomes;
}

std::string TDMClientDatasetAsync::GetRecords(const std::string& provider, int count) const {
  std::shared_ptr<packet::Table> dados;
  {
    std::lock_guard lock(MutexAsync);
    auto it = ExecucoesAsync.find({this, provider});
    if (it == ExecucoesAsync.end()) throw rpc::CallError("Provider not exported: " + provider);
    dados = it->second->anexado;
  }
  if (!dados) throw rpc::CallError("O provider " + provider + " não tem dados: a execução não terminou bem");
  if (count < 0 || static_cast<std::size_t>(count) >= dados->RowCount()) return packet::WriteXml(*dados);
  packet::Table parte(dados->Fields());
  for (std::size_t r = 0; r < static_cast<std::size_t>(count); ++r) {
    const std::size_t n = parte.Append();
    for (std::size_t f = 0; f < dados->Fields().size(); ++f) parte.Set(n, f, dados->Get(r, f));
  }
  return packet::WriteXml(parte);
}

provider::ApplyResult TDMClientDatasetAsync::ApplyUpdates(const std::string& provider, const std::string& delta,
                                                          int maxErrors) const {
  std::string comando;
  {
    std::lock_guard lock(MutexAsync);
    auto it = ExecucoesAsync.find({this, provider});
    if (it == ExecucoesAsync.end()) throw rpc::CallError("Provider not exported: " + provider);
    if (!it->second->anexado)
      throw rpc::CallError("O provider " + provider + " não tem dados: a execução não terminou bem");
    comando = it->second->sql;
  }
  // Not the cancelling connection: a delta waiting on a locked row must not hold up a cancel.
  db::Connection conexao;
  if (!host::TUtilitarioServidorQOR::ConnectDB(conexao)) throw rpc::CallError(host::ErroBancoIndisponivel());
  provider::DataSetProvider p(provider, comando, -1);
  p.OnUpdateData = host::TControla_Provider::DefineModoAtualizacao;
  return p.ApplyUpdates(conexao, delta, maxErrors);
}

void TDMClientDatasetAsync::CancelaExecucoes(const std::vector<std::shared_ptr<TThreadSql>>& execucoes) {
  std::vector<std::shared_ptr<TThreadSql>> pendentes;
  for (const auto& e : execucoes) {
    e->terminar = true;
    if (!e->Terminou) pendentes.push_back(e);
  }
  if (pendentes.empty()) return;
  {
    std::lock_guard lock(MutexAsync);
    ContadorCanceladas += static_cast<int>(pendentes.size());
  }
  const auto prazo = std::chrono::steady_clock::now() + kEsperaCancelamento;
  for (;;) {
    std::erase_if(pendentes, [](const auto& e) { return e->Terminou.load(); });
    if (pendentes.empty()) return;
    const auto agora = std::chrono::steady_clock::now();
    if (agora >= prazo) break;
    // Only each execution's statement: its own attachment and its id comment, both bound. The
    // statement may not have reached the monitoring tables yet, so the delete is repeated.
    for (const auto& e : pendentes) {
      const std::int64_t anexo = e->anexo;
      if (anexo == 0) continue;  // still connecting: the worker's loop sees the request
      try {
        std::lock_guard lock(mutexDel_);
        if (!SQLConnectionDel->IsOpen()) host::TUtilitarioServidorQOR::ConnectDB(*SQLConnectionDel);
        const std::vector<db::Value> p = {anexo, "--" + e->id + "\r\n"};
        SQLConnectionDel->Execute(
            "delete from mon$statements where mon$attachment_id = ? and mon$sql_text starting with ?", p);
      } catch (const std::exception&) {
        // Tried again on the next round, until the wait's bound.
      }
    }
    TThreadSql& primeira = *pendentes.front();
    std::unique_lock lock(primeira.mutexFim);
    primeira.fim.wait_until(lock, std::min(prazo, agora + kIntervaloCancelamento),
                            [&] { return primeira.Terminou.load(); });
  }
  for (const auto& e : pendentes)
    host::MeuLogMessageSemExcecao("A execução assíncrona " + e->id + " não terminou em " +
                                  std::to_string(kEsperaCancelamento.count()) +
                                  " segundos após o cancelamento; ela termina sozinha quando o banco de dados "
                                  "a liberar.",
                                  2);
}

host::TContagemAsync ContagemAsync() {
  std::lock_guard lock(MutexAsync);
  return {ExecucoesAtivas, PicoExecucoes, ContadorCanceladas};
}

rpc::ClassDef DefinicaoTDMClientDatasetAsync(const std::string& nomeRegistro) {
  using rpc::ValueKind;
  host::FontesStatus().ContagemAsync = ContagemAsync;
  rpc::ClassDef def;
  def.name = nomeRegistro;
  def.className = "TDMClientDatasetAsync";
  def.create = [](rpc::Session&) { return std::make_unique<TDMClientDatasetAsync>(); };
  auto eu = [](rpc::ServerObject& o) -> TDMClientDatasetAsync& { return static_cast<TDMClientDatasetAsync&>(o); };
  def.methods.push_back({{"GetUniqueid", {}, ValueKind::Text}, [](rpc::ServerObject&, const json::array&) {
                           return rpc::Results{json::value(TDMClientDatasetAsync::GetUniqueid())};
                         }});
  def.methods.push_back({{"ExecutaSQL", {{"id", ValueKind::Text}, {"prSQL", ValueKind::Text}}, {}},
                         [eu](rpc::ServerObject& o, const json::array& a) {
                           eu(o).ExecutaSQL(std::string(a[0].as_string()), std::string(a[1].as_string()));
                           return rpc::Results{};
                         }});
  def.methods.push_back({{"SQLTerminado", {{"id", ValueKind::Text}}, ValueKind::Boolean},
                         [eu](rpc::ServerObject& o, const json::array& a) {
                           return rpc::Results{json::value(eu(o).SQLTerminado(std::string(a[0].as_string())))};
                         }});
  def.methods.push_back({{"AS_GetProviderNames", {}, ValueKind::Json}, [eu](rpc::ServerObject& o, const json::array&) {
                           json::array nomes;
                           for (auto& n : eu(o).ProviderNames()) nomes.emplace_back(n);
                           return rpc::Results{json::value(std::move(nomes))};
                         }});
  def.methods.push_back({{"AS_GetRecords",
                          {{"ProviderName", ValueKind::Text},
                           {"Count", ValueKind::Integer},
                           {"CommandText", ValueKind::Text},
                           {"Params", ValueKind::Json}},
                          ValueKind::Packet},
                         [eu](rpc::ServerObject& o, const json::array& a) {
                           return rpc::Results{rpc::JsonString(
                               eu(o).GetRecords(std::string(a[0].as_string()), static_cast<int>(a[1].as_int64())))};
                         }});
  // As every data module answers it, for the rows of a finished execution.
  def.methods.push_back({{"AS_ApplyUpdates",
                          {{"ProviderName", ValueKind::Text},
                           {"Delta", ValueKind::Packet},
                           {"MaxErrors", ValueKind::Integer},
                           {"ErrorCount", ValueKind::Integer, rpc::Direction::Out}},
                          ValueKind::Packet},
                         [eu](rpc::ServerObject& o, const json::array& a) {
                           const provider::ApplyResult r = eu(o).ApplyUpdates(
                               std::string(a[0].as_string()), std::string(a[1].as_string()), static_cast<int>(a[2].as_int64()));
                           return rpc::Results{json::value(r.errorCount), json::value(r.errorPacket)};
                         }});
  return def;
}

}  // namespace qor::async
