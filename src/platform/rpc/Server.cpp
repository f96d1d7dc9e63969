#include "platform/rpc/Server.h"

#include <fcntl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "platform/rpc/CallMetrics.h"
#include "platform/rpc/CallThreads.h"
#include "platform/rpc/Frames.h"
#include "platform/rpc/LoginThrottle.h"
#include "platform/rpc/Transports.h"

namespace qor::rpc {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Threads for the pages at most: a handful of administrators and scrapers, and /health's probe.
constexpr std::size_t kPageThreads = 8;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string RandomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session token");
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

void CloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void ConnectionSet::Add(const std::shared_ptr<Closable>& c) {
  std::lock_guard lock(mutex_);
  std::erase_if(items_, [](const auto& w) { return w.expired(); });
  items_.push_back(c);
}

void ConnectionSet::CloseAll() {
  std::vector<std::weak_ptr<Closable>> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
  }
  for (auto& w : items)
    if (auto c = w.lock()) c->CloseFromServer();
}

AcceptingListener::AcceptingListener(Server& server, asio::io_context& io, std::uint16_t port, std::string name,
                                     std::string refusal, Open open)
    : server_(server),
      io_(io),
      acceptor_(asio::make_strand(io)),
      backoff_(acceptor_.get_executor()),
      name_(std::move(name)),
      refusal_(std::move(refusal)),
      open_(std::move(open)) {
  // The failure names the address and port, so the administrator can tell which setting to fix.
  const std::string& address = server.Config().bindAddress;
  boost::system::error_code bad;
  const asio::ip::address ip = asio::ip::make_address(address, bad);
  if (bad) throw std::runtime_error(fmt::format("the listening address \"{}\" is not an IP address", address));
  const asio::ip::tcp::endpoint endpoint(ip, port);
  try {
    acceptor_.open(endpoint.protocol());
    CloseOnExec(acceptor_.native_handle());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  } catch (const boost::system::system_error& e) {
    std::string text = fmt::format("cannot listen on {} port {} ({}): {}", address, port, name_, e.code().message());
    if (e.code() == asio::error::access_denied && port < 1024)
      text += "; a port below 1024 needs the capability CAP_NET_BIND_SERVICE";
    throw std::runtime_error(text);
  }
  port_ = acceptor_.local_endpoint().port();
  Accept();
}

