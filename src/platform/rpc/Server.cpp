#include "platform/rpc/Server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "platform/rpc/Transports.h"

namespace qor::rpc {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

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

std::string ErrorObject(std::string_view text) {
  return "{\"error\":" + json::serialize(json::string(text)) + "}";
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
                                     Open open)
    : server_(server), io_(io), acceptor_(io), name_(std::move(name)), open_(std::move(open)) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(server.Config().bindAddress), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  Accept();
}

void AcceptingListener::Stop() {
  boost::system::error_code ignored;  // closing an acceptor that failed already changes nothing
  acceptor_.close(ignored);
  connections_.CloseAll();
}

void AcceptingListener::Accept() {
  acceptor_.async_accept(asio::make_strand(io_),
                         [this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
                           if (ec == asio::error::operation_aborted) return;
                           if (ec) server_.Log("rpc " + name_ + ": accept: " + ec.message());
                           else connections_.Add(open_(std::move(socket)));
                           Accept();
                         });
}

struct Server::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::unique_ptr<asio::thread_pool> pool;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<Listener> tcp;
  std::unique_ptr<Listener> http;
  std::unique_ptr<asio::steady_timer> sweeper;
  bool running = false;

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
    : config_(std::move(config)), registry_(std::move(registry)), hooks_(std::move(hooks)), impl_(std::make_unique<Impl>()) {}

Server::~Server() { Stop(); }

bool Server::Running() const { return impl_->running; }

std::uint16_t Server::TcpPort() const { return impl_->tcp ? impl_->tcp->Port() : 0; }
std::uint16_t Server::HttpPort() const { return impl_->http ? impl_->http->Port() : 0; }

void Server::Log(std::string_view message) const {
  if (!hooks_.log) return;
  try {
    hooks_.log(message);
  } catch (...) {
    // Logging is the last resort of the callers here (catch blocks, the I/O loop): nothing more
    // can be done with a failure of the log itself.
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
    ctx->use_certificate_chain_file(config_.tlsCertificate);
    ctx->use_private_key_file(config_.tlsKey, asio::ssl::context::pem);
    impl_->tls = std::move(ctx);
  }
  impl_->pool = std::make_unique<asio::thread_pool>(std::max(1u, config_.workerThreads));
  try {
    impl_->tcp = StartTcpListener(*this, impl_->io, impl_->tls.get());
    if (config_.httpEnabled) impl_->http = StartHttpListener(*this, impl_->io, impl_->tls.get());
  } catch (...) {
    if (impl_->tcp) impl_->tcp->Stop();
    impl_->tcp.reset();
    impl_->pool->join();
    impl_->pool.reset();
    throw;
  }
  impl_->work.emplace(impl_->io.get_executor());
  for (unsigned i = 0; i < std::max(1u, config_.ioThreads); ++i)
    impl_->ioThreads.emplace_back([this] {
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not end the transport for everyone.
          Log(std::string("rpc transport: ") + e.what());
        }
      }
    });
  // Expired HTTP sessions are ended by a periodic sweep.
  impl_->sweeper = std::make_unique<asio::steady_timer>(impl_->io);
  ScheduleSweep();
  impl_->running = true;
}

void Server::ScheduleSweep() {
  const auto interval = std::clamp(config_.httpSessionTimeout / 4, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(15000));
  impl_->sweeper->expires_after(interval);
  impl_->sweeper->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    const std::int64_t now = NowMs();
    std::vector<std::shared_ptr<Session>> expired;
    {
      std::lock_guard lock(impl_->sessionsMutex);
      for (auto& [token, s] : impl_->httpTokens)
        if (s->callsRunning == 0 && now - s->lastUsedMs > config_.httpSessionTimeout.count()) expired.push_back(s);
    }
    for (auto& s : expired) EndSession(s);
    ScheduleSweep();
  });
}

void Server::Stop() {
  if (!impl_->running) return;
  impl_->running = false;
  // Close the doors and every connection on the I/O threads, then end the sessions on the pool.
  std::promise<void> closed;
  asio::post(impl_->io, [this, &closed] {
    if (impl_->sweeper) impl_->sweeper->cancel();
    if (impl_->tcp) impl_->tcp->Stop();
    if (impl_->http) impl_->http->Stop();
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& s : Sessions()) EndSession(s);
  impl_->pool->join();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->ioThreads.clear();
  impl_->tcp.reset();
  impl_->http.reset();
  impl_->sweeper.reset();
  impl_->pool.reset();
  impl_->io.restart();
}

std::vector<std::shared_ptr<Session>> Server::Sessions() const {
  std::lock_guard lock(impl_->sessionsMutex);
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [id, s] : impl_->sessions) all.push_back(s);
  return all;
}

std::shared_ptr<Session> Server::OpenSession(const LoginRequest& login) {
  if (!hooks_.authenticate || !hooks_.authenticate(login)) return nullptr;
  auto session = std::make_shared<Session>(impl_->nextSessionId++, login.transport, login.channelId, login.user,
                                           login.properties, asio::make_strand(impl_->pool->get_executor()));
  session->lastUsedMs = NowMs();
  if (login.transport == Transport::Http) session->httpToken = RandomToken();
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
  asio::post(session->Executor(), [this, session] {
    CurrentSessionScope scope(session.get());
    // The instances go first: a module unbinding finds its slot by the session, which the
    // disconnect handler may free.
    try {
      if (session->ChannelId() != 0 && hooks_.channelClosed) hooks_.channelClosed(session->ChannelId());
    } catch (const std::exception& e) {
      Log(fmt::format("rpc: closing the channel of session {}: {}", session->Id(), e.what()));
    }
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

void Server::Invoke(Session& session, std::string_view className, std::string_view method,
                    const json::array& params, std::string& out) {
  const ClassDef* def = registry_.Find(className);
  if (!def) throw CallError(fmt::format("Server class \"{}\" not found", className));
  ServerObject* object = session.Instance(def->name);
  if (!object) object = &session.AddInstance(def->name, def->create(session));
  const Method* m = def->Find(method);
  const std::string qualified = fmt::format("{}.{}", className, method);
  if (!m) throw CallError(fmt::format("Server method \"{}\" not found", qualified));
  // Trailing out parameters carry nothing in, so a client may leave them off.
  const auto& declared = m->info.params;
  std::size_t required = declared.size();
  while (required > 0 && declared[required - 1].direction == Direction::Out) --required;
  if (params.size() != declared.size() && params.size() != required)
    throw CallError(fmt::format("{} takes {} parameters; {} were sent", qualified, declared.size(), params.size()));
  json::array args;
  args.reserve(declared.size());
  for (std::size_t i = 0; i < declared.size(); ++i)
    args.push_back(i < params.size() ? Coerce(declared[i], params[i], i, qualified) : json::value(nullptr));
  AppendResults(m->handler(*object, args), out);
}

asio::thread_pool::executor_type Server::WorkerExecutor() const { return impl_->pool->get_executor(); }

std::shared_ptr<Session> Server::FindHttpSession(std::string_view token) {
  std::lock_guard lock(impl_->sessionsMutex);
  auto it = impl_->httpTokens.find(token);
  if (it == impl_->httpTokens.end()) return nullptr;
  // Expired but not yet swept: as good as gone.
  if (NowMs() - it->second->lastUsedMs > config_.httpSessionTimeout.count() && it->second->callsRunning == 0)
    return nullptr;
  return it->second;
}

}  // namespace qor::rpc
