/*
 * Builds the remote-method class definitions the server exposes. Each one starts from Classe,
 * which takes the class's allocating methods from the key table, and then gets extra entries whose
 * lambdas read the JSON argument array by position and wrap the answer in rpc::Results. Most
 * handlers forward to functions defined elsewhere, but a few do their work here. GetDiferenca
 * reads a stored procedure on its own connection. GetEmpresaCalcular and GravarCalculo form a
 * claim-then-write pair per company and calculation type. The positions the lambdas read must
 * follow the order of each entry's declared parameters.
 */
#include "methods/uServidorMetodos.h"

#include <cmath>
#include <mutex>

#include <boost/json.hpp>

#include "helpers/ListaCertificados.h"
#include "host/Globais.h"
#include "host/SecaoServidor.h"
#include "host/TControlaProvider.h"
#include "host/uClassesServidorQOR.h"
#include "host/uMain.h"
#include "methods/AlocadorChaves.h"
#include "methods/BuscaExportacao.h"
#include "methods/ContasOnline.h"
#include "methods/EspacoDisco.h"
#include "methods/ExclusaoCascata.h"
#include "methods/Importacao.h"
#include "methods/ProdutosUnidades.h"
#include "methods/Scripts.h"
#include "methods/TQOR_Util.h"
#include "methods/VersoesModulos.h"
#include "platform/db/Connection.h"
#include "platform/db/Error.h"
#include "registries/uClasses_RH_Servidor.h"
#include "tasks/PedidosTarefas.h"
#include "web/uThreadFluvia.h"
#include "web/uThreadKaleo.h"

