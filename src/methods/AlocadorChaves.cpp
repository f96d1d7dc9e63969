#include "methods/AlocadorChaves.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <stdexcept>

#include <boost/json.hpp>

#include "platform/rpc/Values.h"
#include <fmt/format.h>

#include "host/Globais.h"
#include "host/Rotinas.h"
#include "methods/TQOR_Util.h"
#include "methods/uServidorMetodos.h"
#include "platform/db/Connection.h"
#include "registries/uClassesOnLine.h"
#include "registries/uClassesonLine_Empresa.h"
#include "registries/uClasses_QOR_Servidor.h"
#include "registries/uClasses_RH_Servidor.h"

namespace qor::methods {

std::string_view TextoChavesMetodos();  // generated from ChavesMetodos.tsv at build time

namespace {

// The one method whose keys (and result) are 64-bit: the keys of the eSocial files.
bool ChaveLarga(const TDescritorChave& d) { return d.metodo == "GetChaveArqESocial"; }

using host::Maiusculas;

namespace json = boost::json;

std::vector<std::string> ListaDeTexto(std::string_view texto) {
  std::vector<std::string> itens;
  std::size_t start = 0;
  while (start < texto.size()) {
    const auto virgula = texto.find(',', start);
    itens.emplace_back(texto.substr(start, virgula - start));
    if (virgula == std::string_view::npos) break;
    start = virgula + 1;
  }
  return itens;
}

std::vector<TDescritorChave> Carrega() {
  std::vector<TDescritorChave> todos;
  std::string_view texto = TextoChavesMetodos();
  std::size_t numero = 0;
  while (!texto.empty()) {
    const auto fim = texto.find('\n');
    const std::string_view linha = texto.substr(0, fim);
    texto = fim == std::string_view::npos ? std::string_view() : texto.substr(fim + 1);
    ++numero;
    if (linha.empty() || linha.front() == '#') continue;
    const auto c = host::Divide(linha, "\t");
    if (c.size() != 13) throw std::logic_error(fmt::format("key table line {} is malformed", numero));
    std::string consulta(c[4]);
    for (std::size_t at; (at = consulta.find("\\n")) != std::string::npos;) consulta.replace(at, 2, "\n");
    todos.push_back({std::string(c[0]), std::string(c[1]), std::string(c[2]), ListaDeTexto(c[3]), consulta,
                     std::string(c[5]), std::string(c[6]), std::string(c[7]), std::string(c[8]),
                     std::string(c[9]), std::string(c[10]), std::string(c[11]), std::string(c[12])});
  }
  return todos;
}

using Argumentos = std::map<std::string, json::value>;

const TDescritorChave* Procura(std::string_view classe, std::string_view metodo);

bool EhInteiro(std::string_view t) {
  std::int64_t v = 0;
  auto [fim, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && ec == std::errc() && fim == t.data() + t.size();
}

bool EhIdentificador(std::string_view t) {
  if (t.empty() || !(std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_')) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  });
}

// The text an argument puts into a statement. Numbers go in decimal; the few text arguments are
// table and field names, or numbers sent as text, and anything else is refused: what a client
// sends must not change what the statement does.
std::string TextoDoArgumento(const std::string& nome_, const json::value& v) {
  const std::string& nome = nome_;
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_string()) {
    const std::string_view t = v.get_string();
    const bool nome = nome_ == "prNomeTabela" || nome_ == "prNomeCampo";
    if (EhInteiro(t) || (nome && EhIdentificador(t))) return std::string(t);
  }
  throw rpc::CallError(fmt::format("Valor inválido para {}: {}", nome, json::serialize(v)));
}

std::int64_t Inteiro(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_string() && EhInteiro(std::string_view(v.get_string()))) return std::stoll(std::string(v.get_string()));
  throw rpc::CallError("Valor inválido: " + json::serialize(v));
}

// A number ("12", "-3", "1.5") or an SQL string literal whose inner quotes are doubled ("'SP'",
// "'D''Ávila'"): the two forms a key value may take as it stands in a filter.
bool EhValorSql(std::string_view t) {
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    const std::string_view dentro = t.substr(1, t.size() - 2);
    for (std::size_t i = 0; i < dentro.size(); ++i)
      if (dentro[i] == '\'' && (i + 1 >= dentro.size() || dentro[++i] != '\'')) return false;
    return true;
  }
  double d = 0;
  auto [fim, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  return !t.empty() && ec == std::errc() && fim == t.data() + t.size() && std::isdigit(static_cast<unsigned char>(t.back()));
}

// The primary-key filter and cache key of the GIA occurrences: "(c = v) and ..." and "c=v|...",
// pairs taken by index while both arrays have one. Names must be identifiers (and columns of the
// table, checked before); values go in as they stand when they are numbers or quoted literals, and
// anything else is refused.
std::pair<std::string, std::string> ChavesPK(const Argumentos& args) {
  const json::value& campos = args.at("prCamposPK");
  const json::value& valores = args.at("prValoresPK");
  std::string filtro, chave;
  if (!campos.is_array() || !valores.is_array()) throw rpc::CallError("prCamposPK e prValoresPK devem ser listas");
  const auto& c = campos.get_array();
  const auto& v = valores.get_array();
  for (std::size_t i = 0; i < c.size() && i < v.size(); ++i) {
    if (!c[i].is_string() || !EhIdentificador(std::string_view(c[i].get_string())))
      throw rpc::CallError("Campo inválido em prCamposPK: " + json::serialize(c[i]));
    const std::string nome(c[i].get_string());
    const bool numero = v[i].is_int64() || v[i].is_uint64() || v[i].is_double();
    const std::string valor = v[i].is_string() ? std::string(v[i].get_string()) : json::serialize(v[i]);
    if (!numero && !(v[i].is_string() && EhValorSql(valor)))
      throw rpc::CallError("Valor inválido em prValoresPK: " + json::serialize(v[i]));
    filtro += (filtro.empty() ? "" : " and ") + ("(" + nome + " = " + valor + ")");
    chave += nome + "=" + valor + "|";
  }
  return {filtro, chave};
}

// Fills the table's placeholders: "{arg}", "{arg|0=a|1=b}" and "{@filtroPK}"/"{@chavePK}".
// Inside a quoted maxqor argument the inserted text has its single quotes doubled.
std::string Substitui(std::string_view modelo, const Argumentos& args) {
  std::string out;
  bool entreAspas = false;
  for (std::size_t i = 0; i < modelo.size();) {
    if (modelo[i] != '{') {
      if (modelo[i] == '\'') entreAspas = !entreAspas;
      out += modelo[i++];
      continue;
    }
    const auto fim = modelo.find('}', i);
    if (fim == std::string_view::npos) throw std::logic_error(fmt::format("key table: \"{}\"", modelo));
    const std::string_view dentro = modelo.substr(i + 1, fim - i - 1);
    std::string valor;
    if (dentro == "@filtroPK") {
      valor = ChavesPK(args).first;
    } else if (dentro == "@chavePK") {
      valor = ChavesPK(args).second;
    } else if (const auto barra = dentro.find('|'); barra != std::string_view::npos) {
      const std::string nome(dentro.substr(0, barra));
      const std::string escolha = TextoDoArgumento(nome, args.at(nome)) + "=";
      std::string_view opcoes = dentro.substr(barra);
      const auto at = std::string(opcoes).find("|" + escolha);
      if (at == std::string::npos) throw rpc::CallError(fmt::format("Valor inválido para {}", nome));
      const auto inicio = at + 1 + escolha.size();
      valor = std::string(opcoes.substr(inicio, opcoes.find('|', inicio) - inicio));
    } else {
      const std::string nome(dentro);
      auto it = args.find(nome);
      if (it == args.end()) throw std::logic_error(fmt::format("key table: unknown placeholder in \"{}\"", modelo));
      valor = TextoDoArgumento(nome, it->second);
    }
    if (entreAspas) {
      std::string dobrado;
      for (char ch : valor) dobrado += ch == '\'' ? std::string("''") : std::string(1, ch);
      valor = dobrado;
    }
    out += valor;
    i = fim + 1;
  }
  return out;
}

// The formulas of the table: "value", "value+{n}", "+{n}", "+1", "max(value+1,{p})", "max(+1,{p})".
// Keys are 32-bit, except the eSocial file keys: a number past the range is an error, as an
// integer overflow always was for the clients, and the cache keeps its last good number.
std::int64_t DentroDoLimite(std::int64_t valor, bool largo) {
  if (!largo && (valor > INT32_MAX || valor < INT32_MIN)) throw rpc::CallError("Integer overflow");
  return valor;
}

std::int64_t Aplica(std::string_view formula, std::int64_t base, const Argumentos& args, bool largo = false) {
  std::int64_t minimo = INT64_MIN;
  if (formula.rfind("max(", 0) == 0) {
    const auto virgula = formula.rfind(',');
    minimo = Inteiro(json::value(Substitui(formula.substr(virgula + 1, formula.size() - virgula - 2), args)));
    formula = formula.substr(4, virgula - 4);
  }
  if (formula.rfind("value", 0) == 0) formula.remove_prefix(5);
  std::int64_t resultado = base;
  if (!formula.empty()) {
    if (formula.front() != '+') throw std::logic_error(fmt::format("key table: formula \"{}\"", formula));
    resultado += Inteiro(json::value(Substitui(formula.substr(1), args)));
  }
  return DentroDoLimite(std::max(resultado, minimo), largo);
}

// The value a member's query reads (null, or no row, reads as 0).
std::int64_t Consulta(const TDescritorChave& d, const Argumentos& args) {
  auto tr = ConsultaVerificada().Conexao->StartTransaction();
  auto q = tr.Query(Substitui(d.consulta, args));
  std::int64_t valor = 0;
  if (q.Next()) {
    const std::size_t i = q.IndexOf(d.coluna);
    if (!q.IsNull(i)) valor = q.GetInt64(i);
  }
  q.Close();
  tr.Commit();
  return valor;
}

// Process-wide caches, under MutexServidor.
std::map<std::string, std::int64_t> g_contadores;                                     // kind A
std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> g_empresas;  // kind B

bool ReleNoZero(const TDescritorChave& d) { return d.notas.find("0 or negative") != std::string::npos; }

std::int64_t AlocaA(const TDescritorChave& d, const Argumentos& args) {
  std::int64_t& contador = g_contadores[d.classe + "." + d.metodo];
  const bool primeiro = ReleNoZero(d) ? contador <= 0 : contador == 0;
  // A failing query leaves the counter as it was.
  contador = primeiro ? Aplica(d.primeiro, Consulta(d, args), args) : Aplica(d.proximo, contador, args);
  return contador;
}

std::int64_t AlocaB(const TDescritorChave& d, const Argumentos& args) {
  const std::int64_t empresa = Inteiro(args.at(d.args.at(0)));
  if (!TQOR_Util::EmpresaCadastrada(ConsultaVerificada(), empresa)) return std::stoll(d.empresaDesconhecida);
  auto& pares = g_empresas[d.classe + "." + d.metodo];
  for (auto& [codigo, ultimo] : pares)
    if (codigo == empresa) return ultimo = Aplica(d.proximo, ultimo, args);
  const std::int64_t valor = Aplica(d.primeiro, Consulta(d, args), args);
  pares.emplace_back(empresa, valor);
  return valor;
}

std::int64_t AlocaD(const TDescritorChave& d, const Argumentos& args, TQORMetodos& sessao) {
  std::int32_t* campo = d.metodo == "GetChave_ReqLivros"         ? &sessao.FChave_ReqLivros
                        : d.metodo == "GetOrdem_ReqLivrosItens" ? &sessao.FOrdem_ReqLivrosItens
                                                                 : &sessao.FCodigoComplementoHistVinc;
  *campo = static_cast<std::int32_t>(*campo == 0 ? Aplica(d.primeiro, Consulta(d, args), args)
                                                 : Aplica(d.proximo, *campo, args));
  return *campo;
}

// Kind C: the key lists (TStringListChave), one per method unless two share one.
std::map<std::string, std::map<std::string, std::int64_t>> g_listas;

std::string ListaDe(const TDescritorChave& d) {
  constexpr std::string_view compartilhada = "key list shared with ";
  const auto at = d.notas.find(compartilhada);
  const std::string propria = d.classe + "." + d.metodo;
  if (at == std::string::npos) return propria;
  const auto inicio = at + compartilhada.size();
  const std::string outra = d.notas.substr(inicio, d.notas.find_first_of(" (;", inicio) - inicio);
  return std::min(propria, outra);  // both members name the same list
}

std::int64_t ReservaChave(const TDescritorChave& d, const Argumentos& args, std::int64_t solicitada) {
  auto& lista = g_listas[ListaDe(d)];
  const std::string chave = Maiusculas(Substitui(d.chaveCache, args));
  auto it = lista.find(chave);
  std::int64_t ultimo = 0;
  if (it == lista.end()) {
    ultimo = std::max(Consulta(d, args), solicitada);
    it = lista.emplace(chave, ultimo).first;
  } else {
    ultimo = it->second;
  }
  ultimo = std::max(ultimo, solicitada);
  if (solicitada == 0) ultimo = DentroDoLimite(ultimo + 1, false);
  it->second = ultimo;
  return solicitada > 0 && solicitada < ultimo ? solicitada : ultimo;
}

std::int64_t AlocaC(const TDescritorChave& d, const Argumentos& args) {
  const std::int64_t solicitada =
      EhInteiro(d.solicitada) ? std::stoll(d.solicitada) : Inteiro(args.at(d.solicitada));
  const std::int64_t r = ReservaChave(d, args, solicitada);
  if (d.bloco.empty()) return r;
  // "{prQtdChave} > 1": a block reserves up to its last number in a second call.
  const auto fecha = d.bloco.find('}');
  const std::int64_t quantidade = Inteiro(args.at(d.bloco.substr(1, fecha - 1)));
  const std::int64_t limite = std::stoll(d.bloco.substr(d.bloco.find('>') + 1));
  if (quantidade <= limite) return r;
  return ReservaChave(d, args, DentroDoLimite(r + quantidade - 1, false));
}

// Kind C with the list entry as it was restored when the allocation fails (a block past the
// 32-bit range, a failing query): a refused call hands out nothing.
std::int64_t AlocaCInteira(const TDescritorChave& d, const Argumentos& args) {
  auto& lista = g_listas[ListaDe(d)];
  const std::string chave = Maiusculas(Substitui(d.chaveCache, args));
  const auto it = lista.find(chave);
  const std::optional<std::int64_t> antes = it == lista.end() ? std::nullopt : std::optional(it->second);
  try {
    return AlocaC(d, args);
  } catch (...) {
    if (antes) lista[chave] = *antes;
    else lista.erase(chave);
    throw;
  }
}

// Kind E, the keyed registries of the collection family: one counter per lookup tuple (company,
// company and product, exchange plan...), per registry. Registries with rules of their own (Z
// reductions, charts of accounts, tax forms, movements, instalments) are not served here yet.
std::map<std::string, std::map<std::vector<std::int64_t>, std::int64_t>> g_registros;

constexpr std::string_view kRegistrosProprios[] = {
    "GetOrdemDocECF",   "GetOrdemDocECF_Integracao",    "GetOrdemItemDocECF", "GetConta",
    "GetChave_Darf",    "GetChavePgto_Darf",            "GetOrdem_DARF",      "GetCodigoPagamento_DARF",
    "GetOrdemItem",     "GetChaveLancamento_Integracao", "GetOrdemProduto",   "GetCodigoPagamentoParcela"};

bool RegistroGenerico(const TDescritorChave& d) {
  if (d.tipo != "E" || d.notas.find("registry") == std::string::npos) return false;
  return std::find(std::begin(kRegistrosProprios), std::end(kRegistrosProprios), d.metodo) == std::end(kRegistrosProprios);
}

// "registry TMaquinaMRCCollection.GetOrdem({prEMP},1) -> ..." names the registry, its operation
// and the operation's arguments; "its own ... instance" gives a method a registry of its own.
struct TOperacaoRegistro {
  std::string id;
  std::vector<std::string> argumentos;  // "{arg}" or literals
};

TOperacaoRegistro OperacaoDe(const TDescritorChave& d) {
  const auto abre = d.notas.find('('), fecha = d.notas.find(')');
  const auto registro = d.notas.find("registry") + 8;
  std::string id = d.notas.substr(registro, abre - registro);
  while (!id.empty() && (id.front() == ' ' || id.front() == ':')) id.erase(0, 1);
  if (d.notas.find("its own") != std::string::npos) id = d.classe + "." + d.metodo;
  return {id, ListaDeTexto(d.notas.substr(abre + 1, fecha - abre - 1))};
}

std::int64_t AlocaE(const TDescritorChave& d, const Argumentos& args) {
  const TOperacaoRegistro op = OperacaoDe(d);
  // The count is the argument that the "next" formula adds; every other argument looks up.
  const std::string conta = d.proximo.size() > 2 && d.proximo[1] == '{' ? d.proximo.substr(1) : "";
  std::vector<std::int64_t> chave;
  for (const auto& a : op.argumentos) {
    if (a.empty() || a.front() != '{' || a == conta) continue;
    chave.push_back(Inteiro(args.at(a.substr(1, a.size() - 2))));
    if (d.notas.find("the lookup is by company only") != std::string::npos) break;
  }
  const bool largo = ChaveLarga(d);
  // A registry that never reuses a number keeps none: an item per call would only grow.
  if (d.proximo == "query") return Aplica(d.primeiro, Consulta(d, args), args, largo);
  auto& itens = g_registros[op.id];
  auto it = itens.find(chave);
  if (it != itens.end()) return it->second = Aplica(d.proximo, it->second, args, largo);
  const std::int64_t valor = Aplica(d.primeiro, Consulta(d, args), args, largo);
  itens[chave] = valor;
  return valor;
}

// Registries with rules of their own, still driven by the table's query.
bool RegistroProprio(const TDescritorChave& d) {
  return d.metodo == "GetConta" || d.metodo == "GetChave_Darf" || d.metodo == "GetChavePgto_Darf" ||
         d.metodo == "GetOrdem_DARF" || d.metodo == "GetCodigoPagamento_DARF" || d.metodo == "GetOrdemDocECF" ||
         d.metodo == "GetOrdemDocECF_Integracao" || d.metodo == "GetOrdemItemDocECF" ||
         d.metodo == "GetChaveLancamento_Integracao" || d.metodo == "GetOrdemItem" || d.metodo == "GetOrdemProduto" ||
         d.metodo == "GetCodigoPagamentoParcela";
}

// The movement type of a request, or the member's own "invalid type" message.
int TipoLancamento(const Argumentos& args, int ultimoValido, const std::string& erro) {
  const std::int64_t tipo = Inteiro(args.at("prTipoLancamento"));
  if (tipo < 0 || tipo > ultimoValido) throw rpc::CallError(erro + std::to_string(tipo) + ")");
  return static_cast<int>(tipo);
}

// Movement keys, item orders and product orders of the movement registry.
std::int64_t Movimentos(const TDescritorChave& d, const Argumentos& args, const registries::Consulta& consulta) {
  auto a = [&args](const char* nome) { return Inteiro(args.at(nome)); };
  auto& registro = registries::Empresas();
  if (d.metodo == "GetChaveLancamento_Integracao") {
    const int tipo = TipoLancamento(args, 2, "Erro no módulo remoto GetChaveLancamento_Integracao: prTipoLancamento é inválido (");
    return registro.GetNovaChave(registro.GetItem(a("prEmpresa")), tipo, a("prTotalRegistro"), consulta);
  }
  if (d.metodo == "GetOrdemItem") {
    const int tipo = TipoLancamento(args, 2, "Erro no módulo remoto TEFMetodos.GetOrdemItem. prTipoLancamento inválido(");
    return registro.GetNovoItem(registro.GetMovimento(registro.GetItem(a("prEmpresa")), tipo, a("prChaveLan")), consulta);
  }
  if (d.metodo == "GetOrdemProduto") {
    const int tipo = TipoLancamento(args, 1, "Erro no módulo remoto GetOrdemProduto. prTipolancamento inválido(");
    registries::TNF& nf = registro.GetMovimento(registro.GetItem(a("prEmpresa")), tipo, a("prChaveLan"));
    auto existe = [&] {
      auto tr = ConsultaVerificada().Conexao->StartTransaction();
      const std::vector<db::Value> p = {a("prEmpresa"), a("prChaveLan"), a("prOrdemItem")};
      auto q = tr.Query(std::string("select bdordem from ") + (tipo == 0 ? "VEF_EMP_TMOVENTITENS" : "VEF_EMP_TMOVSAIITENS") +
                            " where bdcodemp = ? and bdChave = ? and bdOrdem = ?",
                        p);
      const bool achou = q.Next();
      q.Close();
      tr.Commit();
      return achou;
    };
    registries::TItem& item = registro.GetItemDoMovimento(nf, a("prOrdemItem"), existe);
    return registro.GetNovoProduto(nf, item, consulta);
  }
  return registries::ParcelamentoPgto().GetNovoCodigoPagamento(a("prTipoLancamento"), a("prEmpresa"), a("prChave"),
                                                                a("prOrdemParcela"), consulta);
}

// The movement key of GetChaveLancamento: a proposed key no movement uses comes back as it is;
// otherwise the registry's next key, as GetChaveLancamento_Integracao with a count of 1.
std::int64_t ChaveLancamento(const TDescritorChave& d, const Argumentos& args) {
  const std::int64_t proposta = Inteiro(args.at("prChaveLan"));
  const std::int64_t tipo = Inteiro(args.at("prTipoLancamento"));
  if (proposta > 0) {
    TipoLancamento(args, 2, "Erro no módulo remoto TEFMetodos.GetChaveLancamento. prTipoLancamento inválido(");
    auto tr = ConsultaVerificada().Conexao->StartTransaction();
    auto q = tr.Query(Substitui(d.consulta, args));
    const bool usada = q.Next();
    q.Close();
    tr.Commit();
    if (!usada) return proposta;
  } else if (tipo < 0 || tipo > 2) {
    return 0;
  }
  const TDescritorChave* integracao = Procura(d.classe, "GetChaveLancamento_Integracao");
  Argumentos repassados = args;
  repassados["prTotalRegistro"] = 1;
  return Movimentos(*integracao, repassados, [&] { return Consulta(*integracao, repassados); });
}

// The Z-reduction key of a company: a proposed key that no Z reduction uses is given back as it
// is; otherwise the registry's next key.
std::int64_t ChaveRedZ(const TDescritorChave& d, const Argumentos& args) {
  const std::int64_t empresa = Inteiro(args.at("prEmpresa"));
  const std::int64_t total = Inteiro(args.at("prTotalRegistro"));
  if (Inteiro(args.at("prChaveLan")) > 0) {
    auto tr = ConsultaVerificada().Conexao->StartTransaction();
    auto q = tr.Query(Substitui(d.consulta, args));
    const bool usada = q.Next();
    q.Close();
    tr.Commit();
    if (!usada) return Inteiro(args.at("prChaveLan"));
  }
  return registries::RedZ().GetChave(empresa, total, [&] {
    TDescritorChave nova = d;
    nova.consulta = "select bdresult + {prTotalRegistro} NovaChave from maxqor('bdchave','bdcodemp, bdchave',"
                    "'bdcodemp = {prEmpresa}','VEF_EMP_TREDZ')";
    nova.coluna = "NovaChave";
    return Consulta(nova, args);
  });
}

std::int64_t AlocaRegistroProprio(const TDescritorChave& d, const Argumentos& args) {
  auto a = [&args](const char* nome) { return Inteiro(args.at(nome)); };
  const registries::Consulta consulta = [&] { return Consulta(d, args); };
  if (d.metodo == "GetConta") {
    const std::int64_t plano = a("prPlano");
    auto existe = [plano] {
      auto tr = ConsultaVerificada().Conexao->StartTransaction();
      const std::vector<db::Value> p = {plano};
      auto q = tr.Query("select BDCODPLAPADRAO from TPLANO_PADRAO where BDCODPLAPADRAO = ?", p);
      const bool achou = q.Next();
      q.Close();
      tr.Commit();
      return achou;
    };
    return registries::PlanoContas().GetNovaConta(plano, existe, consulta);
  }
  if (d.metodo == "GetOrdemDocECF" || d.metodo == "GetOrdemDocECF_Integracao") {
    auto& item = registries::RedZ().GetItemRedZ(a("prCODEMP"), a("prCHAVE"));
    const std::int64_t total = d.metodo == "GetOrdemDocECF" ? 1 : a("prTOTALREGISTRO");
    return registries::RedZ().GetNovoDocECF(item, total, consulta);
  }
  if (d.metodo == "GetOrdemItemDocECF") {
    auto& item = registries::RedZ().GetItemRedZ(a("prCODEMP"), a("prCHAVE"));
    return registries::RedZ().GetNovaOrdemItemDocECF(item, a("prORDEMDOCECF"), consulta);
  }
  if (d.metodo == "GetChaveLancamento_Integracao" || d.metodo == "GetOrdemItem" || d.metodo == "GetOrdemProduto" ||
      d.metodo == "GetCodigoPagamentoParcela")
    return Movimentos(d, args, consulta);
  auto& darf = registries::DarfPadrao();
  if (d.metodo == "GetChave_Darf") return darf.GetChaveDarf(a("prEmpresa"), consulta);
  if (d.metodo == "GetChavePgto_Darf") return darf.GetChavePgtoDarf(a("prEmpresa"), consulta);
  if (d.metodo == "GetOrdem_DARF")
    return darf.GetNovaOrdem(a("prEmpresa"), a("prImposto"), a("prPeriodo"), a("prReferencia"), a("prQuota"), consulta);
  return darf.GetNovoCodigoPagamento(a("prEmpresa"), a("prImposto"), a("prPeriodo"), a("prOrdem"), a("prReferencia"),
                                     a("prQuota"), consulta);
}

const TDescritorChave* Procura(std::string_view classe, std::string_view metodo) {
  for (const auto& d : DescritoresChaves())
    if (d.classe == classe && d.metodo == metodo) return &d;
  return nullptr;
}

// The table and column names a client sends (the GIA members) must name a table of the database
// and its columns, not merely look like names. MutexServidor held.
void ExigeCatalogo(const Argumentos& args) {
  const auto tabela = args.find("prNomeTabela");
  if (tabela == args.end()) return;
  TextoDoArgumento("prNomeTabela", tabela->second);  // the shape first: refused before any query
  const std::string nome = Maiusculas(std::string(tabela->second.get_string()));
  std::set<std::string> colunas;
  {
    auto tr = ConsultaVerificada().Conexao->StartTransaction();
    const std::vector<db::Value> p = {nome};
    auto q = tr.Query("select trim(RDB$FIELD_NAME) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = ?", p);
    while (q.Next()) colunas.insert(q.GetString(0));
    q.Close();
    tr.Commit();
  }
  if (colunas.empty()) throw rpc::CallError("Tabela inexistente: " + nome);
  auto exige = [&](const json::value& v) {
    if (v.is_string() && !colunas.count(Maiusculas(std::string(v.get_string()))))
      throw rpc::CallError(fmt::format("Campo inexistente em {}: {}", nome, std::string(v.get_string())));
  };
  if (const auto campo = args.find("prNomeCampo"); campo != args.end()) exige(campo->second);
  if (const auto campos = args.find("prCamposPK"); campos != args.end() && campos->second.is_array())
    for (const auto& c : campos->second.get_array()) exige(c);
}

std::int64_t Aloca(const TDescritorChave& d, const Argumentos& args, rpc::ServerObject& objeto) {
  TTravaServidor trava;
  ExigeCatalogo(args);
  if (d.tipo == "A") return AlocaA(d, args);
  if (d.tipo == "B") return AlocaB(d, args);
  if (d.tipo == "D") return AlocaD(d, args, static_cast<TQORMetodos&>(objeto));
  if (d.tipo == "C") return AlocaCInteira(d, args);
  if (d.tipo == "E") return RegistroProprio(d) ? AlocaRegistroProprio(d, args) : AlocaE(d, args);
  if (d.tipo == "PROPOSED") return d.metodo == "GetChaveRedZ_Integracao" ? ChaveRedZ(d, args) : ChaveLancamento(d, args);
  // A twin calls its member with the arguments its notes give.
  const auto abre = d.notas.find('.'), parenteses = d.notas.find('(');
  const std::string alvo = d.notas.substr(abre + 1, parenteses - abre - 1);
  const TDescritorChave* membro = Procura(d.classe, alvo);
  if (!membro) throw std::logic_error("key table: twin of an unknown method " + alvo);
  Argumentos repassados;
  const auto valores = ListaDeTexto(d.notas.substr(parenteses + 1, d.notas.find(')') - parenteses - 1));
  for (std::size_t i = 0; i < membro->args.size() && i < valores.size(); ++i) {
    const std::string& v = valores[i];
    repassados[membro->args[i]] = v.front() == '{' ? args.at(v.substr(1, v.size() - 2)) : json::value(std::stoll(v));
  }
  return Aloca(*membro, repassados, objeto);
}

// One string per row: the values of the listed columns in decimal, joined by "-".
json::array Lista(const TDescritorChave& d, const Argumentos& args) {
  if (d.metodo == "GetListaOrdemProduto" && Inteiro(args.at("prTipoLancamento")) == 2)
    throw rpc::CallError("Não existe produto no lançamento de serviço!");
  TTravaServidor trava;
  auto tr = ConsultaVerificada().Conexao->StartTransaction();
  auto q = tr.Query(Substitui(d.consulta, args));
  std::vector<std::string> colunas;
  for (const auto& c : ListaDeTexto(d.coluna)) colunas.push_back(c);
  json::array linhas;
  while (q.Next()) {
    std::string linha;
    for (const auto& c : colunas) {
      if (!linha.empty()) linha += '-';
      linha += c.front() == '{' ? Substitui(c, args) : std::to_string(q.IsNull(q.IndexOf(c)) ? 0 : q.GetInt64(q.IndexOf(c)));
    }
    linhas.emplace_back(linha);
  }
  q.Close();
  tr.Commit();
  return linhas;
}

// LimpaContadorChaveLan and DeleteTransacao: the company leaves the named method's counters and
// its next request reads the database again.
void Esquece(const TDescritorChave& d, const Argumentos& args) {
  TTravaServidor trava;
  const auto de = d.notas.find("forgets ") + 8;
  const std::string alvo = d.notas.substr(de, d.notas.find(' ', de) - de);
  const std::int64_t empresa = Inteiro(args.at(d.args.at(0)));
  const auto ponto = alvo.find('.');
  const TDescritorChave* membro = Procura(alvo.substr(0, ponto), alvo.substr(ponto + 1));
  if (membro && membro->tipo == "E") g_registros[OperacaoDe(*membro).id].erase({empresa});
  else std::erase_if(g_empresas[alvo], [empresa](const auto& par) { return par.first == empresa; });
}

rpc::Results Responde(const TDescritorChave& d, const Argumentos& args, rpc::ServerObject& objeto) {
  if (d.tipo == "LIST") return {json::value(Lista(d, args))};
  if (d.tipo == "FORGET") {
    Esquece(d, args);
    return {};
  }
  return {json::value(Aloca(d, args, objeto))};
}

bool Servido(const TDescritorChave& d) {
  if (d.tipo == "A" || d.tipo == "B" || d.tipo == "C" || d.tipo == "D" || d.tipo == "LIST") return true;
  if (d.tipo == "E") return RegistroGenerico(d) || RegistroProprio(d);
  if (d.tipo == "PROPOSED") return true;
  if (d.tipo == "FORGET") return true;
  if (d.tipo != "TWIN") return false;
  const auto abre = d.notas.find('.'), parenteses = d.notas.find('(');
  const TDescritorChave* membro = Procura(d.classe, d.notas.substr(abre + 1, parenteses - abre - 1));
  return membro && Servido(*membro);
}

// The few arguments that are not integers: table and field names, the GIA key arrays, and the
// company and key that one member takes as text.
rpc::ValueKind TipoDoArgumento(const TDescritorChave& d, const std::string& arg) {
  if (arg == "prNomeTabela" || arg == "prNomeCampo") return rpc::ValueKind::Text;
  if (arg == "prCamposPK" || arg == "prValoresPK") return rpc::ValueKind::Json;
  if (d.metodo == "GetOrdemLancamentoK235_K255" && (arg == "prCodEmp" || arg == "prChave")) return rpc::ValueKind::Text;
  return rpc::ValueKind::Integer;
}

}  // namespace

const std::vector<TDescritorChave>& DescritoresChaves() {
  static const std::vector<TDescritorChave> todos = Carrega();
  return todos;
}

std::vector<rpc::Method> MetodosDeChaves(std::string_view classe) {
  std::vector<rpc::Method> metodos;
  for (const auto& d : DescritoresChaves()) {
    if (d.classe != classe || !Servido(d)) continue;
    std::optional<rpc::ValueKind> resultado = rpc::ValueKind::Integer;
    if (d.tipo == "LIST") resultado = rpc::ValueKind::Json;
    if (d.tipo == "FORGET") resultado = std::nullopt;
    if (ChaveLarga(d)) resultado = rpc::ValueKind::Int64;
    rpc::MethodInfo info{d.metodo, {}, resultado};
    for (const auto& a : d.args) info.params.push_back({a, TipoDoArgumento(d, a)});
    metodos.push_back({std::move(info), [&d](rpc::ServerObject& objeto, const json::array& valores) {
                         Argumentos args;
                         for (std::size_t i = 0; i < d.args.size(); ++i) args[d.args[i]] = valores[i];
                         return Responde(d, args, objeto);
                       }});
  }
  return metodos;
}

std::int64_t ProximaUnidadeMedida(std::int64_t prCodigo) {
  const TDescritorChave* d = Procura("TQORMetodos", "GetCodigo_UnidadeMedida");
  TTravaServidor trava;
  return AlocaA(*d, {{"prCodigo", json::value(prCodigo)}});
}

std::size_t ItensDosRegistros() {
  std::lock_guard lock(host::MutexServidor);
  std::size_t n = 0;
  for (const auto& [id, itens] : g_registros) n += itens.size();
  return n;
}

void EsqueceChaves() {
  std::lock_guard lock(host::MutexServidor);
  g_contadores.clear();
  g_empresas.clear();
  g_listas.clear();
  g_registros.clear();
  registries::RedZ() = {};
  registries::PlanoContas() = {};
  registries::DarfPadrao() = {};
  registries::Empresas() = {};
  registries::ParcelamentoPgto() = {};
  for (int tipo = 0; tipo < registries::kTiposCalculo; ++tipo) *registries::CalculoFolha(tipo) = {};
}

}  // namespace qor::methods
