#include "methods/Scripts.h"

#include <array>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/Configuracao.h"
#include "host/Rotinas.h"
#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/SecaoServidor.h"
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

constexpr const char* kMarcadorBlocos = "--USAREXECUTEBLOCK;";
constexpr const char* kMarcadorArquivo = "--flagimportacaoconcorrentes";
constexpr const char* kInicioBloco = "EXECUTE BLOCK AS BEGIN";
constexpr std::size_t kTamanhoBloco = 30720;  // characters before a block is sent
constexpr int kComandosBloco = 200;           // statements before a block is sent
constexpr int kSlotsAssincronos = 8;

// What the runner leaves for the error text of its caller.
struct Estado {
  int contador = 0;
  bool blocos = false;
  std::string texto;  // the current statement or block, each line followed by CR LF
};

std::size_t Caracteres(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The text as the error of a script shows it: every line followed by CR LF, whatever line breaks
// the client sent.
std::string ComCRLF(std::string_view texto) {
  std::string out;
  out.reserve(texto.size() + 2);
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] != '\r' && texto[i] != '\n') {
      out += texto[i];
      continue;
    }
    out += "\r\n";
    if (texto[i] == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
  }
  // A final line break already ends the last line.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

std::vector<std::string> LinhasDoArquivo(const std::string& caminho) {
  std::ifstream in(ArquivoDeImportacao(caminho), std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Cannot open file \"{}\"", caminho));
  std::vector<std::string> linhas;
  for (std::string linha; std::getline(in, linha);) {
    if (!linha.empty() && linha.back() == '\r') linha.pop_back();
    linhas.push_back(std::move(linha));
  }
  return linhas;
}

// Runs a script: statement by statement, in execute blocks, or from a file. Each element handled
// leaves the script; a failing one stays, and the exception goes to the caller with `estado`.
void ExecutaRoteiro(db::Transaction& tr, std::deque<std::string>& script, Estado& estado) {
  estado = Estado{};
  if (script.empty()) return;
  estado.blocos = script.front() == kMarcadorBlocos;
  if (script.front() == kMarcadorArquivo) {
    script.pop_front();
    if (script.empty()) throw std::runtime_error("Script em modo arquivo sem o caminho do arquivo");
    const std::vector<std::string> linhas = LinhasDoArquivo(script.front());
    script.pop_front();
    for (const auto& linha : linhas) {
      estado.texto = linha + "\r\n";
      tr.Execute(linha);
    }
    return;
  }
  if (estado.blocos) {
    script.pop_front();
    estado.texto = std::string(kInicioBloco) + "\r\n";
    auto envia = [&] {
      estado.texto += "END;\r\n";
      tr.Execute(estado.texto);
      estado.texto = std::string(kInicioBloco) + "\r\n";
      estado.contador = 0;
    };
    while (!script.empty()) {
      std::string comando = Apara(script.front());
      if (!comando.empty() && comando.back() != ';') comando += ';';
      estado.texto += comando + "\r\n";
      ++estado.contador;
      if (Caracteres(estado.texto) > kTamanhoBloco || estado.contador > kComandosBloco) envia();
      script.pop_front();
    }
    if (estado.contador > 0) envia();
    return;
  }
  while (!script.empty()) {
    if (script.front() != kMarcadorBlocos) {
      estado.texto = ComCRLF(script.front());
      tr.Execute(script.front());
    }
    script.pop_front();
  }
}

// The background slots, under MutexServidor.
struct Slot {
  bool Livre = true;
  std::unique_ptr<db::Connection> Conexao;
};
std::array<Slot, kSlotsAssincronos> SlotsAssincronos;
int g_execucoes = 0;
// Told when a slot frees, so a script waiting for one sleeps instead of polling.
std::condition_variable_any g_slotLivre;

// The end of a background script, or of one that could not start: its slot is free again.
void LiberaSlotAssincrono(std::size_t slot) noexcept {
  std::lock_guard lock(host::MutexServidor);
  SlotsAssincronos[slot].Livre = true;
  if (--g_execucoes < 0) {
    g_execucoes = 0;
    host::MeuLogMessageSemExcecao("erro interno em OnTerminateExecThread - dado free em mais do que tinha.");
  }
  g_slotLivre.notify_one();
}

}  // namespace

TQORMetodos::TQORMetodos() : TMetodosPadrao("TQORMetodos") {}

