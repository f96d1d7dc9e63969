/*
 * Builds the server's class registry from the kRegistros table, turning each entry into a
 * definition by its kind. Data server modules share one method set and get a module object made
 * per session. Method classes and the async module take their definitions from their own
 * subsystems. DSAdmin is built last from the finished list, so its class and method descriptions
 * cover every class and DSAdmin itself. The definitions are moved into the registry only after
 * DSAdmin has read them.
 */
#include "remote/ClassesServidas.h"

#include <boost/json/serialize.hpp>

#include "async/TDMClientDatasetAsync.h"
#include "methods/uServidorMetodos.h"
#include "platform/rpc/Session.h"
#include "remote/modules/TModuloServidor.h"

namespace qor::remote {
namespace {

namespace json = boost::json;

// Chooses which branch of Definicao builds an entry.
enum class Tipo { Modulo, Metodos, Async };

// nome and classe are equal in every entry except the async one, where clients ask for
// TClientDatasetAsyncSrv and TDMClientDatasetAsync serves it.
struct Registro {
  const char* nome;    // what clients ask for
  const char* classe;  // what serves it
  Tipo tipo;
};

// This order is the order of registration and of the GetServerClasses list. For the async entry,
// Definicao passes nome, not classe.
constexpr Registro kRegistros[] = {
    {"TQOR", "TQOR", Tipo::Modulo},
    {"TQORConsulta", "TQORConsulta", Tipo::Modulo},
    {"TContabilidade", "TContabilidade", Tipo::Modulo},
    {"TContabilidadeConsulta", "TContabilidadeConsulta", Tipo::Modulo},
    {"TContabilidadeEmpresa", "TContabilidadeEmpresa", Tipo::Modulo},
    {"TContabilidadeEmpresaConsulta", "TContabilidadeEmpresaConsulta", Tipo::Modulo},
    {"TLalur", "TLalur", Tipo::Modulo},
    {"TLalurConsulta", "TLalurConsulta", Tipo::Modulo},
    {"TLalurEmpresa", "TLalurEmpresa", Tipo::Modulo},
    {"TLalurEmpresaConsulta", "TLalurEmpresaConsulta", Tipo::Modulo},
    {"TControles", "TControles", Tipo::Modulo},
    {"TControlesConsulta", "TControlesConsulta", Tipo::Modulo},
    {"TControlesEmpresa", "TControlesEmpresa", Tipo::Modulo},
    {"TControlesEmpresaConsulta", "TControlesEmpresaConsulta", Tipo::Modulo},
    {"TRH", "TRH", Tipo::Modulo},
    {"TRHConsulta", "TRHConsulta", Tipo::Modulo},
    {"TRHEmpresa", "TRHEmpresa", Tipo::Modulo},
    {"TRHEmpresaConsulta", "TRHEmpresaConsulta", Tipo::Modulo},
    {"TRHFolhaPagamento", "TRHFolhaPagamento", Tipo::Modulo},
    {"TRHFolhaPagamentoConsulta", "TRHFolhaPagamentoConsulta", Tipo::Modulo},
    {"TRHFolhaPagamentoEmpresa", "TRHFolhaPagamentoEmpresa", Tipo::Modulo},
    {"TRHFolhaPagamentoEmpresaConsulta", "TRHFolhaPagamentoEmpresaConsulta", Tipo::Modulo},
    {"TEF", "TEF", Tipo::Modulo},
    {"TEFConsulta", "TEFConsulta", Tipo::Modulo},
    {"TEFEmpresa", "TEFEmpresa", Tipo::Modulo},
    {"TEFEmpresaConsulta", "TEFEmpresaConsulta", Tipo::Modulo},
    {"TQORMetodos", "TQORMetodos", Tipo::Metodos},
    {"TContabilidadeMetodos", "TContabilidadeMetodos", Tipo::Metodos},
    {"TRHMetodos", "TRHMetodos", Tipo::Metodos},
    {"TEFMetodos", "TEFMetodos", Tipo::Metodos},
    {"TLalurMetodos", "TLalurMetodos", Tipo::Metodos},
    {"TControlesMetodos", "TControlesMetodos", Tipo::Metodos},
    {"TAtivaMetodos", "TAtivaMetodos", Tipo::Metodos},
    {"TClientDatasetAsyncSrv", "TDMClientDatasetAsync", Tipo::Async},
};

// A class whose behaviour arrives with its own subsystem: for now it only has its name.
class TClasseServidor : public rpc::ServerObject {
 public:
  explicit TClasseServidor(std::string nome) : nome_(std::move(nome)) {}
  // The returned view refers to nome_, so it is valid only while the object lives.
  std::string_view ClassName() const override { return nome_; }

