// The pages the HTTP port serves beside REST, for the administrator: a read-only status console
// under /console/ and the Prometheus metrics at /metrics, both for the manager console's user and
// password (HTTP Basic, over TLS when the transports use it), and /health without credentials or
// detail. Built when the server starts; the answers run on the server's page threads, apart from
// the calls' workers, and take the main lock only to copy the status tables.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qor::rpc {
class Server;
struct LoginRequest;
struct Page;
}  // namespace qor::rpc

namespace qor::remote {

// The server the pages describe: set once it exists, null before.
using ServidorDasPaginas = std::shared_ptr<const std::atomic<rpc::Server*>>;

std::vector<rpc::Page> PaginasServidor(ServidorDasPaginas servidor);

// Whether the credentials of a page are the manager console's: its user and MANAGER_PASSWORD.
// Touches no database (the password executor runs it).
bool SenhaPaginaConfere(const rpc::LoginRequest& login);

// The console's data: the snapshot, the connections, the sessions by transport, the workers and
// the last log entries, as JSON.
std::string EstadoJson(const rpc::Server* servidor);

// The metrics in the Prometheus text format.
std::string TextoMetricas(const rpc::Server& servidor);

}  // namespace qor::remote
