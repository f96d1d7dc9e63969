/*
 * Hands out product codes and unit-of-measure codes for integrations, keeping in memory what it
 * has already handed out. Product codes come from a counter read once from TCADPRO's highest code
 * and then raised in memory under MutexProduto. GetChaveProduto reuses the code of a product
 * already seen under the same key text, and otherwise inserts a new TCADPRO row. Unit codes are
 * cached per upper-cased alias. EsqueceProdutos takes MutexProduto before MutexServidor and
 * empties all this state.
 */
#include "methods/ProdutosUnidades.h"

#include <cctype>
#include <climits>
#include <map>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "host/Globais.h"
#include "host/Rotinas.h"
#include "methods/AlocadorChaves.h"
#include "methods/TQOR_Util.h"
#include "platform/db/Connection.h"
#include "platform/rpc/Values.h"

namespace qor::methods {

std::recursive_mutex MutexProduto;

namespace {

using host::Apara;
using host::Maiusculas;

// Keyed by the texts GetChaveProduto builds; maps each text to the code it handed out.
std::map<std::string, std::int64_t> ProdutosCadastrados;  // under MutexProduto
std::int64_t UltimoCodigoProduto = -1;                    // under MutexProduto; -1: not read yet
std::map<std::string, std::int64_t> UnidadesMedida;       // under MutexServidor

// The next product code (MutexProduto held): read once from TCADPRO, then counted in memory.
std::int64_t ProximoCodigoProduto() {
  // On an empty TCADPRO, or a null highest code, the counter starts at 0, so the first code handed
  // out is 1.
  if (UltimoCodigoProduto == -1) {
    TTravaServidor trava;
    auto tr = ConsultaVerificada().Conexao->StartTransaction();
    auto q = tr.Query("select first 1 bdCODPROD as MX from TCADPRO order by bdCODPROD desc");
    const std::int64_t mx = q.Next() && !q.IsNull(0) ? q.GetInt64(0) : 0;
    q.Close();
    tr.Commit();
    UltimoCodigoProduto = mx;
  }
  // Product codes are 32-bit: past the range the counter stays and the call fails.
  if (UltimoCodigoProduto >= INT32_MAX) throw rpc::CallError("Integer overflow");
  return ++UltimoCodigoProduto;
}

db::Value InteiroOuNulo(std::int64_t v) { return v == 0 ? db::Value{} : db::Value{v}; }

}  // namespace

std::int64_t GetChaveProdutoCadastro() {
  std::lock_guard lock(MutexProduto);
  return ProximoCodigoProduto();
}

// Example: EAN 789, exit code A1, description X gives the texts "EAN=789*CODSAI=A1" and
// "DESC=X*CODSAI=A1". With a blank exit code they are "EAN=789*CODSAI=*DESC=X" and "DESC=X". The
// EAN text is looked up only when the EAN is not empty.
std::int64_t GetChaveProduto(const TProdutoRequisitado& p) {
  std::lock_guard lock(MutexProduto);
  const bool saidaEmBranco = Apara(p.prCODSAIDA).empty();
  const std::string texto1 = "EAN=" + p.prCODIGOEAN + "*CODSAI=" + p.prCODSAIDA +
                             (saidaEmBranco ? "*DESC=" + p.prDESCRICAOUNICA : std::string());
  const std::string texto2 =
      saidaEmBranco ? "DESC=" + p.prDESCRICAOUNICA : "DESC=" + p.prDESCRICAOUNICA + "*CODSAI=" + p.prCODSAIDA;
  if (!p.prCODIGOEAN.empty())
    if (auto it = ProdutosCadastrados.find(texto1); it != ProdutosCadastrados.end()) return it->second;
  if (auto it = ProdutosCadastrados.find(texto2); it != ProdutosCadastrados.end()) return it->second;
  const std::int64_t codigo = ProximoCodigoProduto();  // used up even when the insert fails
  {
    TTravaServidor trava;
    // Values are bound, with the same nulls the suite has always written (0 and blank EAN).
    const std::vector<db::Value> valores = {
        codigo,
        InteiroOuNulo(p.prCODGEN),
        InteiroOuNulo(p.prCODSER),
        InteiroOuNulo(p.prCODTIPOSER),
        InteiroOuNulo(p.prCODCOMBANP),
        p.prAPELIDOUNICO,
        p.prDESCRICAOUNICA,
        Apara(p.prCODIGOEAN).empty() ? db::Value{} : db::Value{p.prCODIGOEAN},
        p.prCODTIPO};
    ConsultaVerificada().Conexao->Execute(
        "insert into TCADPRO(BDCODPROD, BDCODGEN, BDCODSER, BDCODTIPOSER, BDCODCOMBANP, BDAPELIDOUNICO, "
        "BDDESCRICAOUNICA, BDCODIGOEAN, BDCODTIPO) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        valores);
  }
  // The code is remembered only after the insert succeeded, under the EAN text when there is an
  // EAN and under the description text otherwise.
  ProdutosCadastrados[p.prCODIGOEAN.empty() ? texto2 : texto1] = codigo;
  return codigo;
}

// Returns a JSON object mapping each trimmed, upper-cased alias to its code as a string: [" kg"]
// gives {"KG":"n"}. An empty list gives {}, and a repeated alias is written again with the same
// code.
std::string GetCodigo_UnidadeMedida_Integracao(const std::vector<std::string>& prApelidos) {
  TTravaServidor trava;
  std::string objeto = "{";
  for (const auto& apelido : prApelidos) {
    const std::string a = Maiusculas(Apara(apelido));
    auto it = UnidadesMedida.find(a);
    if (it == UnidadesMedida.end()) it = UnidadesMedida.emplace(a, ProximaUnidadeMedida(0)).first;
    if (objeto.size() > 1) objeto += ',';
    objeto += boost::json::serialize(boost::json::string(a)) + ":\"" + std::to_string(it->second) + "\"";
  }
  return objeto + "}";
}

// After this, the next product code is read from TCADPRO again, and every product and unit is
// looked up afresh.
void EsqueceProdutos() {
  std::lock_guard produto(MutexProduto);
  std::lock_guard lock(host::MutexServidor);
  ProdutosCadastrados.clear();
  UltimoCodigoProduto = -1;
  UnidadesMedida.clear();
}

}  // namespace qor::methods