void AcceptingListener::Stop() {
  // On the acceptor's strand: an accept may be completing on another thread.
  std::promise<void> closed;
  asio::dispatch(acceptor_.get_executor(), [this, &closed] {
    boost::system::error_code ignored;  // closing an acceptor that failed already changes nothing
    acceptor_.close(ignored);
    backoff_.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  connections_.CloseAll();
}

void AcceptingListener::Accept() {
  // Each connection goes to the next I/O context in turn, and stays there.
  acceptor_.async_accept(asio::make_strand(server_.NextContext()),
                         [this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
                           if (ec == asio::error::operation_aborted) return;
                           if (ec) return Failed(ec);
                           if (failing_) {
                             failing_ = false;
                             server_.Log("rpc " + name_ + ": accepting connections again");
                           }
                           delay_ = std::chrono::milliseconds(0);
                           Accepted(std::move(socket));
                           Accept();
                         });
}

void AcceptingListener::Accepted(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  CloseOnExec(socket.native_handle());
  // Answers are small and must leave at once, not wait for the client's delayed ACK.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  std::shared_ptr<void> admitted = server_.AdmitConnection();
  if (!admitted) {
    // A short answer into an empty send buffer never blocks; whatever it meets, the socket closes.
    if (!refusal_.empty()) {
      socket.non_blocking(true, ec);
      socket.write_some(asio::buffer(refusal_), ec);
    }
    socket.close(ec);
    return;
  }
  connections_.Add(open_(std::move(socket), std::move(admitted)));
}

void AcceptingListener::Failed(const boost::system::error_code& ec) {
  // Out of descriptors or memory: the pending connection stays in the backlog, so accepting at
  // once would fail again at once. Anything else concerns one connection only.
  const bool exhausted = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                         ec == asio::error::no_memory || ec.value() == ENFILE;
  if (!failing_) {
    failing_ = true;
    server_.Log("rpc " + name_ + ": accept: " + ec.message() +
                (exhausted ? "; new connections wait (retried every 100 ms to 1 s)" : ""));
  }
  if (!exhausted) return Accept();
  delay_ = std::clamp(delay_ * 2, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
  backoff_.expires_after(delay_);
  backoff_.async_wait([this](const boost::system::error_code& waited) {
    if (!waited) Accept();
  });
}

// An I/O context and its threads, which run the TCP calls whose frames they read. Hint 1:
// finishing a handler wakes no other thread; the call threads' watchdog decides that.
struct Reactor {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<CallThreads> calls;
};

struct Server::Impl {
  // One per core by default, each with its share of the connections, so that cheap calls of many
  // sessions use every core; the first also runs the listeners and the timers.
  std::vector<std::unique_ptr<Reactor>> reactors;
  std::atomic<std::size_t> nextReactor{0};
  asio::io_context& Io() { return reactors.front()->io; }
  // Logins, the ends of sessions, HTTP calls and whatever must not run on the context's threads.
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<WorkerPool> passwords;
  // The pages' answers and their own work, apart from the calls: watching the server must not
  // change how many workers the calls rotate over.
  std::unique_ptr<WorkerPool> pages;
  std::unique_ptr<LoginThrottle> throttle;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<Listener> tcp;
  std::unique_ptr<Listener> http;
  std::unique_ptr<asio::steady_timer> sweeper;
  std::atomic<bool> running{false};
  std::atomic<std::size_t> connections{0};

  mutable std::mutex sessionsMutex;
  std::map<std::int64_t, std::shared_ptr<Session>> sessions;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> httpTokens;
  std::atomic<std::int64_t> nextSessionId{1};

  void Forget(const Session& s) {
    std::lock_guard lock(sessionsMutex);
    sessions.erase(s.Id());
    if (!s.httpToken.empty()) httpTokens.erase(s.httpToken);
  }
};

Server::Server(ServerConfig config, ClassRegistry registry, ServerHooks hooks)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      hooks_(std::move(hooks)),
      impl_(std::make_unique<Impl>()),
      metrics_(std::make_unique<CallMetrics>(registry_)) {}

Server::~Server() { Stop(); }

bool Server::Running() const { return impl_->running; }

std::uint16_t Server::TcpPort() const { return impl_->tcp ? impl_->tcp->Port() : 0; }
std::uint16_t Server::HttpPort() const { return impl_->http ? impl_->http->Port() : 0; }

std::size_t Server::BusyWorkers() const {
  std::size_t n = impl_->pool ? impl_->pool->Busy() : 0;
  for (const auto& r : impl_->reactors)
    if (r->calls) n += r->calls->Busy();
  return n;
}
std::size_t Server::WorkerThreads() const {
  std::size_t n = impl_->pool ? impl_->pool->Threads() : 0;
  for (const auto& r : impl_->reactors)
    if (r->calls) n += r->calls->Threads();
  return n;
}

asio::io_context& Server::NextContext() {
  const auto& all = impl_->reactors;
  return all[impl_->nextReactor.fetch_add(1, std::memory_order_relaxed) % all.size()]->io;
}

void Server::Log(std::string_view message) const {
  if (!hooks_.log) return;
  try {
    hooks_.log(message);
  } catch (...) {
    // Logging is the last resort of the callers here (catch blocks, the I/O loop): nothing more
    // can be done with a failure of the log itself.
  }
}

void Server::LoginRefused(const LoginRequest& login, bool wrongPassword, std::string_view reason) const {
  if (!hooks_.loginRefused) return;
  try {
    hooks_.loginRefused(login, wrongPassword, reason);
  } catch (...) {
    // Only a report: the login is refused whatever becomes of it.
  }
}

void Server::Start() {
  if (impl_->running) return;
  if (!config_.tlsCertificate.empty() || !config_.tlsKey.empty()) {
    if (config_.tlsCertificate.empty() || config_.tlsKey.empty())
      throw std::runtime_error("TLS needs both a certificate and a key");
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // Failures name the file: OpenSSL's own text does not.
    auto load = [](const char* what, const std::string& file, const auto& use) {
      if (std::FILE* f = std::fopen(file.c_str(), "re")) {
        std::fclose(f);
      } else {
        throw std::runtime_error(fmt::format("TLS {} \"{}\": {}", what, file, std::generic_category().message(errno)));
      }
      try {
        use(file);
      } catch (const boost::system::system_error& e) {
        throw std::runtime_error(fmt::format("TLS {} \"{}\": {}", what, file, e.code().message()));
      }
    };
    load("certificate", config_.tlsCertificate, [&](const std::string& f) { ctx->use_certificate_chain_file(f); });
    load("key", config_.tlsKey, [&](const std::string& f) { ctx->use_private_key_file(f, asio::ssl::context::pem); });
    impl_->tls = std::move(ctx);
  }
  auto log = [this](std::string_view m) { Log(m); };
  impl_->pool = std::make_unique<WorkerPool>(config_.maxWorkerThreads, config_.workerIdleRetire, log);
  impl_->passwords = std::make_unique<WorkerPool>(std::max(1u, config_.passwordThreads), config_.workerIdleRetire, log);
  impl_->pages = std::make_unique<WorkerPool>(kPageThreads, config_.workerIdleRetire, log);
  impl_->throttle = std::make_unique<LoginThrottle>(config_.loginFailuresPerMinute);
  const std::size_t reactors = config_.ioThreads ? config_.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  impl_->reactors.clear();
  for (std::size_t i = 0; i < reactors; ++i) impl_->reactors.push_back(std::make_unique<Reactor>());
  try {
    impl_->tcp = StartTcpListener(*this, impl_->Io(), impl_->tls.get());
    if (config_.httpEnabled) impl_->http = StartHttpListener(*this, impl_->Io(), impl_->tls.get());
  } catch (...) {
    // No thread runs the contexts yet: the listeners close with them, nothing to wait for.
    impl_->tcp.reset();
    impl_->reactors.clear();
    impl_->pool.reset();
    impl_->passwords.reset();
    impl_->pages.reset();
    throw;
  }
  CallThreads::Limits limits;
  limits.maxThreads = std::max<std::size_t>(1, (config_.maxWorkerThreads + reactors - 1) / reactors);
  limits.takeover = config_.callTakeover;
  limits.idleRetire = config_.workerIdleRetire;
  for (auto& r : impl_->reactors) {
    r->work.emplace(r->io.get_executor());
    r->calls = std::make_unique<CallThreads>(r->io, limits, log);
    r->calls->Start();
  }
  // Expired HTTP sessions are ended by a periodic sweep.
  impl_->sweeper = std::make_unique<asio::steady_timer>(asio::make_strand(impl_->Io()));
  ScheduleSweep();
  impl_->running = true;
}

std::chrono::milliseconds Server::Timeout(const Session& s) const {
  return s.claimed ? config_.httpSessionTimeout : std::min(config_.httpSessionTimeout, config_.httpUnclaimedSessionTimeout);
}

void Server::ScheduleSweep() {
  const auto shortest = std::min(config_.httpSessionTimeout, config_.httpUnclaimedSessionTimeout);
  const auto interval = std::clamp(shortest / 4, std::chrono::milliseconds(100), std::chrono::milliseconds(15000));
  impl_->sweeper->expires_after(interval);
  impl_->sweeper->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    const std::int64_t now = NowMs();
    std::vector<std::shared_ptr<Session>> expired;
    {
      std::lock_guard lock(impl_->sessionsMutex);
      for (auto& [token, s] : impl_->httpTokens)
        if (s->callsRunning == 0 && now - s->lastUsedMs > Timeout(*s).count()) expired.push_back(s);
    }
    for (auto& s : expired) EndSession(s);
    ScheduleSweep();
  });
}

void Server::Stop() {
  if (!impl_->running) return;
  impl_->running = false;
  // Close the doors and every connection, then end the sessions on the pool.
  std::promise<void> swept;
  asio::dispatch(impl_->sweeper->get_executor(), [this, &swept] {
    impl_->sweeper->cancel();
    swept.set_value();
  });
  swept.get_future().wait();
  if (impl_->tcp) impl_->tcp->Stop();
  if (impl_->http) impl_->http->Stop();
  for (auto& s : Sessions()) EndSession(s);
  impl_->passwords->Join();
  impl_->pages->Join();
  impl_->pool->Join();
  // A login under way when the doors closed may have opened its session since: it is ended here,
  // on this thread, now that the pool has run everything it had.
  for (auto& s : Sessions()) EndSession(s);
  for (auto& r : impl_->reactors) {
    r->work.reset();
    r->io.stop();
  }
  for (auto& r : impl_->reactors) r->calls->Join();
  impl_->tcp.reset();
  impl_->http.reset();
  impl_->sweeper.reset();
  impl_->pool.reset();
  impl_->passwords.reset();
  impl_->pages.reset();
  impl_->reactors.clear();
}

std::vector<std::shared_ptr<Session>> Server::Sessions() const {
  std::lock_guard lock(impl_->sessionsMutex);
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [id, s] : impl_->sessions) all.push_back(s);
  return all;
}

