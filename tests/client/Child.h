// Runs a program to its end for the command-line tests: chosen environment, text on its standard
// input, standard output and error captured, optionally in a new session (no controlling terminal),
// and killed when it outlives its time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qor::test {

struct ChildResult {
  int exitCode = -1;  // 128 + signal when killed; -1 when it had to be killed at the time limit
  std::string out;
  std::string err;
};

struct ChildOptions {
  // Variables to set (a value) or remove (nullopt); the rest of this process's environment is kept.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;
  bool newSession = false;
  std::chrono::milliseconds limit{30000};
};

inline ChildOptions Env(std::map<std::string, std::optional<std::string>> env) {
  ChildOptions o;
  o.env = std::move(env);
  return o;
}

inline ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!options.env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [name, value] : options.env)
    if (value) envText.push_back(name + "=" + *value);
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envText) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.newSession) setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(args[0], args.data(), envs.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Small inputs fit the pipe; the child reads them when it wants.
  if (!options.input.empty()) (void)!write(in[1], options.input.data(), options.input.size());
  close(in[1]);

  ChildResult r;
  const auto end = std::chrono::steady_clock::now() + options.limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) return r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace qor::test
