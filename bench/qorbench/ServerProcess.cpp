/*
 * Reads Linux /proc to find a process by the port it listens on and to sample it, keeping no state
 * between calls. FindListeningProcess gets the listening sockets' inodes from ListeningInodes,
 * then follows the fd links of each numbered /proc entry until one names such a socket. The
 * readers each parse their files once per call and throw when the process is gone.
 */
#include "ServerProcess.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace qor::bench {
namespace {

namespace fs = std::filesystem;

// Socket inodes of listening sockets on `port`, from /proc/net/tcp and tcp6: the local address
// column is "ADDR:PORT" in hexadecimal, and state 0A is LISTEN.
std::set<std::string> ListeningInodes(std::uint16_t port) {
  std::set<std::string> inodes;
  char wanted[8];
  // The port as four uppercase hex digits, as /proc writes it: 211 gives "00D3".
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be opened yields no lines and adds nothing.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

std::optional<pid_t> FindListeningProcess(std::uint16_t port) {
  const std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return std::nullopt;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    pid_t pid = 0;
    // Entries whose names do not start with a digit, such as self, are not processes and are
    // skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    std::error_code ec2;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec2)) {
      std::error_code ec3;
      const std::string target = fs::read_symlink(fd.path(), ec3).string();  // "socket:[INODE]"
      if (ec3 || target.rfind("socket:[", 0) != 0) continue;
      // Strips "socket:[" and "]": "socket:[4242]" has size 13, so substr(8, 4) gives "4242". The
      // first process found holding one of the sockets is returned.
      if (inodes.count(target.substr(8, target.size() - 9))) return pid;
    }
  }
  return std::nullopt;
}

ProcessStatus ReadProcessStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) throw std::runtime_error("the server process " + std::to_string(pid) + " is gone");
  ProcessStatus s;
  std::string key;
  // Each token read as a key is the first word of a line, because the rest of every line is
  // skipped below.
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> s.residentBytes;
      // /proc gives kB: 2048 becomes 2097152 bytes.
      s.residentBytes *= 1024;  // kB
    } else if (key == "Threads:") {
      in >> s.threads;
    }
    in.ignore(1 << 20, '\n');
  }
  return s;
}

std::uint64_t ReadContextSwitches(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  std::uint64_t total = 0;
  // Each thread's status adds both counts; a thread that ends during the walk leaves an unreadable
  // file and adds nothing. A missing task directory sets ec, which throws below.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    std::string key;
    while (in >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        std::uint64_t n = 0;
        in >> n;
        total += n;
      }
      in.ignore(1 << 20, '\n');
    }
  }
  if (ec) throw std::runtime_error("the server process " + std::to_string(pid) + " is gone");
  return total;
}

double ReadProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) throw std::runtime_error("the server process " + std::to_string(pid) + " is gone");
  // The command name may hold spaces: the fields are counted after its closing parenthesis, from
  // field 3 (state); utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  // Ticks to seconds: utime 250 plus stime 50 at 100 ticks per second gives 3.0.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace qor::bench