std::shared_ptr<void> Server::AdmitConnection() {
  if (impl_->connections.fetch_add(1) >= config_.maxConnections) {
    --impl_->connections;
    return nullptr;
  }
  return std::shared_ptr<void>(impl_.get(), [](void* impl) { --static_cast<Impl*>(impl)->connections; });
}

void Server::PostWork(WorkerPool::Task task) { impl_->pool->Post(std::move(task)); }

void Server::PostPageWork(WorkerPool::Task task) { impl_->pages->Post(std::move(task)); }

void Server::Login(LoginRequest login, std::shared_ptr<const std::atomic<bool>> abandoned, LoginDone done) {
  const auto wait = impl_->throttle->Admit(login.peerAddress, LoginThrottle::Clock::now());
  auto check = [this, login = std::move(login), abandoned, done = std::move(done)]() mutable {
    impl_->passwords->Post([this, login = std::move(login), abandoned, done = std::move(done)]() mutable {
      if (*abandoned) return;
      bool right = false;
      std::string error;
      try {
        right = !hooks_.checkPassword || hooks_.checkPassword(login);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!right) {
        if (error.empty()) impl_->throttle->Failed(login.peerAddress, LoginThrottle::Clock::now());
        LoginRefused(login, error.empty(), error.empty() ? "wrong password" : error);
        return done(nullptr, error.empty() ? "Authentication failed" : error);
      }
      impl_->throttle->Succeeded(login.peerAddress);
      impl_->pool->Post([this, login = std::move(login), abandoned, done = std::move(done)] {
        if (*abandoned) return;
        std::shared_ptr<Session> session;
        std::string error;
        try {
          session = OpenSession(login);
          if (!session) {
            error = "Authentication failed";
            LoginRefused(login, false, "not admitted");
          }
        } catch (const std::exception& e) {
          error = e.what();
          LoginRefused(login, false, error);
        }
        done(std::move(session), std::move(error));
      });
    });
  };
  AfterSlowingDown(wait, std::move(check));
}

