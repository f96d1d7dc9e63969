// What the benchmark reads of the server's process on this machine: its id, found from the TCP
// port it listens on, and its resident memory, thread count and CPU time from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace qor::bench {

struct ProcessStatus {
  std::uint64_t residentBytes = 0;  // VmRSS
  int threads = 0;
};

// The process listening on 127.0.0.1 or any address at `port`, or nothing when none of this
// user's processes is (another user's sockets are not visible without privileges).
std::optional<pid_t> FindListeningProcess(std::uint16_t port);

// Throws when the process is gone.
ProcessStatus ReadProcessStatus(pid_t pid);

// Context switches of the process's living threads so far, voluntary and not (those of threads
// that ended are lost with them). Throws when the process is gone.
std::uint64_t ReadContextSwitches(pid_t pid);

// CPU time the process has used so far, user and system, in seconds (clock-tick resolution).
// Throws when the process is gone.
double ReadProcessCpuSeconds(pid_t pid);

}  // namespace qor::bench
