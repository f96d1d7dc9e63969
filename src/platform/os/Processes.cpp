// Walks /proc to find processes by executable name.
#include "platform/os/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/os/AsciiText.h"

namespace qor::os {
namespace {

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Name of the file behind /proc/PID/exe, or "" when the link cannot be read.
std::string ExeName(const std::string& procDir) {
  std::array<char, 4096> target{};
  const ssize_t n = readlink((procDir + "/exe").c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  std::string_view path(target.data(), static_cast<std::size_t>(n));
  // A running program whose file was replaced (an upgrade in place) is still that program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(BaseName(path));
}

// Name in argv[0] from /proc/PID/cmdline, or "" when unreadable or empty (kernel threads, zombies).
std::string Argv0Name(const std::string& procDir) {
  const int fd = open((procDir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 4096> buffer{};
  const ssize_t n = read(fd, buffer.data(), buffer.size());
  close(fd);
  if (n <= 0) return {};
  const std::string_view content(buffer.data(), static_cast<std::size_t>(n));
  return std::string(BaseName(content.substr(0, content.find('\0'))));
}

bool IsPidName(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

}  // namespace

int CountProcesses(std::string_view executableName) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  if (!proc) return 0;
  int count = 0;
  while (const dirent* entry = readdir(proc.get())) {
    if (!IsPidName(entry->d_name)) continue;
    const std::string procDir = std::string("/proc/") + entry->d_name;
    // A process that ends while we look simply yields no name and is not counted.
    std::string name = ExeName(procDir);
    if (name.empty()) name = Argv0Name(procDir);
    if (!name.empty() && EqualsIgnoreCase(name, executableName)) ++count;
  }
  return count;
}

void RaiseOpenFilesLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::uint64_t ResidentMemoryBytes() {
  // "size resident shared ..." in pages.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen("/proc/self/statm", "re"), &std::fclose);
  unsigned long long size = 0, resident = 0;
  if (!f || std::fscanf(f.get(), "%llu %llu", &size, &resident) != 2) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

bool LimitHeaps(int count) { return mallopt(M_ARENA_MAX, count) == 1; }

}  // namespace qor::os
