// The remote-object server: a TCP transport (framed JSON) and an HTTP transport (REST) in front of
// one class registry and one set of sessions. Asio threads only move bytes; calls, logins and
// session ends run on a bounded worker pool, each session's on its own strand, so a blocking call
// stalls nobody else and idle sessions cost no thread. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "platform/rpc/Classes.h"
#include "platform/rpc/Session.h"

namespace qor::rpc {

struct ServerConfig {
  std::string bindAddress = "0.0.0.0";
  std::uint16_t tcpPort = 211;
  std::uint16_t httpPort = 8080;       // 0 for both ports: any free port (tests)
  bool httpEnabled = true;
  std::string tlsCertificate;          // PEM files; both set: TLS on TCP and HTTPS on HTTP
  std::string tlsKey;
  std::size_t maxFrameBytes = 64u << 20;
  std::chrono::milliseconds loginTimeout{10000};
  std::chrono::milliseconds httpSessionTimeout{20 * 60 * 1000};
  unsigned ioThreads = 1;
  unsigned workerThreads = 16;
  std::size_t maxPipelinedCalls = 256;  // per TCP connection; reading pauses beyond it
  // TCP keep-alive of every channel.
  std::chrono::milliseconds keepAliveIdle{10000};
  std::chrono::milliseconds keepAliveInterval{2500};
};

struct LoginRequest {
  Transport transport = Transport::Tcp;
  std::string user;
  std::string password;
  Properties properties;
  std::int32_t channelId = 0;
};

struct ServerHooks {
  // Decides a login (worker thread). False refuses it with "Authentication failed".
  std::function<bool(const LoginRequest&)> authenticate;
  // After a login is accepted, before its answer (worker thread, current session set).
  std::function<void(Session&)> connect;
  // When a session ends, after its instances are freed (its strand, current session set).
  std::function<void(Session&)> disconnect;
  // When a TCP channel closes (its session's strand, before disconnect).
  std::function<void(std::int32_t channelId)> channelClosed;
  // Problems of the server itself that nobody else would see (a failed accept, say).
  std::function<void(std::string_view)> log;
};

class Server {
 public:
  Server(ServerConfig config, ClassRegistry registry, ServerHooks hooks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on both ports and starts the threads. Throws (with nothing left listening)
  // when a port cannot be bound or the TLS files cannot be loaded.
  void Start();
  // Stops listening, closes every connection and ends every session.
  void Stop();
  bool Running() const;

  std::uint16_t TcpPort() const;
  std::uint16_t HttpPort() const;
  const ServerConfig& Config() const { return config_; }
  const ClassRegistry& Registry() const { return registry_; }
  std::vector<std::shared_ptr<Session>> Sessions() const;

  // ---- used by the transports ----

  // Authenticates and opens a session (worker thread). Null when refused; throws when the connect
  // hook fails (the session is ended again).
  std::shared_ptr<Session> OpenSession(const LoginRequest& login);
  // Ends a session on its strand after the calls already queued: channel closed, instances
  // freed, disconnect. Idempotent.
  void EndSession(const std::shared_ptr<Session>& session);
  // Runs one call on the calling thread, which must be the session's strand. Appends the result
  // array as JSON text to `out` (the answer being built around it), or throws
  // CallError/std::exception with the text for the client.
  void Invoke(Session& session, std::string_view className, std::string_view method,
              const boost::json::array& params, std::string& out);
  std::shared_ptr<Session> FindHttpSession(std::string_view token);
  boost::asio::thread_pool::executor_type WorkerExecutor() const;
  void Log(std::string_view message) const;

  struct Impl;

 private:
  void ScheduleSweep();

  ServerConfig config_;
  ClassRegistry registry_;
  ServerHooks hooks_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::rpc
