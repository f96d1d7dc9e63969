// Session tracking: a connecting session is listed among the connected clients and given a slot,
// whose pooled database connection is probed and cleaned before reuse; a manager console's slot is
// freed when it disconnects. Runs on the server's worker threads under MutexServidor.
#pragma once

namespace qor::rpc {
class Session;
}

namespace qor::remote {

class TServerContainerQOR;

void DSServidorQORConnect(TServerContainerQOR& container, rpc::Session& sessao);
void DSServidorQORDisconnect(rpc::Session& sessao);

}  // namespace qor::remote
