// Program launching with posix_spawnp (waited) or a double fork (detached); never through a shell.
#include "platform/os/RunProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <system_error>

namespace qor::os {
namespace {

std::vector<char*> ArgumentPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// waitpid that resumes after signal interruptions; -1 with errno on a real failure.
pid_t WaitFor(pid_t pid, int& status) {
  pid_t result = 0;
  do {
    result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Signals are reset so a program started from a server thread that blocks or ignores some
// (SIGPIPE, SIGTERM handled by a dedicated thread) behaves as when started from a terminal.
sigset_t ResettableSignals() {
  sigset_t signals;
  sigfillset(&signals);
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  return signals;
}

bool SpawnAndWait(const std::vector<std::string>& argv, int* exitCode) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  const sigset_t defaults = ResettableSignals();
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Only standard input, output and error reach the program (see CloseOnExecAllButStandard).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (const int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    throw std::system_error(error, std::system_category(), fmt::format("cannot start '{}'", argv[0]));
  }
  std::vector<char*> pointers = ArgumentPointers(argv);
  pid_t pid = 0;
  const int spawnError = posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) return false;
  int status = 0;
  if (WaitFor(pid, status) < 0) {
    throw std::system_error(errno, std::system_category(), fmt::format("waiting for '{}' failed", argv[0]));
  }
  if (exitCode != nullptr) *exitCode = ExitCodeOf(status);
  return true;
}

// The PATH search is done before forking, because the forked child may only make
// async-signal-safe calls (execvp is not one).
std::optional<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    if (folder.empty()) folder = ".";
    std::string candidate = fmt::format("{}/{}", folder, name);
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

// Marks every descriptor above standard error close-on-exec, in a forked child: the program must
// not inherit the server's listening sockets, client connections or open files (a started
// program would otherwise keep the server's port bound after the server ends). Marked rather than
// closed so the report pipe stays usable until exec. Async-signal-safe.
void CloseOnExecAllButStandard() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: mark them one by one, up to the descriptor limit.
  rlimit limit{};
  const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < last; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Sends errno through the report pipe from a forked child, then ends it. A failed write leaves
// the pipe empty, which reads as success; nothing better can be done from a forked child.
[[noreturn]] void ReportErrorAndExit(int reportFd, int status) {
  const int error = errno;
  [[maybe_unused]] const ssize_t written = write(reportFd, &error, sizeof error);
  _exit(status);
}

// Forks an intermediate that forks the program and exits at once; this process reaps the
// intermediate, and the orphaned program is adopted by init, which reaps it when it ends. A
// close-on-exec pipe tells whether exec succeeded: it closes empty on success and carries errno
// on failure.
bool SpawnDetached(const std::vector<std::string>& argv) {
  const std::optional<std::string> program = FindProgram(argv[0]);
  if (!program) return false;
  std::vector<char*> pointers = ArgumentPointers(argv);
  const sigset_t defaults = ResettableSignals();
  sigset_t none;
  sigemptyset(&none);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), fmt::format("cannot start '{}'", argv[0]));
  }
  const pid_t intermediate = fork();
  if (intermediate == 0) {
    // Only async-signal-safe calls from here to exec: other threads of this process may hold locks.
    close(report[0]);
    const pid_t child = fork();
    if (child == 0) {
      setsid();  // its own session: signals sent to the server's process group do not reach it
      struct sigaction defaultAction {};
      defaultAction.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&defaults, sig) == 1) sigaction(sig, &defaultAction, nullptr);
      }
      sigprocmask(SIG_SETMASK, &none, nullptr);
      CloseOnExecAllButStandard();
      execve(program->c_str(), pointers.data(), environ);
      ReportErrorAndExit(report[1], 127);
    }
    if (child < 0) ReportErrorAndExit(report[1], 1);
    _exit(0);
  }
  close(report[1]);
  if (intermediate < 0) {
    close(report[0]);
    return false;
  }
  int status = 0;
  // ECHILD here means SIGCHLD is ignored and the kernel reaped the intermediate already.
  if (WaitFor(intermediate, status) < 0 && errno != ECHILD) {
    close(report[0]);
    throw std::system_error(errno, std::system_category(),
                            fmt::format("waiting for the starter of '{}' failed", argv[0]));
  }
  int childError = 0;
  ssize_t n = 0;
  do {
    n = read(report[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  return n == 0;
}

}  // namespace

bool RunProgram(const std::vector<std::string>& argv, bool wait, int* exitCode) {
  if (argv.empty() || argv[0].empty()) return false;
  return wait ? SpawnAndWait(argv, exitCode) : SpawnDetached(argv);
}

}  // namespace qor::os
