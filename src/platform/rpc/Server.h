// The remote-object server: a TCP transport (framed JSON) and an HTTP transport (REST) in front of
// one class registry and one set of sessions. A TCP call runs on the I/O thread that read its frame
// (CallThreads: another thread takes over reading when it lasts), in order with the rest of its
// session's work; logins, session ends and HTTP calls run on a worker pool that grows while every
// worker is busy. A blocking call stalls nobody else and idle sessions cost no thread. Password
// checks have a small executor of their own, and so do the pages of the HTTP port (a status
// console, metrics, a health check). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <atomic>

#include <boost/json/array.hpp>

namespace boost::asio {
class io_context;
}

#include "platform/rpc/Classes.h"
#include "platform/rpc/Session.h"

namespace qor::rpc {

class CallMetrics;

struct ServerConfig {
  std::string bindAddress = "0.0.0.0";
  std::uint16_t tcpPort = 211;
  std::uint16_t httpPort = 8080;       // 0 for both ports: any free port (tests)
  bool httpEnabled = true;
  std::string tlsCertificate;          // PEM files; both set: TLS on TCP and HTTPS on HTTP
  std::string tlsKey;
  std::size_t maxFrameBytes = 64u << 20;
  std::size_t loginMaxFrameBytes = 64u << 10;  // a frame before login: what a login needs
  std::chrono::milliseconds loginTimeout{10000};
  std::chrono::milliseconds httpSessionTimeout{20 * 60 * 1000};
  // An HTTP session whose token never came back ends this soon.
  std::chrono::milliseconds httpUnclaimedSessionTimeout{60 * 1000};
  // I/O contexts, each with its share of the connections and one thread ready to read and run
  // their calls (0: one per core). A context starts more threads while every one of its threads is
  // inside a call (up to its share of maxWorkerThreads); those idle for workerIdleRetire end.
  unsigned ioThreads = 0;
  std::size_t maxWorkerThreads = 1024;
  // A call running this long on the thread that read it makes another thread read for the rest.
  std::chrono::milliseconds callTakeover{2};
  std::chrono::milliseconds workerIdleRetire{30000};
  unsigned passwordThreads = 2;
  int loginFailuresPerMinute = 10;       // per peer address; 0: no slowing down
  std::size_t maxPipelinedCalls = 256;  // per TCP connection; reading pauses beyond it
  // Per TCP connection: frames read and answers unsent past this pause reading and the next call.
  std::size_t maxQueuedBytes = 64u << 20;
  std::size_t maxConnections = 4096;  // both transports; more are refused with a short answer
  // Answers at least this long are deflated (TCP, once the login asked) or gzipped (HTTP, when
  // Accept-Encoding allows); 0 compresses nothing and grants no TCP login its compression.
  std::size_t compressionMinBytes = 8192;
  int compressionLevel = 1;  // 1 fastest .. 9 smallest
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
  std::string peerAddress;  // the socket's remote address, for slowing down password guessing
};

// A page served on the HTTP port beside the REST contexts (a status console, metrics, a health
// check). Only GET is served.
struct PageRequest {
  std::string path;   // the target's path, as sent
  std::string query;  // what follows "?", without it
};
struct PageAnswer {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more headers (Location, say)
};
struct Page {
  std::string path;         // the exact path, or every path under it when it ends in "/"
  bool credentials = true;  // HTTP Basic credentials that checkPageLogin admits are needed
  std::function<PageAnswer(const PageRequest&)> answer;  // runs on the pages' threads (PostPageWork)
};

struct ServerHooks {
  // Checks the login's password (password executor). Must not touch the database: a wrong
  // password costs nothing but the check. False refuses the login with "Authentication failed".
  std::function<bool(const LoginRequest&)> checkPassword;
  // Admits a login whose password was right (worker thread). False refuses it with
  // "Authentication failed".
  std::function<bool(const LoginRequest&)> authenticate;
  // After a login is accepted, before its answer (worker thread, current session set).
  std::function<void(Session&)> connect;
  // When a session ends, after its instances are freed (its strand, current session set).
  std::function<void(Session&)> disconnect;
  // When a TCP channel closes (on a worker, at once: a call of its session may still run).
  std::function<void(std::int32_t channelId)> channelClosed;
  // A call ended with this exception (its session's queue, current session set). The class and
  // method are the names the client sent, which may name nothing.
  std::function<void(Session&, std::string_view className, std::string_view method, const std::exception&)> callFailed;
  // Problems of the server itself that nobody else would see (a failed accept, say).
  std::function<void(std::string_view)> log;
  // Pages of the HTTP port (see Page), and who may see those that need credentials: checked like
  // a login's password (on the password executor, after the address's slowing-down), and like it
  // must not touch the database.
  std::vector<Page> pages;
  std::function<bool(const LoginRequest&)> checkPageLogin;
  // A login was refused: a wrong password (`wrongPassword`), a login the authenticate hook did not
  // admit, or one that failed (`reason` says which). Given what identifies the attempt, never
  // the password. Runs on the thread that decided.
  std::function<void(const LoginRequest& login, bool wrongPassword, std::string_view reason)> loginRefused;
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

