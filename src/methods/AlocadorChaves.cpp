#include "methods/AlocadorChaves.h"

#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "host/Globais.h"
#include "methods/TQOR_Util.h"
#include "methods/uServidorMetodos.h"
#include "platform/db/Connection.h"

namespace qor::methods {

std::string_view TextoChavesMetodos();  // generated from ChavesMetodos.tsv at build time

namespace {

namespace json = boost::json;

std::vector<std::string_view> Campos(std::string_view linha) {
  std::vector<std::string_view> campos;
  for (std::size_t start = 0;;) {
    const auto tab = linha.find('\t', start);
    campos.push_back(linha.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return campos;
}

std::vector<std::string> Lista(std::string_view texto) {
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
    const auto c = Campos(linha);
    if (c.size() != 13) throw std::logic_error(fmt::format("key table line {} is malformed", numero));
    std::string consulta(c[4]);
    for (std::size_t at; (at = consulta.find("\\n")) != std::string::npos;) consulta.replace(at, 2, "\n");
    todos.push_back({std::string(c[0]), std::string(c[1]), std::string(c[2]), Lista(c[3]), consulta,
                     std::string(c[5]), std::string(c[6]), std::string(c[7]), std::string(c[8]),
                     std::string(c[9]), std::string(c[10]), std::string(c[11]), std::string(c[12])});
  }
  return todos;
}

using Argumentos = std::map<std::string, std::int64_t>;

// "{arg}" placeholders take the argument in decimal: every argument of these kinds is an integer,
// so nothing a client sends can change the statement.
std::string Substitui(std::string_view modelo, const Argumentos& args) {
  std::string out;
  for (std::size_t i = 0; i < modelo.size();) {
    if (modelo[i] == '{') {
      const auto fim = modelo.find('}', i);
      const std::string nome(modelo.substr(i + 1, fim - i - 1));
      auto it = args.find(nome);
      if (fim == std::string_view::npos || it == args.end())
        throw std::logic_error(fmt::format("key table: unknown placeholder in \"{}\"", modelo));
      out += std::to_string(it->second);
      i = fim + 1;
    } else {
      out += modelo[i++];
    }
  }
  return out;
}

// The formulas of the table: "value", "value+{n}", "+{n}", "+1", "max(value+1,{p})", "max(+1,{p})".
std::int64_t Aplica(std::string_view formula, std::int64_t base, const Argumentos& args) {
  std::int64_t minimo = INT64_MIN;
  if (formula.rfind("max(", 0) == 0) {
    const auto virgula = formula.rfind(',');
    minimo = std::stoll(Substitui(formula.substr(virgula + 1, formula.size() - virgula - 2), args));
    formula = formula.substr(4, virgula - 4);
  }
  if (formula.rfind("value", 0) == 0) formula.remove_prefix(5);
  std::int64_t resultado = base;
  if (!formula.empty()) {
    if (formula.front() != '+') throw std::logic_error(fmt::format("key table: formula \"{}\"", formula));
    resultado += std::stoll(Substitui(formula.substr(1), args));
  }
  return std::max(resultado, minimo);
}

// The value a member's query reads (null, or no row, reads as 0).
std::int64_t Consulta(const TDescritorChave& d, const Argumentos& args) {
  auto tr = host::ConsultaGlobal.Conexao->StartTransaction();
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
  const std::int64_t empresa = args.at(d.args.at(0));
  if (!TQOR_Util::EmpresaCadastrada(host::ConsultaGlobal, empresa)) return std::stoll(d.empresaDesconhecida);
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

const TDescritorChave* Procura(std::string_view classe, std::string_view metodo) {
  for (const auto& d : DescritoresChaves())
    if (d.classe == classe && d.metodo == metodo) return &d;
  return nullptr;
}

std::int64_t Aloca(const TDescritorChave& d, const Argumentos& args, rpc::ServerObject& objeto) {
  TTravaServidor trava;
  if (d.tipo == "A") return AlocaA(d, args);
  if (d.tipo == "B") return AlocaB(d, args);
  if (d.tipo == "D") return AlocaD(d, args, static_cast<TQORMetodos&>(objeto));
  // A twin calls its member with the arguments its notes give.
  const auto abre = d.notas.find('.'), parenteses = d.notas.find('(');
  const std::string alvo = d.notas.substr(abre + 1, parenteses - abre - 1);
  const TDescritorChave* membro = Procura(d.classe, alvo);
  if (!membro) throw std::logic_error("key table: twin of an unknown method " + alvo);
  Argumentos repassados;
  const auto valores = Lista(d.notas.substr(parenteses + 1, d.notas.find(')') - parenteses - 1));
  for (std::size_t i = 0; i < membro->args.size() && i < valores.size(); ++i) {
    const std::string& v = valores[i];
    repassados[membro->args[i]] =
        v.front() == '{' ? args.at(v.substr(1, v.size() - 2)) : std::stoll(v);
  }
  return Aloca(*membro, repassados, objeto);
}

bool Servido(const TDescritorChave& d) {
  if (d.tipo == "A" || d.tipo == "B" || d.tipo == "D") return true;
  if (d.tipo != "TWIN") return false;
  const auto abre = d.notas.find('.'), parenteses = d.notas.find('(');
  const TDescritorChave* membro = Procura(d.classe, d.notas.substr(abre + 1, parenteses - abre - 1));
  return membro && (membro->tipo == "A" || membro->tipo == "B" || membro->tipo == "D");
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
    rpc::MethodInfo info{d.metodo, {}, rpc::ValueKind::Integer};
    for (const auto& a : d.args) info.params.push_back({a, rpc::ValueKind::Integer});
    metodos.push_back({std::move(info), [&d](rpc::ServerObject& objeto, const json::array& valores) {
                         Argumentos args;
                         for (std::size_t i = 0; i < d.args.size(); ++i) args[d.args[i]] = valores[i].as_int64();
                         return rpc::Results{json::value(Aloca(d, args, objeto))};
                       }});
  }
  return metodos;
}

void EsqueceChaves() {
  std::lock_guard lock(host::MutexServidor);
  g_contadores.clear();
  g_empresas.clear();
}

}  // namespace qor::methods
