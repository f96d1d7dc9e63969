/*
 * Sends one datagram to the socket named in NOTIFY_SOCKET, and checks whether standard error is
 * the stream that JOURNAL_STREAM names. Both return false when their variable is unset or empty,
 * or when a call fails.
 */
#include "platform/os/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qor::os {

bool NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(path);
  // A path that fills sun_path is refused, so the copied name always fits with room to spare.
  if (len >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket namespace
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The length counts only the name's bytes. For an abstract name this matters, because trailing
  // zero bytes would become part of the name.
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  // MSG_NOSIGNAL means a closed peer yields an error rather than SIGPIPE.
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addrLen);
  ::close(fd);
  // A short or failed send counts as not delivered.
  return sent == static_cast<ssize_t>(state.size());
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");  // "device:inode" of the journal's socket
  if (!stream || !*stream) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  // Both numbers must match the descriptor's device and inode; a stderr redirected elsewhere
  // differs.
  return st.st_dev == dev && st.st_ino == ino;
}

}  // namespace qor::os
