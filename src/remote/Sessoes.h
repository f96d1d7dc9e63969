// Session tracking: a connecting session is listed among the connected clients and given a slot,
// whose pooled database connection is probed and cleaned before reuse (outside the main lock: the
// slot is the session's by then); every session frees its slot when it ends. Runs on the server's
// worker threads; the registries are touched under MutexServidor.
#pragma once

namespace qor::rpc {
class Session;
}

namespace qor::remote {

class TServerContainerQOR;

void DSServidorQORConnect(TServerContainerQOR& container, rpc::Session& sessao);
void DSServidorQORDisconnect(rpc::Session& sessao);

}  // namespace qor::remote