TQORMetodos::~TQORMetodos() {
  try {
    ExecutaScriptTrans_Rollback(*this);
  } catch (const std::exception& e) {
    host::MeuLogMessageSemExcecao(std::string("Erro ao desfazer a transação do cliente: ") + e.what());
  }
  // After the rollback: the last unbinding of an import's slot closes its connection.
  if (FIdSessaoVinculada == 0) return;
  try {
    host::TControla_Provider::AnexaSessao(false, FIdSessaoVinculada);
  } catch (const std::exception& e) {
    host::MeuLogMessageSemExcecao(std::string("Erro ao liberar o módulo TQORMetodos: ") + e.what());
  }
}

db::Connection* TQORMetodos::ConexaoParaScripts() {
  if (FIdSessaoVinculada == 0) FIdSessaoVinculada = VinculaSessaoAtualSemVinculo();
  return ConexaoDaSessaoAtual();
}

db::Transaction& TQORMetodos::TransacaoDoScript(db::Connection& conexao, std::unique_ptr<db::Transaction>& propria) {
  // Inside a client-held transaction the script is part of it.
  if (FDBXTransaction && FConn == &conexao) return *FDBXTransaction;
  propria = std::make_unique<db::Transaction>(conexao.StartTransaction());
  return *propria;
}

std::string ArquivoDeImportacao(const std::string& caminho) {
  namespace fs = std::filesystem;
  const host::TLeIni ini = host::LeIniServidor();
  const fs::path pasta = fs::weakly_canonical(ini.LeTexto("SERVER", "IMPORT_FOLDER", host::PastaPrograma() + "importacao"));
  std::string caminhoLinux = caminho;
  for (char& c : caminhoLinux)
    if (c == '\\') c = '/';
  // The suite's Windows folder of import files stands for the import folder.
  std::string prefixo = ini.LeTexto("SERVER", "IMPORT_WINDOWS_FOLDER", "");
  for (char& c : prefixo)
    if (c == '\\') c = '/';
  auto minusculas = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (!prefixo.empty() && minusculas(caminhoLinux).rfind(minusculas(prefixo), 0) == 0)
    caminhoLinux = pasta.string() + "/" + caminhoLinux.substr(prefixo.size());
  std::error_code ec;
  const fs::path arquivo = fs::weakly_canonical(caminhoLinux, ec);
  const auto relativo = arquivo.lexically_relative(pasta);
  if (ec || relativo.empty() || *relativo.begin() == ".." || !fs::is_regular_file(arquivo, ec))
    throw std::runtime_error(fmt::format("Arquivo de importação fora da pasta permitida: {}", caminho));
  return arquivo.string();
}

std::string Executa_Script(TQORMetodos& self, std::vector<std::string> prInserts) {
  std::deque<std::string> script(prInserts.begin(), prInserts.end());
  Estado estado;
  std::unique_ptr<db::Transaction> propria;
  try {
    db::Connection* conexao = self.ConexaoParaScripts();
    if (!conexao) throw std::runtime_error("Erro interno em function TQORMetodos.Executa_Script. Connection=nil");
    db::Transaction& tr = self.TransacaoDoScript(*conexao, propria);
    ExecutaRoteiro(tr, script, estado);
    if (propria) propria->Commit();
    return "";
  } catch (const std::exception& e) {
    propria.reset();  // rolled back
    const std::string resultado =
        fmt::format("{}. Linha: {}\rSql: {}", e.what(), estado.contador + 1, estado.texto);
    if (estado.blocos) throw rpc::CallError("Erro em Execute_Script usando ExecuteBlock: " + resultado);
    return resultado;
  }
}

void ExecutaScriptTrans_StartTransaction(TQORMetodos& self) {
  if (self.FDBXTransaction) throw rpc::CallError("Só se pode chamar 1 ExecutaScriptTrans_StartTransaction");
  self.FConn = self.ConexaoParaScripts();
  if (!self.FConn)
    throw rpc::CallError("Erro interno em function TQORMetodos.ExecutaScriptTrans_StartTransaction. Connection=nil");
  self.FDBXTransaction = std::make_unique<db::Transaction>(self.FConn->StartTransaction());
}

std::string ExecutaScriptTrans(TQORMetodos& self, std::vector<std::string> prInserts) {
  if (!self.FDBXTransaction) return "Não foi chamado ExecutaScriptTrans_StartTransaction primeiro";
  std::deque<std::string> script(prInserts.begin(), prInserts.end());
  Estado estado;
  try {
    ExecutaRoteiro(*self.FDBXTransaction, script, estado);
    return "";
  } catch (const std::exception& e) {
    ExecutaScriptTrans_Rollback(self);
    // In block mode the position may lie past what is left of the script: then no statement.
    const auto posicao = static_cast<std::size_t>(estado.contador);
    const std::string elemento = posicao < script.size() ? script[posicao] : std::string();
    const std::string resultado = fmt::format("{}. Linha: {} Sql: {}", e.what(), estado.contador + 1, elemento);
    if (estado.blocos) throw rpc::CallError("Erro em ExecutaScriptTrans usando ExecuteBlock: " + resultado);
    return resultado;
  }
}

