// A synchronous client of servidorqor's framed JSON protocol over TCP (optionally inside TLS): log
// in, call server methods, and read and write tables through the dataset providers.
// One Client is one connection and one session; use it from one thread at a time (open one Client
// per thread for parallel work). Every wait is bounded by the timeouts of ConnectOptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "platform/packet/Table.h"

namespace qor::client {

// Every failure of the client. When the server answered with an error, what() is the server's
// text exactly and FromServer() is true; otherwise the text says what went wrong locally
// (connection refused, timeout, malformed answer...).
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& text, bool fromServer = false)
      : std::runtime_error(text), from_server_(fromServer) {}
  bool FromServer() const { return from_server_; }

 private:
  bool from_server_;
};

// The login of the manager console.
inline constexpr std::string_view kManagerUser = "GerenciadorQOR";

struct ConnectOptions {
  bool tls = false;
  // PEM file of the certificate authorities that the server's certificate must chain to, its name
  // checked against the host. Empty: the certificate is not checked (self-signed test servers).
  std::string caFile;
  // Bounds the connection, the TLS handshake and the login.
  std::chrono::milliseconds timeout{10000};
  // Bounds each call from sending it to its whole answer; long scripts and queries need room.
  std::chrono::milliseconds callTimeout{300000};
  // An answer longer than this is refused and the connection closed (a compressed one: longer
  // once inflated).
  std::size_t maxFrameBytes = std::size_t{256} << 20;
  // Asks the server at login to compress the frames of this connection: worth it for large answers
  // over links slower than a gigabit LAN (about even there, only a cost on loopback). Whether the
  // server agreed shows in Client::Compressed().
  bool compression = false;
  // Once compression is granted, calls at least this long are sent deflated (when that shrinks them).
  std::size_t compressionMinBytes = 8192;
  // An HTTP proxy to tunnel through (CONNECT), with Basic credentials when a user is given; the
  // password is never part of an error text. Empty host: a direct connection.
  std::string proxyHost;
  std::uint16_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
};

// The connect properties the server records for a session (its connected-clients list).
struct ConnectProperties {
  std::string currentUser;  // "client_currentuser": the operating-system login name
  std::string computer;     // "client_computer": the host name
  std::string ip;           // "client_ip": the local address of the connection
};

struct ApplyResult {
  int errorCount = 0;
  packet::Table errors;  // the rows that failed, with the server's messages; empty when none
};

class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the connection (and the TLS handshake). A Client already connected is closed first.
  void Connect(const std::string& host, std::uint16_t port, const ConnectOptions& options = {});
  // Logs in and returns the session id. Refused: throws the server's text ("Authentication
  // failed") and the connection is closed, as the server closes it.
  std::string Login(const std::string& user, const std::string& password, const ConnectProperties& properties);
  // The properties of this process and connection: login name, host name, local address. For the
  // manager console (user kManagerUser) client_currentuser is that user name instead: the server
  // recognises a connected console by it, and admits other users only while one is connected.
  ConnectProperties DefaultProperties(std::string_view user = {}) const;

  // Calls Class.Method and returns its result array (var and out parameters, then the return
  // value). A server error throws ClientError with its text; the connection stays usable. A
  // timeout or broken connection throws and closes the connection.
  boost::json::array Call(std::string_view className, std::string_view method, boost::json::array params = {});

  // ---- dataset providers of a server class ----

  std::vector<std::string> ProviderNames(std::string_view className);
  // Opens the provider's dataset and returns up to `count` rows (-1: all). commandText replaces
  // the provider's SQL when not empty; params are its parameter values.
  packet::Table GetRecords(std::string_view className, std::string_view provider, int count,
                           std::string_view commandText = {}, boost::json::array params = {});
  // Sends a delta (rows with RowState); the server stops after maxErrors failed rows (-1: never).
  ApplyResult ApplyUpdates(std::string_view className, std::string_view provider, const packet::Table& delta,
                           int maxErrors);

  // Ends the session. Idempotent; never throws.
  void Close();
  bool Connected() const;
  const std::string& SessionId() const;
  // Whether the server granted compression at login (ConnectOptions::compression asked for it).
  bool Compressed() const;
  // The local address of the connection ("127.0.0.1"); empty when not connected.
  std::string LocalAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::client
