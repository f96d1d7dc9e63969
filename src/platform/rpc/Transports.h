// Internal to the rpc server: the two transports' listeners and what they share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qor::rpc {

class Server;

// Something that can be closed from outside its own handlers (a live connection).
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void CloseFromServer() = 0;  // thread-safe: posts to the connection's strand
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::uint16_t Port() const = 0;
  // Stops accepting and closes every live connection.
  virtual void Stop() = 0;
};

// Live connections of a listener, so that Stop can close them; entries expire by themselves.
class ConnectionSet {
 public:
  void Add(const std::shared_ptr<Closable>& c);
  void CloseAll();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Closable>> items_;
};

// Accepts connections on one port and hands each socket, with its admission token, to `open`,
// which starts the connection and returns it so that Stop can close it. Accepted sockets send
// small answers at once (no Nagle delay) and are closed on exec. Past MAX_CONNECTIONS a socket
// gets `refusal` (when not empty) and is closed. When the process is out of descriptors,
// accepting backs off from 100 ms up to 1 s and the failure is logged once per streak. Accepting
// runs on the I/O threads.
class AcceptingListener : public Listener {
 public:
  using Open = std::function<std::shared_ptr<Closable>(boost::asio::ip::tcp::socket, std::shared_ptr<void> admitted)>;
  AcceptingListener(Server& server, boost::asio::io_context& io, std::uint16_t port, std::string name,
                    std::string refusal, Open open);
  std::uint16_t Port() const override { return port_; }
  void Stop() override;

 private:
  void Accept();
  void Accepted(boost::asio::ip::tcp::socket socket);
  void Failed(const boost::system::error_code& ec);

  Server& server_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
  bool failing_ = false;
  std::string name_;
  std::string refusal_;
  Open open_;
  std::uint16_t port_ = 0;
  ConnectionSet connections_;
};

// Marks a descriptor close-on-exec, so programs the server starts never inherit it.
void CloseOnExec(int fd);

std::unique_ptr<Listener> StartTcpListener(Server& server, boost::asio::io_context& io,
                                           boost::asio::ssl::context* tls);
std::unique_ptr<Listener> StartHttpListener(Server& server, boost::asio::io_context& io,
                                            boost::asio::ssl::context* tls);

}  // namespace qor::rpc