void ExecutaScriptTrans_Commit(TQORMetodos& self) {
  if (!self.FDBXTransaction) return;
  auto tr = std::move(self.FDBXTransaction);
  tr->Commit();
}

void ExecutaScriptTrans_Rollback(TQORMetodos& self) {
  if (!self.FDBXTransaction) return;
  auto tr = std::move(self.FDBXTransaction);
  tr->Rollback();
}

boost::json::array Executa_Confirmando(TQORMetodos& self, const std::vector<std::string>& prSQLs) {
  boost::json::array falhas;
  db::Connection* conexao = self.ConexaoParaScripts();
  if (!conexao) throw rpc::CallError("Erro interno em function TQORMetodos.Executa_Confirmando. Connection=nil");
  std::unique_ptr<db::Transaction> propria;
  db::Transaction& tr = self.TransacaoDoScript(*conexao, propria);
  for (const auto& sql : prSQLs) {
    try {
      tr.Execute(sql);
    } catch (const std::exception& e) {
      // A failed statement has no effect of its own; the others go on and are committed.
      falhas.emplace_back(e.what());
    }
  }
  if (propria) propria->Commit();
  return falhas;
}

namespace {

// The calling session's TQORMetodos, when the session has made one.
TQORMetodos* MetodosDaSessao() {
  const rpc::Session* sessao = rpc::CurrentSession();
  return sessao ? dynamic_cast<TQORMetodos*>(sessao->Instance("TQORMetodos")) : nullptr;
}

}  // namespace

void DesfazTransacaoMantidaDaSessao(db::Connection& conexao) {
  TQORMetodos* metodos = MetodosDaSessao();
  if (metodos && metodos->FConn == &conexao) ExecutaScriptTrans_Rollback(*metodos);
}

db::Transaction* TransacaoMantidaDaSessao(db::Connection& conexao) {
  TQORMetodos* metodos = MetodosDaSessao();
  if (!metodos || !metodos->FDBXTransaction || !metodos->FDBXTransaction->IsActive() || metodos->FConn != &conexao)
    return nullptr;
  return metodos->FDBXTransaction.get();
}

std::string Executa_Script_Asyncrono(const std::vector<std::string>& prInserts) {
  const auto limite = std::chrono::seconds(
      std::max(1, host::LeIniServidor().LeInteiro("SERVER", "ASYNC_SCRIPT_WAIT_SECONDS", 3600)));
  const auto fim = std::chrono::steady_clock::now() + limite;
  std::size_t slot = 0;
  db::Connection* conexao = nullptr;
  {
    std::unique_lock lock(host::MutexServidor);
    if (!g_slotLivre.wait_until(lock, fim, [] { return g_execucoes < kSlotsAssincronos; }))
      throw rpc::CallError("Nenhum dos 8 scripts assíncronos terminou a tempo (ASYNC_SCRIPT_WAIT_SECONDS)");
    while (!SlotsAssincronos[slot].Livre) ++slot;
    Slot& s = SlotsAssincronos[slot];
    if (!s.Conexao) s.Conexao = std::make_unique<db::Connection>();
    s.Livre = false;
    ++g_execucoes;
    conexao = s.Conexao.get();
  }
  try {
    // The slot is reserved: its connection is checked (and opened again when it never was or the
    // database dropped it) outside the main lock.
    host::VerificaConexao(*conexao);
    std::thread([conexao, slot, linhas = prInserts] {
      try {
        auto tr = conexao->StartTransaction();
        for (const auto& linha : linhas) {
          try {
            tr.Execute(linha);
          } catch (const db::DbError&) {
            // Background scripts skip what fails and commit the rest.
          }
        }
        tr.Commit();
      } catch (const std::exception& e) {
        host::MeuLogMessageSemExcecao(std::string("Erro no script assíncrono: ") + e.what());
      } catch (...) {
        host::MeuLogMessageSemExcecao("Erro no script assíncrono: exceção desconhecida");
      }
      LiberaSlotAssincrono(slot);
    }).detach();
  } catch (...) {
    // No connection, or no thread: the slot goes back and the caller is told.
    LiberaSlotAssincrono(slot);
    throw;
  }
  return "";
}

int ExecucoesAssincronas() {
  std::lock_guard lock(host::MutexServidor);
  return g_execucoes;
}

}  // namespace qor::methods
