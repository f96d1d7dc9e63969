/*
 * The base data module binds to its session's slot connection when constructed and unbinds in the
 * destructor. Provider names resolve first among the on-demand providers that GetProviderName
 * registered in FSobDemanda, then among the module's catalogue entries, whose providers are
 * created lazily into FProjetados. MetodosDoModulo's handlers cast the called object to this class
 * and route each client call here. An AS_ call resolves its provider, then takes the connection
 * through Conexao, which prepares it, and runs under the session's held transaction.
 */
#include "remote/modules/TModuloServidor.h"

#include <cctype>

#include <boost/json.hpp>

#include "host/EventLog.h"
#include "host/SecaoServidor.h"
#include "host/uClassesServidorQOR.h"
#include "methods/Scripts.h"
#include "platform/db/Connection.h"
#include "platform/packet/DataPacket.h"
#include "platform/provider/DataSetProvider.h"
#include "platform/rpc/Session.h"
#include "remote/modules/Catalogo.h"

namespace qor::remote {
namespace {

namespace json = boost::json;

// Byte-wise and letter case aside: "Cliente" and "CLIENTE" match, while a length difference fails
// at once; the unsigned char cast keeps tolower away from negative chars.
bool MesmoNome(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Objects and arrays among the parameters are refused with a CallError the client receives.
db::Value ValorDoParametro(const json::value& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  if (v.is_string()) return std::string(v.get_string());
  throw rpc::CallError("Parameters of a provider are numbers, texts, booleans or null");
}

// Unchecked cast: the method table below must only be served for classes built on TModuloServidor.
TModuloServidor& Modulo(rpc::ServerObject& o) { return static_cast<TModuloServidor&>(o); }

// as_string throws when the argument is not a JSON string, which fails the call.
std::string Texto(const json::value& v) { return std::string(v.as_string()); }

}  // namespace

TModuloServidor::TModuloServidor(std::string nomeClasse, rpc::Session& sessao)
    : FNomeClasse(std::move(nomeClasse)),
      FIdSessao(sessao.Id()),
      FConexao(host::TControla_Provider::AnexaSessao(true, sessao.Id())) {
  // Only the TQOR class starts the workers; every other module only binds the connection in the
  // initialiser list above.
  if (FNomeClasse != "TQOR") return;
  try {
    // The first session's main module starts the background workers.
    host::TUtilitarioServidorQOR::Iniciar_ThreadPlexa();
    host::TUtilitarioServidorQOR::Iniciar_ThreadTarefas();
    host::TUtilitarioServidorQOR::Iniciar_ThreadKaleo();
    host::TUtilitarioServidorQOR::Iniciar_ThreadFluvia();
    host::TUtilitarioServidorQOR::Iniciar_ThreadQCESocial();
    host::TUtilitarioServidorQOR::Iniciar_ThreadQCKaleo();
  } catch (...) {
    // The module is not made, so no destructor will unbind it.
    host::TControla_Provider::AnexaSessao(false, FIdSessao);
    throw;
  }
}

TModuloServidor::~TModuloServidor() {
  try {
    // Designed providers are destroyed and the on-demand ones released before the session is
    // unbound.
    FProjetados.clear();
    host::TControla_Provider::LiberaProviders(FSobDemanda, "", "");
    host::TControla_Provider::AnexaSessao(false, FIdSessao);
  } catch (const std::exception& e) {
    // A destructor must not throw; the slot stays held, which the log tells.
    host::MeuLogMessageSemExcecao("Erro ao liberar o módulo " + FNomeClasse + ": " + e.what());
  }
}

db::Connection& TModuloServidor::Conexao() const {
  // Needs a binding from the constructor; each call prepares the connection again before handing
  // it out.
  if (!FConexao) throw rpc::CallError("The module " + FNomeClasse + " has no session connection");
  // A connection the database dropped fails the call that met it; the next call opens it again.
  host::PreparaConexao(*FConexao);
  return *FConexao;
}

std::string TModuloServidor::GetProviderName(const std::string& prTableName, const std::string& prNomeProvider) {
  // TControlesEmpresa and its query variant answer an empty name and create nothing.
  if (!TemConjuntoDesignado(FNomeClasse)) return "";
  return host::TControla_Provider::CriaProvider(FSobDemanda, prTableName, prNomeProvider);
}

void TModuloServidor::FreeProviderName(const std::string& prTableName, const std::string& prNomeProvider) {
  host::TControla_Provider::LiberaProviders(FSobDemanda, prTableName, prNomeProvider);
}

std::vector<std::string> TModuloServidor::ProviderNames() const {
  std::vector<std::string> nomes;
  for (const auto& e : ProvidersDoModulo(FNomeClasse)) nomes.push_back(e.provider);
  // Only registered on-demand entries are listed; unregistered ones stay hidden from the client.
  for (const auto& e : FSobDemanda)
    if (e.registrado) nomes.push_back(e.provider->Name());
  return nomes;
}

provider::DataSetProvider& TModuloServidor::Provider(const std::string& nome) {
  // On-demand providers are searched first, so one named like a catalogue entry shadows it.
  for (auto& e : FSobDemanda)
    if (e.registrado && MesmoNome(e.provider->Name(), nome)) return *e.provider;
  for (const auto& e : ProvidersDoModulo(FNomeClasse)) {
    if (!MesmoNome(e.provider, nome)) continue;
    // Keyed by the catalogue's spelling, so asking for "px" or "PX" reuses the single provider
    // made for "PX".
    auto& slot = FProjetados[e.provider];
    if (!slot) {
      slot = std::make_unique<provider::DataSetProvider>(e.provider, e.comando, e.maxBlob);
      // Every catalogue provider gets the same update-mode hook when it is made.
      slot->OnUpdateData = host::TControla_Provider::DefineModoAtualizacao;
    }
    return *slot;
  }
  throw rpc::CallError("Provider not exported: " + nome);
}

std::vector<rpc::Method> MetodosDoModulo() {
  using rpc::Direction;
  using rpc::ValueKind;
  std::vector<rpc::Method> m;
  // Handlers read arguments by position, so each index must follow the order of the declared
  // parameters.
  m.push_back({{"GetProviderName",
                {{"prTableName", ValueKind::Text}, {"prNomeProvider", ValueKind::Text}},
                ValueKind::Text},
               [](rpc::ServerObject& o, const json::array& a) {
                 return rpc::Results{json::value(Modulo(o).GetProviderName(Texto(a[0]), Texto(a[1])))};
               }});
  m.push_back({{"FreeProviderName", {{"prTableName", ValueKind::Text}, {"prNomeProvider", ValueKind::Text}}, {}},
               [](rpc::ServerObject& o, const json::array& a) {
                 Modulo(o).FreeProviderName(Texto(a[0]), Texto(a[1]));
                 return rpc::Results{};
               }});
  m.push_back({{"AS_GetProviderNames", {}, ValueKind::Json}, [](rpc::ServerObject& o, const json::array&) {
                 json::array nomes;
                 for (auto& n : Modulo(o).ProviderNames()) nomes.emplace_back(n);
                 return rpc::Results{json::value(std::move(nomes))};
               }});
  m.push_back({{"AS_GetRecords",
                {{"ProviderName", ValueKind::Text},
                 {"Count", ValueKind::Integer},
                 {"CommandText", ValueKind::Text},
                 {"Params", ValueKind::Json}},
                ValueKind::Packet},
               [](rpc::ServerObject& o, const json::array& a) {
                 TModuloServidor& modulo = Modulo(o);
                 std::vector<db::Value> params;
                 // Anything but an array, such as null, means the command runs without parameters.
                 if (a[3].is_array())
                   for (const auto& v : a[3].as_array()) params.push_back(ValorDoParametro(v));
                 // The provider is resolved before the connection, so an unknown name fails
                 // without preparing the database.
                 provider::DataSetProvider& p = modulo.Provider(Texto(a[0]));
                 db::Connection& conexao = modulo.Conexao();
                 // A fetch is read for its answer alone: if the client goes, it stops on the server.
                 rpc::CancelableRead leitura([&conexao] { conexao.Cancel(); });
                 // The packet is already JSON text, passed through as raw JSON rather than parsed
                 // again; Count is narrowed to int.
                 return rpc::Results{rpc::RawJson{p.GetRecords(conexao, static_cast<int>(a[1].as_int64()), Texto(a[2]),
                                                               params, packet::PacketForm::JsonString,
                                                               methods::TransacaoMantidaDaSessao(conexao))}};
               }});
  m.push_back({{"AS_ApplyUpdates",
                {{"ProviderName", ValueKind::Text},
                 {"Delta", ValueKind::Packet},
                 {"MaxErrors", ValueKind::Integer},
                 {"ErrorCount", ValueKind::Integer, Direction::Out}},
                ValueKind::Packet},
               [](rpc::ServerObject& o, const json::array& a) {
                 TModuloServidor& modulo = Modulo(o);
                 provider::DataSetProvider& p = modulo.Provider(Texto(a[0]));
                 db::Connection& conexao = modulo.Conexao();
                 const provider::ApplyResult r = p.ApplyUpdates(conexao, Texto(a[1]), static_cast<int>(a[2].as_int64()),
                                                                methods::TransacaoMantidaDaSessao(conexao));
                 // ErrorCount, the declared out parameter, comes first, then the error packet
                 // returned as the call's value.
                 return rpc::Results{json::value(r.errorCount), json::value(r.errorPacket)};
               }});
  return m;
}

}  // namespace qor::remote
