// Runs the servidorqor executable as a child process for the start-up tests: its standard error
// (and, when asked, standard output) is captured, optionally it runs as the unprivileged user
// "nobody", with arguments of the test's choosing, a systemd notification socket, or a /dev of the
// test's (ServiceSinks.h: its "log" is a syslog receiver); every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qor::test {

struct ServerOptions {
  bool asNobody = false;
  // The arguments after the binary; empty: "--home HOME".
  std::vector<std::string> args;
  std::string notifySocket;  // NOTIFY_SOCKET of the child
  // A folder laid out by DevFolder (ServiceSinks.h), mounted over /dev in a mount namespace of the
  // child's own, so the server's syslog goes to the test. Needs root, as the tests run.
  std::string devFolder;
};

class ServerProcess {
 public:
  // What of the real /dev a server needs under a test's /dev (placeholders made by DevFolder).
  static constexpr const char* kDevices[] = {"null", "zero", "full", "random", "urandom", "tty", "shm", "pts"};

  ServerProcess(const std::filesystem::path& binary, const std::filesystem::path& home, bool asNobody = false)
      : ServerProcess(binary, home, ServerOptions{asNobody, {}, {}, {}}) {}

  ServerProcess(const std::filesystem::path& binary, const std::filesystem::path& home, const ServerOptions& options) {
    int fds[2], outs[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(outs, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Everything the child needs is made before the fork: after it, only system calls.
    const std::string b = binary.string(), h = home.string();
    std::vector<std::string> args = options.args.empty() ? std::vector<std::string>{"--home", h} : options.args;
    std::vector<char*> argv{const_cast<char*>(b.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string notify = "NOTIFY_SOCKET=" + options.notifySocket;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 14) != "NOTIFY_SOCKET=") env.push_back(*e);
    if (!options.notifySocket.empty()) env.push_back(const_cast<char*>(notify.c_str()));
    env.push_back(nullptr);
    const std::string dev = options.devFolder;
    std::vector<std::pair<std::string, std::string>> devices;  // the real device -> its place in `dev`
    if (!dev.empty())
      for (const char* d : kDevices) devices.emplace_back(std::string("/dev/") + d, dev + "/" + d);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      dup2(outs[1], STDOUT_FILENO);
      if (!dev.empty()) {
        // Mounts made here stay in the child's namespace and end with it.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(96);
        for (const auto& [from, to] : devices) mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        if (mount(dev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(96);
      }
      if (options.asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(97);
      execve(b.c_str(), argv.data(), env.data());
      _exit(98);
    }
    close(fds[1]);
    close(outs[1]);
    err_ = fds[0];
    out_ = outs[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
    close(out_);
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
  const std::string& Stdout() const { return stdout_; }

 private:
  void Drain(int timeoutMs) {
    pollfd p[2] = {{err_, POLLIN, 0}, {out_, POLLIN, 0}};
    while (poll(p, 2, timeoutMs) > 0) {
      bool read_any = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        char buf[4096];
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        (i == 0 ? stderr_ : stdout_).append(buf, static_cast<std::size_t>(n));
        read_any = true;
      }
      if (!read_any) break;
      timeoutMs = 0;
    }
  }

  pid_t pid_ = -1;
  int err_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string stderr_;
  std::string stdout_;
};

inline std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qor::test
