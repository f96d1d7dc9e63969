// Counts running processes by executable name, read from /proc.
#pragma once

#include <string_view>

namespace qor::os {

// Number of running processes whose executable file name (no folder) equals `executableName`,
// letter case ignored. The name comes from /proc/PID/exe, or from argv[0] when exe cannot be read
// (kernel threads, other users' processes). 0 when /proc cannot be listed.
int CountProcesses(std::string_view executableName);

}  // namespace qor::os
