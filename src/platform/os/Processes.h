// Counts running processes by executable name, read from /proc; raises this process's limit of
// open files; reads this process's resident memory and limits how many heaps its allocator makes.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::os {

// Number of running processes whose executable file name (no folder) equals `executableName`,
// letter case ignored. The name comes from /proc/PID/exe, or from argv[0] when exe cannot be read
// (kernel threads, other users' processes). 0 when /proc cannot be listed.
int CountProcesses(std::string_view executableName);

// Raises this process's soft limit of open files to its hard limit. Every client connection is a
// descriptor, and a thousand of them pass the usual soft limit of 1,024. Best effort: a limit
// that cannot be raised stays as it was.
void RaiseOpenFilesLimit();

// This process's resident memory in bytes (/proc/self/statm); 0 when it cannot be read.
std::uint64_t ResidentMemoryBytes();

// Lets the C library's allocator make at most `count` heaps (arenas); threads past that share them.
// Left alone it makes up to eight per core, one per thread that finds the others busy, and each
// keeps the pages of the largest blocks freed in it (up to twice the largest, 64 MiB at most) for
// reuse, for good: after large answers on many threads the process stays hundreds of MiB larger.
// Call at start, before threads run (heaps already made stay). False when the library refused.
bool LimitHeaps(int count);

}  // namespace qor::os