void Server::AfterSlowingDown(std::chrono::steady_clock::duration wait, std::function<void()> go) {
  if (wait <= std::chrono::steady_clock::duration::zero()) return go();
  // Slowed down on a timer: the login holds no thread while it waits.
  auto timer = std::make_shared<asio::steady_timer>(impl_->Io(), wait);
  timer->async_wait([timer, go = std::move(go)](const boost::system::error_code& ec) {
    if (!ec) go();
  });
}

const Page* Server::FindPage(std::string_view path) const {
  for (const Page& p : hooks_.pages) {
    const bool under = !p.path.empty() && p.path.back() == '/';
    if (under ? path.substr(0, p.path.size()) == p.path : path == p.path) return &p;
  }
  return nullptr;
}

void Server::AuthorizePage(LoginRequest login, std::shared_ptr<const std::atomic<bool>> abandoned,
                           std::function<void(bool)> done) {
  const auto wait = impl_->throttle->Admit(login.peerAddress, LoginThrottle::Clock::now());
  AfterSlowingDown(wait, [this, login = std::move(login), abandoned, done = std::move(done)] {
    impl_->passwords->Post([this, login, abandoned, done] {
      if (*abandoned) return;
      bool right = false;
      try {
        right = hooks_.checkPageLogin && hooks_.checkPageLogin(login);
      } catch (const std::exception& e) {
        Log(std::string("rpc http: checking a page's credentials: ") + e.what());
      }
      if (right) {
        impl_->throttle->Succeeded(login.peerAddress);
      } else {
        impl_->throttle->Failed(login.peerAddress, LoginThrottle::Clock::now());
        LoginRefused(login, true, "wrong password for a page of the HTTP port");
      }
      done(right);
    });
  });
}

std::shared_ptr<Session> Server::OpenSession(const LoginRequest& login) {
  if (!impl_->running) throw CallError("The server is stopping");
  if (!hooks_.authenticate || !hooks_.authenticate(login)) return nullptr;
  auto session = std::make_shared<Session>(impl_->nextSessionId++, login.transport, login.channelId, login.user,
                                           login.properties, *impl_->pool);
  session->lastUsedMs = NowMs();
  if (login.transport == Transport::Http) {
    session->httpToken = RandomToken();
    session->claimed = false;
  }
  {
    std::lock_guard lock(impl_->sessionsMutex);
    impl_->sessions[session->Id()] = session;
    if (!session->httpToken.empty()) impl_->httpTokens[session->httpToken] = session;
  }
  try {
    CurrentSessionScope scope(session.get());
    if (hooks_.connect) hooks_.connect(*session);
  } catch (...) {
    EndSession(session);
    throw;
  }
  return session;
}

