// An FTP client over libcurl: a session (one curl handle, so its control connection is reused)
// from Connect to Disconnect, a current folder kept here and used as the path of every request,
// passive or active data connections, binary or ASCII transfers, bounded connect and transfer
// times. Not shared: one thread at a time uses an instance.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qor::net {

// A failed FTP operation: what failed, curl's own text and, when the server refused, its last
// reply ("451 Falha simulada"). Never holds the password.
class FtpError : public std::runtime_error {
 public:
  FtpError(const std::string& message, std::string serverReply)
      : std::runtime_error(message), serverReply_(std::move(serverReply)) {}
  const std::string& ServerReply() const { return serverReply_; }

 private:
  std::string serverReply_;
};

enum class FtpTransferType { Binary, Ascii };

class FtpClient {
 public:
  FtpClient();
  virtual ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Connection data: read by the next Connect.
  void SetHost(std::string host) { host_ = std::move(host); }
  const std::string& Host() const { return host_; }
  void SetPort(int port) { port_ = port; }
  int Port() const { return port_; }
  void SetUser(std::string user) { user_ = std::move(user); }
  const std::string& User() const { return user_; }
  void SetPassword(std::string password) { password_ = std::move(password); }  // never logged
  void SetConnectTimeout(std::chrono::seconds timeout) { connectTimeout_ = timeout; }
  void SetTransferTimeout(std::chrono::seconds timeout) { transferTimeout_ = timeout; }

  // Data connection mode and transfer type: read by every request.
  void SetPassive(bool passive) { passive_ = passive; }  // true: EPSV/PASV; false: PORT/EPRT
  bool Passive() const { return passive_; }
  void SetTransferType(FtpTransferType type) { transferType_ = type; }
  FtpTransferType TransferType() const { return transferType_; }

  // Opens a new session in the login folder (closing any open one) and checks the login.
  void Connect();
  // Closes the session (QUIT); nothing happens when none is open.
  void Disconnect();
  bool Connected() const { return session_ != nullptr; }

  // The current folder: "" is the login folder, "a/b" is relative to it, "/a/b" is absolute.
  const std::string& CurrentDir() const { return currentDir_; }
  // Changes to `folder` (relative to the current one, or absolute; ".." goes up) once the server
  // has accepted it.
  void ChangeDir(const std::string& folder);

  // The current folder's entries, or what `specifier` names (a name, or a pattern the server
  // expands): names only (NLST), or the server's detail lines (LIST).
  std::vector<std::string> List(const std::string& specifier = "", bool details = false);

  // Downloads `remote` to `local`. An existing local file is refused unless `canOverwrite`, or
  // continued from its size when `resume`. The local file is touched only once data arrives (or
  // the download succeeds), so a missing remote file leaves it as it was.
  void Get(const std::string& remote, const std::filesystem::path& local, bool canOverwrite, bool resume);
  std::string GetString(const std::string& remote);

  void Put(const std::filesystem::path& local, const std::string& remote);
  void PutString(std::string_view data, const std::string& remote);

  void Delete(const std::string& remote);

  // The server's modification time of `remote` (MDTM), 0 when the server gives none.
  std::time_t ModificationTime(const std::string& remote);

 private:
  struct Session;
  struct Request;

  void Perform(Request& request);
  std::string FolderUrl(const std::string& folder) const;
  std::string FileUrl(const std::string& remote) const;

  std::string host_;
  int port_ = 21;
  std::string user_;
  std::string password_;
  std::chrono::seconds connectTimeout_{30};
  std::chrono::seconds transferTimeout_{300};
  bool passive_ = true;
  FtpTransferType transferType_ = FtpTransferType::Binary;
  std::string currentDir_;
  std::unique_ptr<Session> session_;
};

}  // namespace qor::net
