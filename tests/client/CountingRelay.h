// A loopback relay between one client connection and a server port that counts the bytes going
// each way: what a connection costs on the wire. It ends when either side closes, or with the
// object; every wait in it is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace qor::test {

class CountingRelay {
 public:
  explicit CountingRelay(std::uint16_t serverPort) : serverPort_(serverPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingRelay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  // Waits (at most 10 s) for the connection to end: the counts are then final.
  bool WaitEnd() {
    for (int i = 0; i < 1000 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended_;
  }
  std::size_t ToServer() const { return toServer_; }
  std::size_t ToClient() const { return toClient_; }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  // Polls in steps of 100 ms so that the object's end stops it.
  void Run() {
    pollfd accepting{listener_, POLLIN, 0};
    while (!stop_ && poll(&accepting, 1, 100) == 0) {
    }
    const int client = stop_ ? -1 : accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(serverPort_);
    // A side that stops reading cannot hold the relay: its writes give up after 10 s.
    const timeval sendLimit{10, 0};
    for (int fd : {client, server})
      if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    if (client >= 0 && server >= 0 && connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[65536];
      bool open = true;
      while (open && !stop_) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
          if (n <= 0) {
            open = false;
            break;
          }
          (i == 0 ? toServer_ : toClient_) += static_cast<std::size_t>(n);
          for (ssize_t sent = 0; sent < n && open;) {
            const ssize_t w = write(fds[1 - i].fd, buffer + sent, static_cast<std::size_t>(n - sent));
            if (w <= 0) open = false;
            else sent += w;
          }
        }
      }
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
    ended_ = true;
  }

  std::uint16_t serverPort_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> toServer_{0};
  std::atomic<std::size_t> toClient_{0};
  std::thread thread_;
};

}  // namespace qor::test