  // Bytes of answers waiting to be sent on every TCP connection together.
  std::int64_t QueuedBytes() const { return queuedBytes_.load(); }
  // Threads running calls now, and threads that exist.
  std::size_t BusyWorkers() const;
  std::size_t WorkerThreads() const;
  // The calls run so far: counts per method, failures, durations.
  const CallMetrics& Metrics() const { return *metrics_; }

  // ---- used by the transports ----

  using LoginDone = std::function<void(std::shared_ptr<Session> session, std::string error)>;
  // Logs in: waits out the address's slowing-down (on a timer), checks the password on the
  // password executor, then authenticates and opens the session on a worker. `done` runs on a
  // worker with the session, or null and the text to send. Nothing more is done once `abandoned`
  // is set (the connection closed meanwhile).
  void Login(LoginRequest login, std::shared_ptr<const std::atomic<bool>> abandoned, LoginDone done);
  // Ends a session: at once its running read is cancelled and its channel reported closed; then,
  // on its queue after the calls already queued, its instances are freed and it is disconnected.
  // Idempotent.
  void EndSession(const std::shared_ptr<Session>& session);
  // Runs one call on the calling thread, which must be running the session's queue. The method
  // is looked up before the class is instantiated. Appends the result array as JSON text to `out`
  // (the answer being built around it), or throws CallError/std::exception with the text for the
  // client (after the callFailed hook saw it).
  void Invoke(Session& session, std::string_view className, std::string_view method, boost::json::array params,
              std::string& out);
  // The session of an HTTP token (which is then claimed), or null when unknown or expired.
  std::shared_ptr<Session> FindHttpSession(std::string_view token);
  // The I/O context of the next connection, in turn.
  boost::asio::io_context& NextContext();
  // Runs work that is no session's on a worker (decoding a login frame, say).
  void PostWork(WorkerPool::Task task);
  // Runs a page's answer, or work of its own, on the pages' few threads, apart from the calls'
  // workers; the stop waits for it like for a call.
  void PostPageWork(WorkerPool::Task task);
  // The page that serves `path`, or null.
  const Page* FindPage(std::string_view path) const;
  // Checks a page's credentials the way a login's password is checked (the address's slowing-down,
  // then checkPageLogin on the password executor) without opening a session. `done` runs on the
  // password executor; nothing is done once `abandoned` is set.
  void AuthorizePage(LoginRequest login, std::shared_ptr<const std::atomic<bool>> abandoned,
                     std::function<void(bool admitted)> done);
  // A connection may be served while the returned token lives; null when MAX_CONNECTIONS are.
  std::shared_ptr<void> AdmitConnection();
  void AddQueuedBytes(std::int64_t delta) { queuedBytes_ += delta; }
  void Log(std::string_view message) const;

  struct Impl;

 private:
  void ScheduleSweep();
  // Runs `go` now, or after `wait` on a timer (an address slowed down after wrong passwords).
  void AfterSlowingDown(std::chrono::steady_clock::duration wait, std::function<void()> go);
  void LoginRefused(const LoginRequest& login, bool wrongPassword, std::string_view reason) const;
  std::shared_ptr<Session> OpenSession(const LoginRequest& login);
  std::chrono::milliseconds Timeout(const Session& session) const;

  ServerConfig config_;
  ClassRegistry registry_;
  ServerHooks hooks_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::int64_t> queuedBytes_{0};
  std::unique_ptr<CallMetrics> metrics_;  // counts calls of registry_
};

}  // namespace qor::rpc
