#include "host/TControlaProvider.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/SecaoServidor.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"
#include "platform/packet/Table.h"
#include "platform/provider/DataSetProvider.h"

namespace qor::host {

std::int64_t ImportacaoAtiva = -1;
std::function<void()> IniciaLimpezaImportacao;
std::function<void(db::Connection&)> AntesDeFecharImportacao;

namespace {

// Written once, under MutexServidor, while empty; read without a lock afterwards.
std::map<std::string, std::vector<std::string>> g_chaves;
std::atomic<bool> g_chavesCarregadas{false};

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t a = 0;
  while (a < s.size() && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  return s.substr(a);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void CarregaChavesPrimarias() {
  if (g_chavesCarregadas) return;
  std::map<std::string, std::vector<std::string>> chaves;  // published only when complete
  auto tr = ConexaoGlobalVerificada().StartTransaction();
  auto q = tr.Query(
      "SELECT A.RDB$RELATION_NAME as TABELA, F.RDB$FIELD_NAME AS CHAVE FROM RDB$RELATION_FIELDS A "
      "LEFT JOIN RDB$RELATION_CONSTRAINTS E ON A.RDB$RELATION_NAME=E.RDB$RELATION_NAME AND "
      "E.RDB$CONSTRAINT_TYPE='PRIMARY KEY' "
      "LEFT JOIN RDB$INDEX_SEGMENTS F ON E.RDB$INDEX_NAME=F.RDB$INDEX_NAME AND A.RDB$FIELD_NAME=F.RDB$FIELD_NAME "
      "WHERE F.RDB$FIELD_NAME is not null ");
  while (q.Next()) chaves[Upper(Trim(q.GetString(0)))].push_back(Trim(q.GetString(1)));
  q.Close();
  tr.Commit();
  g_chaves = std::move(chaves);
  g_chavesCarregadas = true;
}

// "dsp7" for index 6; a table name that is no identifier fails as naming the data set would.
void ValidaNomeConjunto(const std::string& nome) {
  const bool ok = !nome.empty() && !std::isdigit(static_cast<unsigned char>(nome[0])) &&
                  std::all_of(nome.begin(), nome.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                  });
  if (!ok) throw std::runtime_error("'" + nome + "' is not a valid component name");
}

}  // namespace

const std::vector<std::string>* ChavesPrimarias(const std::string& tabela) {
  if (!g_chavesCarregadas) return nullptr;
  auto it = g_chaves.find(tabela);
  return it == g_chaves.end() ? nullptr : &it->second;
}

bool ChavesPrimariasCarregadas() { return g_chavesCarregadas; }

db::Connection* TControla_Provider::AnexaSessao(bool vincula, std::int64_t idSessao) {
  if (idSessao == 0) return nullptr;
  std::lock_guard lock(MutexServidor);
  TEntradaSessao* entrada = EntradaDaSessao(idSessao);
  if (!entrada) return nullptr;
  const std::int64_t numero = entrada->Numero.IdSessaoSequencial;
  const std::string chave = std::to_string(numero);
  auto it = ConexoesSessao.find(chave);
  db::Connection* conexao = nullptr;
  if (vincula) {
    const bool nova = it == ConexoesSessao.end();
    if (nova) {
      TBindConn bind;
      bind.wConn = std::make_unique<db::Connection>();
      it = ConexoesSessao.emplace(chave, std::move(bind)).first;
    }
    conexao = it->second.wConn.get();
    try {
      // A slot never keeps a connection that is not open: a refused or failed open fails the
      // module with a clear error, and the session's next call tries again.
      PreparaConexao(*conexao);
      if (!g_chavesCarregadas) CarregaChavesPrimarias();
    } catch (...) {
      if (nova) ConexoesSessao.erase(it);  // the module is not made: nothing stays counted
      throw;
    }
    ++it->second.wDSCount;
    return conexao;
  } else if (it != ConexoesSessao.end() && --it->second.wDSCount < 1) {
    entrada->Texto = "0";
    if (numero == ImportacaoAtiva) {
      // The import's connection holds its temporary tables: it is closed and the slot dropped,
      // after the session's own transaction on it is ended.
      if (AntesDeFecharImportacao) {
        try {
          AntesDeFecharImportacao(*it->second.wConn);
        } catch (const std::exception& e) {
          MeuLogMessageSemExcecao(std::string("Erro ao desfazer a transação do cliente: ") + e.what());
        }
      }
      {
        std::lock_guard fecha(MutexConexao);
        it->second.wConn->Close();
      }
      ConexoesSessao.erase(it);
      std::erase_if(RegistroSessoes, [numero](const TEntradaSessao& e) { return e.Numero.IdSessaoSequencial == numero; });
      ImportacaoAtiva = -1;
      MeuLogMessage("O servidor finalizou a conexão que executou uma importação dos sistemas visuais.", 4);
      if (IniciaLimpezaImportacao) IniciaLimpezaImportacao();
    }
  }
  return conexao;
}

std::string TControla_Provider::CriaProvider(ProvidersSobDemanda& providers, const std::string& prTableName,
                                             const std::string& /*prNomeProvider*/) {
  auto livre = std::find_if(providers.begin(), providers.end(), [](const auto& e) { return !e.provider; });
  if (livre == providers.end()) livre = providers.insert(providers.end(), TProviderSobDemanda{});
  const std::size_t indice = static_cast<std::size_t>(livre - providers.begin());
  const std::string nome = "dsp" + std::to_string(indice + 1);
  // Made before its data set is named: a bad name leaves it in the array, unregistered and
  // uncounted, until the module frees its providers.
  livre->provider = std::make_unique<provider::DataSetProvider>(nome, "", -1);
  livre->registrado = false;
  ValidaNomeConjunto(prTableName + std::to_string(indice + 1));
  livre->provider->OnUpdateData = DefineModoAtualizacao;
  livre->registrado = true;
  const int agora = ++ContadorProviders;
  int pico = PicoProviders.load();
  while (agora > pico && !PicoProviders.compare_exchange_weak(pico, agora)) {
  }
  return nome;
}

void TControla_Provider::LiberaProviders(ProvidersSobDemanda& providers, const std::string& prTableName,
                                         const std::string& prNomeProvider) {
  const bool todos = prTableName.empty() && prNomeProvider.empty();
  for (auto& e : providers) {
    // Names compare without letter case, as every other lookup of a provider does.
    if (!e.provider || (!todos && Upper(e.provider->Name()) != Upper(prNomeProvider))) continue;
    const bool contado = e.registrado;  // one whose naming failed was never counted
    e.provider.reset();
    e.registrado = false;
    if (!contado) continue;
    int atual = ContadorProviders.load();
    while (!ContadorProviders.compare_exchange_weak(atual, std::max(0, atual - 1))) {
    }
  }
}

void TControla_Provider::DefineModoAtualizacao(const provider::DataSetProvider& p, const packet::Table& delta,
                                               provider::UpdatePlan& plan) {
  const std::string s = Upper(p.CommandText());
  const std::string t = Upper(provider::TableOfCommand(p.CommandText()));
  if (t.empty()) return;
  if (s.rfind("SELECT * FROM " + t, 0) != 0 && s.rfind("SELECT FIRST 0 * FROM " + t, 0) != 0) return;
  const std::vector<std::string>* chaves = ChavesPrimarias(t);
  if (!chaves) return;
  const bool todas = !chaves->empty() && std::all_of(chaves->begin(), chaves->end(), [&](const std::string& k) {
    return delta.FieldIndex(k).has_value();
  });
  if (todas) {
    plan.whereMode = provider::WhereMode::KeyOnly;
    plan.keyFields = *chaves;
  } else {
    plan.whereMode = provider::WhereMode::AllColumns;
  }
}

}  // namespace qor::host
