/*
 * Brackets work under MutexServidor with a per-thread nesting count, and uses that count to decide
 * how hard ConexaoGlobal is checked before use. The first use in each section gets a full round
 * trip; later uses only get the closed and suspect checks. Reopening goes through ConnectDB.
 */
#include "host/SecaoServidor.h"

#include <stdexcept>

#include "host/Configuracao.h"
#include "host/Globais.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"

namespace qor::host {
namespace {

// The calling thread's nesting of sections, and whether its outermost section has yet to check
// ConexaoGlobal.
thread_local int tSecoes = 0;
thread_local bool tSondaPendente = false;

bool Responde(db::Connection& conexao) {
  try {
    auto tr = conexao.StartTransaction();
    tr.Query("select * from TVERSAOFDB").Close();
    tr.Commit();
    return true;
  } catch (const std::exception&) {
    // Any failure means the same here: the connection is opened again.
    return false;
  }
}

void Reabre(db::Connection& conexao) {
  // A false from ConnectDB becomes an exception carrying the text of ErroBancoIndisponivel.
  if (!TUtilitarioServidorQOR::ConnectDB(conexao)) throw std::runtime_error(ErroBancoIndisponivel());
}

}  // namespace

const char* ErroBancoIndisponivel() {
  return "Sem conexão com o banco de dados: a última tentativa de conexão falhou há pouco; tente novamente em "
         "instantes.";
}

void EntraSecaoServidor() {
  MutexServidor.lock();
  if (tSecoes++ == 0) tSondaPendente = true;
}

void SaiSecaoServidor() {
  // The tSecoes > 0 guard keeps an unmatched exit from driving the count negative; the mutex is
  // still released.
  if (tSecoes > 0 && --tSecoes == 0) tSondaPendente = false;
  MutexServidor.unlock();
}

db::Connection& ConexaoGlobalVerificada() {
  db::Connection& conexao = *ConexaoGlobal;
  // If VerificaConexao throws, the pending flag stays set, so the next use in the same section
  // probes again.
  if (tSecoes == 0 || tSondaPendente) {
    VerificaConexao(conexao);
    tSondaPendente = false;
  } else {
    PreparaConexao(conexao);
  }
  return conexao;
}

void PreparaConexao(db::Connection& conexao) {
  if (!conexao.IsOpen()) return Reabre(conexao);
  if (!conexao.Suspect()) return;
  if (Responde(conexao)) conexao.ClearSuspect();
  else Reabre(conexao);
}

void VerificaConexao(db::Connection& conexao) {
  if (!conexao.IsOpen() || !Responde(conexao)) Reabre(conexao);
}

}  // namespace qor::host
