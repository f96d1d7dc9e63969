/*
 * Implements FloorPeer: a listener on a system-chosen loopback port and an acceptor thread that
 * starts one Serve thread per accepted socket. Serve reads frames that carry a 4-byte big-endian
 * length and writes one answer frame back for each. Impl keeps the listener, the accepted
 * descriptors and their threads, with a mutex over the two vectors. The destructor shuts the
 * listener down so the acceptor returns, then shuts each connection so blocked reads end, joins
 * every thread and only then closes the descriptors.
 */
#include "Floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qor::bench {
namespace {

// Loops because read may return fewer bytes than asked; EINTR is retried, while end of stream (0)
// or any other error returns false, which ends Serve's loop.
bool ReadAll(int fd, char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, data, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The same loop for writes: partial writes continue, EINTR retries, and any other failure returns
// false.
bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The answer to one frame: the login's session, or the cheapest call's result under the call's id
// (the digits after "id":, as the client writes them).
std::string Answer(const std::string& frame) {
  // Any frame containing the quoted word login gets the session answer; nothing else in the frame
  // is parsed.
  if (frame.find("\"login\"") != std::string::npos) return R"({"session":"1"})";
  std::string id = "0";
  if (const auto at = frame.find("\"id\":"); at != std::string::npos) {
    // Offset 5 skips the five characters of "id":; for {"id":42,...} the digits 42 are copied, and
    // when no digit follows the colon the id stays 0.
    std::size_t end = at + 5;
    while (end < frame.size() && frame[end] >= '0' && frame[end] <= '9') ++end;
    if (end > at + 5) id = frame.substr(at + 5, end - at - 5);
  }
  return "{\"id\":" + id + R"(,"result":["Linux"]})";
}

void Serve(int fd) {
  std::string frame;
  std::string out;
  for (;;) {
    unsigned char header[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(header), 4)) break;
    // Big-endian length: the header bytes 00 00 01 00 give 256.
    const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // A frame longer than 1 MiB ends the connection instead of being allocated.
    if (n > (1u << 20)) break;
    frame.resize(n);
    if (!ReadAll(fd, frame.data(), n)) break;
    const std::string answer = Answer(frame);
    const auto size = static_cast<std::uint32_t>(answer.size());
    // The answer's length goes out in the same big-endian order; out is reused across frames.
    out.assign({static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                static_cast<char>(size)});
    out += answer;
    if (!WriteAll(fd, out.data(), out.size())) break;
  }
}

}  // namespace

struct FloorPeer::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::mutex mutex;
  std::vector<int> connections;
  std::vector<std::thread> servers;
};

FloorPeer::FloorPeer() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m.listener < 0) throw std::runtime_error(std::string("floor peer: socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zeroed port lets the system choose one, and getsockname below reads back which one it
  // chose.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(m.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m.listener, 1024) != 0 ||
      ::getsockname(m.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved before close, which may overwrite it.
    const std::string error = std::strerror(errno);
    ::close(m.listener);
    throw std::runtime_error("floor peer: cannot listen on 127.0.0.1: " + error);
  }
  m.port = ntohs(address.sin_port);
  // The thread holds a reference into Impl, which lives on the heap until the destructor has
  // joined this thread.
  m.acceptor = std::thread([&m] {
    for (;;) {
      const int fd = ::accept4(m.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the server's own sockets
      std::lock_guard lock(m.mutex);
      m.connections.push_back(fd);
      m.servers.emplace_back(Serve, fd);
    }
  });
}

FloorPeer::~FloorPeer() {
  Impl& m = *impl_;
  ::shutdown(m.listener, SHUT_RDWR);
  m.acceptor.join();
  ::close(m.listener);
  std::lock_guard lock(m.mutex);
  // Shutdown ends each blocked ReadAll so the joins finish; descriptors are closed only after the
  // joins, so no Serve thread still uses a closed or reused number.
  for (int fd : m.connections) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : m.servers) t.join();
  for (int fd : m.connections) ::close(fd);
}

std::uint16_t FloorPeer::Port() const { return impl_->port; }

}  // namespace qor::bench