namespace qor::methods {
namespace {

namespace json = boost::json;
using rpc::ValueKind;

// A method class with its allocating methods from the key table.
rpc::ClassDef Classe(const std::string& nome, std::function<std::unique_ptr<rpc::ServerObject>()> cria) {
  rpc::ClassDef def;
  def.name = nome;
  def.className = nome;
  // The creation lambda ignores the session it is given and only calls cria; cria is moved in, so
  // the definition owns its own copy.
  def.create = [cria = std::move(cria)](rpc::Session&) { return cria(); };
  // Every definition below appends with push_back, so the key-table methods always come first in
  // def.methods.
  def.methods = MetodosDeChaves(nome);
  return def;
}

}  // namespace

// Runs under MutexDiferenca, so only one difference query runs at a time, and it opens a
// connection of its own rather than the session's. It returns 0 when the procedure yields no row
// or a null difference.
double GetDiferenca(std::int64_t prCodEmp, const std::string& prDataInicial, const std::string& prDataFinal,
                    std::int64_t prContabilizacao) {
  std::lock_guard lock(host::MutexDiferenca);
  db::Connection conexao;
  host::TUtilitarioServidorQOR::ConnectDB(conexao);
  auto tr = conexao.StartTransaction();
  // The dates go as bound text, which the database reads as it would read quoted literals.
  const std::vector<db::Value> params = {prCodEmp, prDataInicial, prDataFinal, prContabilizacao};
  // The procedure's last two arguments are fixed at 0, and only the first row it returns is read.
  auto q = tr.Query(
      "select prData, prDebito, prCredito, prDiferenca from SP_RETORNA_DIFERENCAS_VSUC_TLAN(?,?,?,?,0,0)", params);
  double diferenca = 0;
  // The result is rounded to four decimals for the Currency result kind: 12.345678 becomes
  // round(123456.78) / 10000 = 12.3457.
  if (q.Next() && !q.IsNull(q.IndexOf("PRDIFERENCA")))
    diferenca = std::round(q.GetDouble(q.IndexOf("PRDIFERENCA")) * 10000.0) / 10000.0;  // currency
  q.Close();
  tr.Commit();
  return diferenca;
}

// This is the script and import class. Lambdas that need the object reach it through eu, and
// entries are added in the order below, after the key methods.
rpc::ClassDef DefinicaoTQORMetodos() {
  rpc::ClassDef def = Classe("TQORMetodos", [] { return std::make_unique<TQORMetodos>(); });
  def.methods.push_back({{"GetTotalTirelsConectadosEFecha", {}, ValueKind::Integer},
                         [](rpc::ServerObject&, const json::array&) {
                           // The server's active-connection count is taken while MutexServidor is
                           // held.
                           std::lock_guard lock(host::MutexServidor);
                           return rpc::Results{json::value(host::Servico().ConexoesAtivas())};
                         }});
  def.methods.push_back(
      {{"GetChaveProduto",
        {{"prCODGEN", ValueKind::Integer}, {"prCODSER", ValueKind::Integer}, {"prCODTIPOSER", ValueKind::Integer},
         {"prCODCOMBANP", ValueKind::Integer}, {"prCODTIPO", ValueKind::Integer}, {"prAPELIDOUNICO", ValueKind::Text},
         {"prDESCRICAOUNICA", ValueKind::Text}, {"prCODIGOEAN", ValueKind::Text}, {"prCODSAIDA", ValueKind::Text}},
        ValueKind::Integer},
       [](rpc::ServerObject&, const json::array& a) {
         // The nine arguments fill TProdutoRequisitado in declaration order, five integers and
         // then four texts. as_int64 and as_string throw when a value is of another kind, so a
         // wrongly typed argument fails the call.
         TProdutoRequisitado p{a[0].as_int64(), a[1].as_int64(), a[2].as_int64(), a[3].as_int64(), a[4].as_int64(),
                               std::string(a[5].as_string()), std::string(a[6].as_string()),
                               std::string(a[7].as_string()), std::string(a[8].as_string())};
         return rpc::Results{json::value(GetChaveProduto(p))};
       }});
  def.methods.push_back({{"GetChaveProdutoCadastro", {}, ValueKind::Integer}, [](rpc::ServerObject&, const json::array&) {
                           return rpc::Results{json::value(GetChaveProdutoCadastro())};
                         }});
  def.methods.push_back({{"GetCodigo_UnidadeMedida_Integracao", {{"prApelidos", ValueKind::Json}}, ValueKind::Json},
                         [](rpc::ServerObject&, const json::array& a) {
                           if (!a[0].is_array()) throw rpc::CallError("prApelidos deve ser uma lista de textos");
                           std::vector<std::string> apelidos;
                           // An argument that is not an array is refused. Inside the list, an
                           // element that is not a string is passed as its JSON text: 5 becomes
                           // "5" and null becomes "null".
                           for (const auto& v : a[0].as_array())
                             apelidos.push_back(v.is_string() ? std::string(v.get_string()) : json::serialize(v));
                           // The answer is already JSON text, so it is wrapped as RawJson rather
                           // than as a string value.
                           return rpc::Results{rpc::RawJson{GetCodigo_UnidadeMedida_Integracao(apelidos)}};
                         }});
  // Every script method shares this converter. Elements keep their order, and any element that is
  // not a string becomes its JSON text, so ["x", 1] yields "x" and "1".
  auto textos = [](const json::value& v) {
    if (!v.is_array()) throw rpc::CallError("O script deve ser uma lista de comandos");
    std::vector<std::string> linhas;
    for (const auto& e : v.as_array()) linhas.push_back(e.is_string() ? std::string(e.get_string()) : json::serialize(e));
    return linhas;
  };
  // The static_cast is unchecked. It relies on every object of this class coming from the create
  // lambda above, which makes a TQORMetodos.
  auto eu = [](rpc::ServerObject& o) -> TQORMetodos& { return static_cast<TQORMetodos&>(o); };
  // This one parameter description is reused by every method that takes a script list.
  const rpc::ParamInfo script{"prInserts", ValueKind::Json};
  // The handlers capture by value because they are stored and outlive this function; capturing
  // textos, eu and script by reference would leave them dangling.
  def.methods.push_back({{"Executa_Script", {script}, ValueKind::Text}, [=](rpc::ServerObject& o, const json::array& a) {
                           return rpc::Results{json::value(Executa_Script(eu(o), textos(a[0])))};
                         }});
  def.methods.push_back({{"ExecutaScriptTrans_StartTransaction", {}, {}}, [=](rpc::ServerObject& o, const json::array&) {
                           ExecutaScriptTrans_StartTransaction(eu(o));
                           return rpc::Results{};
                         }});
  def.methods.push_back({{"ExecutaScriptTrans", {script}, ValueKind::Text}, [=](rpc::ServerObject& o, const json::array& a) {
                           return rpc::Results{json::value(ExecutaScriptTrans(eu(o), textos(a[0])))};
                         }});
  def.methods.push_back({{"ExecutaScriptTrans_Commit", {}, {}}, [=](rpc::ServerObject& o, const json::array&) {
                           ExecutaScriptTrans_Commit(eu(o));
                           return rpc::Results{};
                         }});
  def.methods.push_back({{"ExecutaScriptTrans_Rollback", {}, {}}, [=](rpc::ServerObject& o, const json::array&) {
                           ExecutaScriptTrans_Rollback(eu(o));
                           return rpc::Results{};
                         }});
  def.methods.push_back({{"Executa_Confirmando", {{"prSQLs", ValueKind::Json}}, ValueKind::Json},
                         [=](rpc::ServerObject& o, const json::array& a) {
                           return rpc::Results{json::value(Executa_Confirmando(eu(o), textos(a[0])))};
                         }});
  // This method does not use the session object: the background script takes one of the eight
  // shared slots, not the session's connection.
  def.methods.push_back({{"Executa_Script_Asyncrono", {script}, ValueKind::Text},
                         [=](rpc::ServerObject&, const json::array& a) {
                           return rpc::Results{json::value(Executa_Script_Asyncrono(textos(a[0])))};
                         }});
  // The import session's end starts the clean-up of its tables.
  host::IniciaLimpezaImportacao = IniciaTThreadDropTablesImport;
  // The host calls these hooks at the end of an import session. AntesDeFecharImportacao rolls back
  // a client-held transaction on that connection before it closes. Both hooks are assigned again
  // each time this definition is built.
  host::AntesDeFecharImportacao = DesfazTransacaoMantidaDaSessao;
  def.methods.push_back({{"SetImportacaoSistemasVisuais", {}, {}}, [](rpc::ServerObject&, const json::array&) {
                           SetImportacaoSistemasVisuais();
                           return rpc::Results{};
                         }});
  def.methods.push_back({{"SetDropTablesImport", {{"Values", ValueKind::Text}}, {}},
                         [](rpc::ServerObject&, const json::array& a) {
                           SetDropTablesImport(std::string(a[0].as_string()));
                           return rpc::Results{};
                         }});
  def.methods.push_back({{"Executa_Script_ImportacaoConcorrentes", {script}, ValueKind::Text},
                         [=](rpc::ServerObject& o, const json::array& a) {
                           return rpc::Results{json::value(Executa_Script_ImportacaoConcorrentes(eu(o), textos(a[0])))};
                         }});
  def.methods.push_back({{"Executa_Delete", {{"prParametrosX", ValueKind::Json}}, ValueKind::Json},
                         [=](rpc::ServerObject& o, const json::array& a) {
                           const auto pedido = textos(a[0]);
                           // At least a table and a condition are required, and elements after the
                           // second are ignored. Each text that comes back becomes one element of
                           // the answer array.
                           if (pedido.size() < 2) throw rpc::CallError("Executa_Delete espera [tabela, condição]");
                           json::array bloqueios;
                           for (auto& t : Executa_Delete(eu(o), pedido[0], pedido[1])) bloqueios.emplace_back(t);
                           return rpc::Results{json::value(std::move(bloqueios))};
                         }});
  def.methods.push_back({{"Executa_UpdateContaLine",
                          {{"prPlano", ValueKind::Integer}, {"prChave", ValueKind::Integer}, {"prCampo", ValueKind::Text},
                           {"prValorNovo", ValueKind::Integer}, {"prValorAnt", ValueKind::Integer},
                           {"prDeb", ValueKind::Integer}, {"prCred", ValueKind::Integer}, {"prHist", ValueKind::Integer},
                           {"prClassiNatPrazo", ValueKind::Text}, {"prListaClassficacoes", ValueKind::Json}},
                          ValueKind::Text},
                         [=](rpc::ServerObject& o, const json::array& a) {
                           // prListaClassficacoes must be a JSON array. The record takes positions
                           // 0, 1, 2, 3 and 8, and the list's non-string elements become their
                           // JSON text.
                           if (!a[9].is_array()) throw rpc::CallError("prListaClassficacoes deve ser uma lista de textos");
                           // prValorAnt, prDeb, prCred and prHist are not used: the row is read again.
                           AlteracaoContaOnline alteracao{a[0].as_int64(), a[1].as_int64(), std::string(a[2].as_string()),
                                                          a[3].as_int64(), std::string(a[8].as_string()), {}};
                           for (const auto& c : a[9].as_array())
                             alteracao.prListaClassficacoes.push_back(c.is_string() ? std::string(c.get_string())
                                                                                    : json::serialize(c));
                           return rpc::Results{json::value(Executa_UpdateContaLine(eu(o), alteracao))};
                         }});
  def.methods.push_back({{"GetDAOSearch", {{"prCommandText", ValueKind::Text}}, ValueKind::Json},
                         [=](rpc::ServerObject& o, const json::array& a) {
                           return rpc::Results{json::value(GetDAOSearch(eu(o), std::string(a[0].as_string())))};
                         }});
  // Three integer methods with no arguments share one handler shape. The init-capture copies each
  // entry's function pointer into its own lambda, since a structured binding cannot be captured
  // directly before C++20.
  for (const auto& [nome, consulta] : {std::pair{"getEspacoHD", &getEspacoHD}, std::pair{"getTamanhoBanco", &getTamanhoBanco},
                                      std::pair{"GetNaoEntraTirelHDSemEspacoMB", &GetNaoEntraTirelHDSemEspacoMB}})
    def.methods.push_back({{nome, {}, ValueKind::Integer}, [consulta = consulta](rpc::ServerObject&, const json::array&) {
                             return rpc::Results{json::value(consulta())};
                           }});
  // The common names of the server's certificate folder, one a line, each ended by CR LF. Nothing
  // needs registering first: the folder is read with OpenSSL.
  def.methods.push_back({{"GetListaCertificadosServidor", {}, ValueKind::Text}, [](rpc::ServerObject&, const json::array&) {
                           std::string texto;
                           // An empty certificate list gives an empty text.
                           for (const std::string& nome : helpers::ListaCertificados()) texto += nome + "\r\n";
                           return rpc::Results{json::value(texto)};
                         }});
  def.methods.push_back({{"SetModuloVersao", {{"prVersao", ValueKind::Text}, {"prSistema", ValueKind::Integer}}, {}},
                         [](rpc::ServerObject&, const json::array& a) {
                           // The parameters are declared version first and system second, so the
                           // slot number is a[1]. It is narrowed to int before DefineVersaoModulo
                           // checks its range.
                           DefineVersaoModulo(static_cast<int>(a[1].as_int64()), std::string(a[0].as_string()));
                           return rpc::Results{};
                         }});
  return def;
}

// This is the accounting class. Its one extra method sends the rounded double from GetDiferenca as
// a Currency value.
rpc::ClassDef DefinicaoTContabilidadeMetodos() {
  rpc::ClassDef def =
      Classe("TContabilidadeMetodos", [] { return std::make_unique<TMetodosPadrao>("TContabilidadeMetodos"); });
  def.methods.push_back({{"GetDiferenca",
                          {{"prCodEmp", ValueKind::Integer},
                           {"prDataInicial", ValueKind::Text},
                           {"prDataFinal", ValueKind::Text},
                           {"prContabilizacao", ValueKind::Integer}},
                          ValueKind::Currency},
                         [](rpc::ServerObject&, const json::array& a) {
                           return rpc::Results{json::value(GetDiferenca(a[0].as_int64(), std::string(a[1].as_string()),
                                                                        std::string(a[2].as_string()),
                                                                        a[3].as_int64()))};
                         }});
  return def;
}

// An unknown calculation type gives false without taking the lock. Otherwise the company is added
// for that type and AddEmpresa's answer is returned unchanged; GravarCalculo removes the company
// again.
bool GetEmpresaCalcular(std::int64_t prEmpresa, std::int64_t prTipoCalculo) {
  registries::TCalculoFolha* calculo = registries::CalculoFolha(prTipoCalculo);
  if (!calculo) return false;
  // TTravaServidor holds MutexServidor until the return, so this add cannot interleave with the
  // RemoveEmpresa in GravarCalculo, which takes the same lock.
  TTravaServidor trava;
  return calculo->AddEmpresa(prEmpresa);
}

// Runs a calculation's statements in one transaction on a fresh connection, then removes the
// company added by GetEmpresaCalcular. It returns 0 when every statement ran. Otherwise it returns
// the index of the first statement that raised a db::DbError, with the whole transaction rolled
// back.
std::int64_t GravarCalculo(std::int64_t prEmpresa, std::int64_t prTipoCalculo, const json::array& prInserts) {
  std::int64_t resultado = 0;
  // The claim is released whatever happens to the statements.
  struct Libera {
    std::int64_t empresa, tipo;
    // The destructor runs on every exit, including the throw when the database cannot be reached
    // and any exception other than DbError. It looks the calculation up again by type, so an
    // unknown type removes nothing.
    ~Libera() {
      if (registries::TCalculoFolha* c = registries::CalculoFolha(tipo)) {
        std::lock_guard lock(host::MutexServidor);
        c->RemoveEmpresa(empresa);
      }
    }
  } libera{prEmpresa, prTipoCalculo};
  // Each call opens a new connection, not the calling session's.
  db::Connection conexao;
  // Nothing written must never read as success: a database that cannot be reached is an error.
  if (!host::TUtilitarioServidorQOR::ConnectDB(conexao)) throw rpc::CallError(host::ErroBancoIndisponivel());
  auto tr = conexao.StartTransaction();
  for (std::size_t i = 0; i < prInserts.size(); ++i) {
    try {
      // An element that is not a string is sent as an empty statement. Only db::DbError is turned
      // into a position; any other exception leaves the function.
      tr.Execute(prInserts[i].is_string() ? std::string_view(prInserts[i].get_string()) : std::string_view());
    } catch (const db::DbError&) {
      // The calculation reports the failing statement by its position and keeps nothing.
      resultado = static_cast<std::int64_t>(i);
      // With three statements where the second fails, i is 1, so 1 is returned and the first
      // statement's write is undone.
      tr.Rollback();
      return resultado;
    }
  }
  // This line is reached only when every statement ran; an empty list commits nothing and returns
  // 0.
  tr.Commit();
  return resultado;
}

// This is the HR class: the calculation pair plus four Kaleo runs that differ only in mode.
rpc::ClassDef DefinicaoTRHMetodos() {
  rpc::ClassDef def = Classe("TRHMetodos", [] { return std::make_unique<TMetodosPadrao>("TRHMetodos"); });
  def.methods.push_back({{"GetEmpresaCalcular",
                          {{"prEmpresa", ValueKind::Integer}, {"prTipoCalculo", ValueKind::Integer}},
                          ValueKind::Boolean},
                         [](rpc::ServerObject&, const json::array& a) {
                           return rpc::Results{json::value(GetEmpresaCalcular(a[0].as_int64(), a[1].as_int64()))};
                         }});
  def.methods.push_back({{"GravarCalculo",
                          {{"prEmpresa", ValueKind::Integer},
                           {"prTipoCalculo", ValueKind::Integer},
                           {"prInserts", ValueKind::Json}},
                          ValueKind::Integer},
                         [](rpc::ServerObject&, const json::array& a) {
                           // The argument must be an array; its elements are checked one by one
                           // inside GravarCalculo.
                           if (!a[2].is_array()) throw rpc::CallError("prInserts deve ser uma lista de comandos");
                           return rpc::Results{json::value(GravarCalculo(a[0].as_int64(), a[1].as_int64(), a[2].as_array()))};
                         }});
  // The HR-portal runs: each asks the worker for its own run and waits, bounded by
  // [SERVER] KALEO_WAIT_SECONDS, for that run's text.
  const auto kaleo = [&def](const char* nome, web::ModoKaleo modo) {
    // def is captured by reference only for the four calls made within this function. The stored
    // handler captures just the mode.
    def.methods.push_back({{nome, {}, ValueKind::Text}, [modo](rpc::ServerObject&, const json::array&) {
                             auto* w = web::ThreadKaleo();
                             // Without a running worker the call fails at once instead of waiting.
                             if (w == nullptr) throw rpc::CallError("A sincronização com o Kaleo Social não foi iniciada.");
                             return rpc::Results{json::value(web::ExecutaKaleoEAguarda(*w, modo, web::EsperaKaleoConfigurada()))};
                           }});
  };
  kaleo("ExecuteKaleo", web::ModoKaleo::Completo);
  kaleo("ExecuteBaixarKaleo", web::ModoKaleo::Baixar);
  kaleo("ExecuteEnviarKaleo", web::ModoKaleo::Enviar);
  kaleo("ExecuteBloqueioKaleo", web::ModoKaleo::Bloqueio);
  return def;
}

rpc::ClassDef DefinicaoTControlesMetodos() {
  // This is the control class: six task-worker requests, each of which only posts to the shared
  // request object.
  rpc::ClassDef def = Classe("TControlesMetodos", [] { return std::make_unique<TMetodosPadrao>("TControlesMetodos"); });
  // The task worker's requests: each call only posts, the worker takes it within a second.
  const auto semArgumentos = [&def](const char* nome, void (*posta)(tasks::TPedidosTarefas&)) {
    // The function pointer is the only captured value, so every entry built here differs only in
    // name and target.
    def.methods.push_back({{nome, {}, {}}, [posta](rpc::ServerObject&, const json::array&) {
                             posta(tasks::PedidosTarefas());
                             return rpc::Results{};
                           }});
  };
  const auto comEmpresa = [&def](const char* nome, const char* argumento,
                                 void (*posta)(std::int32_t, tasks::TPedidosTarefas&)) {
    def.methods.push_back({{nome, {{argumento, ValueKind::Integer}}, {}}, [posta](rpc::ServerObject&, const json::array& a) {
                             // The integer argument is narrowed to std::int32_t before it is
                             // posted.
                             posta(static_cast<std::int32_t>(a[0].as_int64()), tasks::PedidosTarefas());
                             return rpc::Results{};
                           }});
  };
  // The two requests that take a company declare their argument under different names, CodEmp and
  // Empresa, and each name is part of its method's signature.
  comEmpresa("ExecuteThreadTarefas", "CodEmp", &tasks::ExecuteThreadTarefas);
  semArgumentos("ExecutaThreadTarefas_Baixa", &tasks::ExecutaThreadTarefas_Baixa);
  semArgumentos("ExecuteThreadTarefas_eMail", &tasks::ExecuteThreadTarefas_eMail);
  semArgumentos("ExecuteThreadTarefas_Web", &tasks::ExecuteThreadTarefas_Web);
  comEmpresa("ExecuteThreadTarefas_Totais", "Empresa", &tasks::ExecuteThreadTarefas_Totais);
  semArgumentos("ExecuteThreadTarefas_all", &tasks::ExecuteThreadTarefas_all);
  return def;
}

rpc::ClassDef DefinicaoTEFMetodos() {
  rpc::ClassDef def = Classe("TEFMetodos", [] { return std::make_unique<TMetodosPadrao>("TEFMetodos"); });
  // The invoice-notice worker's list; without a worker there is nothing to report or refresh.
  def.methods.push_back({{"GetListaEmpresasFluvia", {}, ValueKind::Text}, [](rpc::ServerObject&, const json::array&) {
                           const auto* fluvia = web::ThreadFluvia();
                           // An absent worker gives an empty text here and makes the refresh call
                           // do nothing. Neither raises an error, unlike the Kaleo methods of
                           // TRHMetodos.
                           return rpc::Results{json::value(fluvia ? fluvia->ListaEmpresas() : std::string())};
                         }});
  def.methods.push_back({{"SetExecutarGetListaEmpresasFluvia", {}, {}}, [](rpc::ServerObject&, const json::array&) {
                           if (auto* fluvia = web::ThreadFluvia()) fluvia->ExecutarAgora();
                           return rpc::Results{};
                         }});
  return def;
}

// Any other class name gets only its key-table methods and a plain TMetodosPadrao. nome is
// captured by value, so each created object carries that name after this call returns.
rpc::ClassDef DefinicaoClasseMetodos(const std::string& nome) {
  return Classe(nome, [nome] { return std::make_unique<TMetodosPadrao>(nome); });
}

}  // namespace qor::methods