void Server::EndSession(const std::shared_ptr<Session>& session) {
  if (session->ended.exchange(true)) return;
  impl_->Forget(*session);
  // No one will receive the answer of a read running now: it stops on the database instead of
  // running to its end (a write has no canceller and ends as it would have).
  try {
    session->CancelRead();
  } catch (const std::exception& e) {
    Log(fmt::format("rpc: cancelling the read of session {}: {}", session->Id(), e.what()));
  }
  // The channel is gone now, whatever call of its session still runs: its row leaves at once,
  // on a worker (the hook takes the main lock, which an I/O thread must never wait for).
  if (session->ChannelId() != 0 && hooks_.channelClosed) {
    auto fecha = [this, channel = session->ChannelId(), id = session->Id()] {
      try {
        hooks_.channelClosed(channel);
      } catch (const std::exception& e) {
        Log(fmt::format("rpc: closing the channel of session {}: {}", id, e.what()));
      }
    };
    if (!impl_->pool->Post(fecha)) fecha();  // the pool has ended (a stop): here, then
  }
  session->Post([this, session] {
    CurrentSessionScope scope(session.get());
    // The instances go first: a module unbinding finds its slot by the session, which the
    // disconnect handler may free.
    try {
      session->FreeInstances();
    } catch (const std::exception& e) {
      Log(fmt::format("rpc: freeing the instances of session {}: {}", session->Id(), e.what()));
    }
    try {
      if (hooks_.disconnect) hooks_.disconnect(*session);
    } catch (const std::exception& e) {
      Log(fmt::format("rpc: ending session {}: {}", session->Id(), e.what()));
    }
  });
}

void Server::Invoke(Session& session, std::string_view className, std::string_view method, json::array params,
                    std::string& out) {
  const auto started = std::chrono::steady_clock::now();
  const ClassDef* def = nullptr;
  const Method* m = nullptr;
  try {
    def = registry_.Find(className);
    if (!def) throw CallError(fmt::format("Server class \"{}\" not found", className), CallErrorKind::NotFound);
    const std::string qualified = fmt::format("{}.{}", className, method);
    // Checked before the instance is made: a call to a missing method must not bind a slot or
    // start workers.
    m = def->Find(method);
    if (!m) throw CallError(fmt::format("Server method \"{}\" not found", qualified), CallErrorKind::NotFound);
    // Trailing out parameters carry nothing in, so a client may leave them off.
    const auto& declared = m->info.params;
    std::size_t required = declared.size();
    while (required > 0 && declared[required - 1].direction == Direction::Out) --required;
    if (params.size() != declared.size() && params.size() != required)
      throw CallError(fmt::format("{} takes {} parameters; {} were sent", qualified, declared.size(), params.size()),
                      CallErrorKind::BadRequest);
    json::array args;
    args.reserve(declared.size());
    for (std::size_t i = 0; i < declared.size(); ++i)
      args.push_back(i < params.size() ? Coerce(declared[i], params[i], i, qualified) : json::value(nullptr));
    params = json::array();  // the decoded frame is not needed any more
    ServerObject* object = session.Instance(def->name);
    if (!object) object = &session.AddInstance(def->name, def->create(session));
    AppendResults(m->handler(*object, args), out);
  } catch (const std::exception& e) {
    if (m) metrics_->Record(metrics_->Slot(*def, *m), true, std::chrono::steady_clock::now() - started);
    else metrics_->RecordUnknown();
    if (hooks_.callFailed) {
      try {
        hooks_.callFailed(session, className, method, e);
      } catch (const std::exception& hookError) {
        Log(fmt::format("rpc: after a failed call of session {}: {}", session.Id(), hookError.what()));
      }
    }
    throw;
  }
  // Counted before the answer leaves, so a client that has its answer sees its call counted.
  metrics_->Record(metrics_->Slot(*def, *m), false, std::chrono::steady_clock::now() - started);
}

std::shared_ptr<Session> Server::FindHttpSession(std::string_view token) {
  std::lock_guard lock(impl_->sessionsMutex);
  auto it = impl_->httpTokens.find(token);
  if (it == impl_->httpTokens.end()) return nullptr;
  Session& s = *it->second;
  // Expired but not yet swept: as good as gone.
  if (NowMs() - s.lastUsedMs > Timeout(s).count() && s.callsRunning == 0) return nullptr;
  s.claimed = true;
  return it->second;
}

}  // namespace qor::rpc
