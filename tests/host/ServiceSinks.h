// What a service manager and a syslog daemon would receive from the server, for tests that run
// the real executable: a datagram socket in the place of systemd's NOTIFY_SOCKET, and a /dev of the
// test's whose "log" socket receives the server's syslog (ServerOptions::devFolder).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerProcess.h"

namespace qor::test {

// A Unix datagram socket bound at `path`, read without waiting.
class DatagramSink {
 public:
  explicit DatagramSink(const std::filesystem::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + p);
    std::memcpy(a.sun_path, p.c_str(), p.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed: " + p);
    // The server may run as "nobody".
    std::filesystem::permissions(path, std::filesystem::perms::all);
  }
  ~DatagramSink() { close(fd_); }
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;

  // Every datagram received so far, in order.
  const std::vector<std::string>& Received() {
    char buf[65536];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) received_.emplace_back(buf, static_cast<std::size_t>(n));
    return received_;
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

// One syslog line as glibc sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE".
struct SyslogLine {
  int facility = -1;
  int level = -1;  // 3 err, 4 warning, 6 info, 7 debug
  std::string ident;
  std::string message;
};

inline SyslogLine ParseSyslog(const std::string& datagram) {
  SyslogLine l;
  const auto close = datagram.find('>');
  if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) return l;
  const int pri = std::stoi(datagram.substr(1, close - 1));
  l.facility = pri / 8;
  l.level = pri % 8;
  // The time stamp has a fixed width of 15 characters and a blank.
  const std::string rest = datagram.substr(std::min(datagram.size(), close + 1 + 16));
  const auto colon = rest.find(": ");
  if (colon == std::string::npos) return l;
  l.ident = rest.substr(0, rest.find('['));
  l.message = rest.substr(colon + 2);
  return l;
}

// A /dev for the server: the devices it needs (bound over these placeholders in its own mount
// namespace) and "log", the syslog socket this object reads.
class SyslogSink {
 public:
  explicit SyslogSink(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);
    for (const char* d : ServerProcess::kDevices) {
      const auto real = std::filesystem::path("/dev") / d;
      if (std::filesystem::is_directory(real))
        std::filesystem::create_directory(folder_ / d);
      else
        std::ofstream(folder_ / d);
    }
    for (const auto& [name, target] : {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
                                       std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"}})
      std::filesystem::create_symlink(target, folder_ / name);
    log_ = std::make_unique<DatagramSink>(folder_ / "log");
  }

  const std::filesystem::path& Folder() const { return folder_; }

  std::vector<SyslogLine> Lines() {
    std::vector<SyslogLine> out;
    for (const std::string& d : log_->Received()) out.push_back(ParseSyslog(d));
    return out;
  }
  // The level of the first line holding `text`; -1 when none does.
  int LevelOf(const std::string& text) {
    for (const SyslogLine& l : Lines())
      if (l.message.find(text) != std::string::npos) return l.level;
    return -1;
  }
  // Every message, one a line, for failure output.
  std::string All() {
    std::string all;
    for (const SyslogLine& l : Lines()) all += "<" + std::to_string(l.level) + "> " + l.message + "\n";
    return all;
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<DatagramSink> log_;
};

inline constexpr int kSyslogErr = 3, kSyslogWarning = 4, kSyslogInfo = 6;

}  // namespace qor::test
