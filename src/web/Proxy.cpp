/*
 * Turns the first TPROXY row marked in use into proxy settings: null text columns become empty
 * strings and a null port becomes 0.
 */
#include "web/Proxy.h"

#include <algorithm>

#include "platform/db/Connection.h"

namespace qor::web {

std::optional<net::HttpProxy> ProxyEmVigor(db::Transaction& tr) {
  auto q = tr.Query("select * from TPROXY where Upper(BDUSAPROXY) = 'TRUE'");
  if (!q.Next()) return std::nullopt;
  const auto texto = [&](const char* coluna) {
    const std::size_t i = q.IndexOf(coluna);
    return q.IsNull(i) ? std::string() : q.GetString(i);
  };
  net::HttpProxy p;
  p.host = texto("BDHOST");
  // Blanks are removed anywhere in the host, not only at its ends.
  p.host.erase(std::remove(p.host.begin(), p.host.end(), ' '), p.host.end());
  const std::size_t porta = q.IndexOf("BDPORTA");
  p.port = q.IsNull(porta) ? 0 : static_cast<int>(q.GetInt64(porta));
  p.user = texto("BDUSERNAME");
  p.password = texto("BDPASSWORD");
  return p;
}

}  // namespace qor::web
