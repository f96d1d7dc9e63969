// Runs the servidorqor executable as a child process for the start-up tests: its standard error
// is captured, optionally it runs as the unprivileged user "nobody", and every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qor::test {

class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& binary, const std::filesystem::path& home, bool asNobody = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(97);
      const std::string b = binary.string(), h = home.string();
      execl(b.c_str(), b.c_str(), "--home", h.c_str(), static_cast<char*>(nullptr));
      _exit(98);
    }
    close(fds[1]);
    err_ = fds[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  // Waits for the exit, at most `limit`; returns the exit code, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Drain(50);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        Drain(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  // Polls `ready` every 50 ms for at most `limit` while the process runs.
  bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      Drain(50);
    }
    return ready();
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  void Drain(int timeoutMs) {
    pollfd p{err_, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) > 0) {
      char buf[4096];
      const ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) break;
      stderr_.append(buf, static_cast<std::size_t>(n));
      timeoutMs = 0;
    }
  }

  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string stderr_;
};

inline std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qor::test
