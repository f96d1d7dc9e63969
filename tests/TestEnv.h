// Where the tests find the private Firebird server that scripts/test.sh starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qor::test {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests through scripts/test.sh, which starts the "
                             "Firebird test server");
  return v;
}

inline std::string FbHost() { return Env("QOR_TEST_FB_HOST"); }          // "localhost/3051"
inline std::string FbPassword() { return Env("QOR_TEST_FB_PASSWORD"); }  // SYSDBA's
inline std::string FbDataDir() { return Env("QOR_TEST_FB_DIR") + "/data"; }
inline std::string FixtureDatabase() { return Env("QOR_TEST_FB_DATABASE"); }
inline std::string SourceDir() { return Env("QOR_TEST_SOURCE_DIR"); }

// A database name on the test server private to this process and purpose.
inline std::string PrivateDatabase(const std::string& purpose) {
  return FbHost() + ":" + FbDataDir() + "/" + purpose + "-" + std::to_string(::getpid()) + ".fdb";
}

// A loopback port the kernel just handed out and took back: free for the server to listen on.
inline unsigned short FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qortest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qor::test
