// The proxy every outside-service worker goes through: the first row of TPROXY in force.
#pragma once

#include <optional>

#include "platform/net/Http.h"

namespace qor::db {
class Transaction;
}

namespace qor::web {

// The first TPROXY row whose BDUSAPROXY is 'TRUE' (letter case ignored): BDHOST without any blank,
// BDPORTA, BDUSERNAME and BDPASSWORD. nullopt when no row is in force: connect directly.
std::optional<net::HttpProxy> ProxyEmVigor(db::Transaction& tr);

}  // namespace qor::web