 private:
  std::string nome_;
};

rpc::ClassDef Definicao(const Registro& r) {
  rpc::ClassDef def;
  def.name = r.nome;
  def.className = r.classe;
  // The create lambda captures this string, so it owns its own copy of the class name.
  const std::string classe = r.classe;
  if (r.tipo == Tipo::Modulo) {
    // Each call of create makes a new TModuloServidor, given the class name and the session.
    def.create = [classe](rpc::Session& s) { return std::make_unique<TModuloServidor>(classe, s); };
    def.methods = MetodosDoModulo();
  } else if (r.tipo == Tipo::Metodos) {
    // Five method classes have their own definition functions. TLalurMetodos and TAtivaMetodos
    // fall through to DefinicaoClasseMetodos by name.
    if (classe == "TQORMetodos") return methods::DefinicaoTQORMetodos();
    if (classe == "TContabilidadeMetodos") return methods::DefinicaoTContabilidadeMetodos();
    if (classe == "TRHMetodos") return methods::DefinicaoTRHMetodos();
    if (classe == "TControlesMetodos") return methods::DefinicaoTControlesMetodos();
    if (classe == "TEFMetodos") return methods::DefinicaoTEFMetodos();
    return methods::DefinicaoClasseMetodos(classe);
  } else {
    // The async definition is named by the client-facing nome.
    return async::DefinicaoTDMClientDatasetAsync(r.nome);
  }
  // This is reached only for Tipo::Modulo; the other branches return earlier.
  return def;
}

// Describes a method as one JSON object with its class, name, parameters (name, kind, direction)
// and result. A method without a result kind gets JSON null as its result.
json::value DescreveMetodo(const rpc::ClassDef& c, const rpc::Method& m) {
  json::array params;
  for (const auto& p : m.info.params)
    params.push_back(json::object{{"name", p.name},
                                  {"kind", rpc::KindName(p.kind)},
                                  {"direction", rpc::DirectionName(p.direction)}});
  json::value result = nullptr;
  if (m.info.result) result = json::string(rpc::KindName(*m.info.result));
  return json::object{{"class", c.name}, {"method", m.info.name}, {"params", params}, {"result", result}};
}

// DSAdmin describes every class, itself included; the description is fixed at start.
rpc::ClassDef DSAdmin(const std::vector<rpc::ClassDef>& outras) {
  rpc::ClassDef admin;
  admin.name = "DSAdmin";
  admin.className = "DSAdmin";
  admin.create = [](rpc::Session&) { return std::make_unique<TClasseServidor>("DSAdmin"); };
  const auto semParametros = [](const char* nome, rpc::ValueKind kind) {
    return rpc::MethodInfo{nome, {}, kind};
  };
  admin.methods.push_back({semParametros("GetPlatformName", rpc::ValueKind::Text),
                           [](rpc::ServerObject&, const json::array&) { return rpc::Results{json::value("Linux")}; }});
  // These two handlers are filled in below, once the description text exists. The three pushes
  // must come before the description is built, so DSAdmin's own methods appear in it.
  admin.methods.push_back({semParametros("GetServerClasses", rpc::ValueKind::Json), nullptr});
  admin.methods.push_back({semParametros("GetServerMethods", rpc::ValueKind::Json), nullptr});

  json::array classes, metodos;
  // admin is not in outras, so it is added by pointer and listed after all the other classes.
  std::vector<const rpc::ClassDef*> todas;
  for (const auto& c : outras) todas.push_back(&c);
  todas.push_back(&admin);
  for (const auto* c : todas) {
    // Every class is listed with lifeCycle "Session".
    classes.push_back(json::object{{"name", c->name}, {"class", c->className}, {"lifeCycle", "Session"}});
    for (const auto& m : c->methods) metodos.push_back(DescreveMetodo(*c, m));
  }
  // Both texts are serialized once here, so every call returns the same text.
  const std::string textoClasses = json::serialize(classes), textoMetodos = json::serialize(metodos);
  // Indexes 1 and 2 are the order of the pushes above; changing that order would attach the texts
  // to the wrong methods.
  admin.methods[1].handler = [textoClasses](rpc::ServerObject&, const json::array&) {
    return rpc::Results{rpc::RawJson{textoClasses}};
  };
  admin.methods[2].handler = [textoMetodos](rpc::ServerObject&, const json::array&) {
    return rpc::Results{rpc::RawJson{textoMetodos}};
  };
  return admin;
}

}  // namespace

// Every definition must exist before DSAdmin reads them, and they are moved into the registry only
// afterwards. Otherwise DSAdmin would describe definitions that were already moved from.
rpc::ClassRegistry ClassesServidas() {
  std::vector<rpc::ClassDef> defs;
  for (const auto& r : kRegistros) defs.push_back(Definicao(r));
  rpc::ClassDef admin = DSAdmin(defs);
  rpc::ClassRegistry registry;
  for (auto& d : defs) registry.Register(std::move(d));
  registry.Register(std::move(admin));
  return registry;
}

}  // namespace qor::remote
