// The classes the server offers: the data server modules, the remote-method classes, the
// asynchronous SQL module and DSAdmin, which describes them all. Built once at server start.
#pragma once

#include "platform/rpc/Classes.h"

namespace qor::remote {

rpc::ClassRegistry ClassesServidas();

}  // namespace qor::remote
