// The process's one libcurl initialisation, shared by the network clients of this folder (HTTP,
// SMTP, FTP). Internal to platform/net.
#pragma once

namespace qor::net {

// Runs curl_global_init once per process, whichever client comes first and from whatever thread;
// throws std::runtime_error ("cannot start libcurl: ...") when it fails, and a later call tries again.
void InitCurlOnce();

}  // namespace qor::net
