// A scripted stand-in for the server's TCP transport, on loopback: it reads frames, records them,
// and answers what the test's handler returns, optionally inside TLS. It lets the client's framing,
// error and timeout handling be checked against answers the real server would rarely give.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

namespace qor::test {

struct Reply {
  std::vector<std::string> frames;  // JSON texts, each sent as a frame
  std::string raw;                  // bytes sent as they are, after the frames
  bool close = false;               // close the connection after sending
};

inline Reply Send(std::string frame) {
  Reply r;
  r.frames.push_back(std::move(frame));
  return r;
}
inline Reply SendAndClose(std::string frame) {
  Reply r = Send(std::move(frame));
  r.close = true;
  return r;
}
inline Reply Raw(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

// The frame's JSON, or the frame's text as a JSON string when it is not JSON.
using Handler = std::function<Reply(const boost::json::value& frame)>;

struct TlsFiles {
  std::string certificate;
  std::string key;
};

class FakeServer {
 public:
  explicit FakeServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      ssl_.emplace(boost::asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->certificate);
      ssl_->use_private_key_file(tls->key, boost::asio::ssl::context::pem);
    }
    boost::asio::co_spawn(io_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Connections() const { return connections_; }
  std::vector<boost::json::value> Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      ++connections_;
      boost::asio::co_spawn(io_, Serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> Serve(tcp::socket socket) {
    try {
      if (ssl_) {
        boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl_);
        co_await stream.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
        co_await Frames(stream);
      } else {
        co_await Frames(socket);
      }
    } catch (const boost::system::system_error&) {
      // The client went away or the handshake failed: this connection is over, nothing to report.
    }
  }

  template <class Stream>
  boost::asio::awaitable<void> Frames(Stream& stream) {
    using boost::asio::use_awaitable;
    for (;;) {
      unsigned char h[4];
      co_await boost::asio::async_read(stream, boost::asio::buffer(h), use_awaitable);
      const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
      std::string body(n, '\0');
      co_await boost::asio::async_read(stream, boost::asio::buffer(body), use_awaitable);
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(body, ec);
      if (ec) v = boost::json::string(body);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(v);
      }
      const Reply r = handler_(v);
      std::string out;
      for (const auto& f : r.frames) {
        const auto len = static_cast<std::uint32_t>(f.size());
        out += static_cast<char>(len >> 24);
        out += static_cast<char>(len >> 16);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len);
        out += f;
      }
      out += r.raw;
      if (!out.empty()) co_await boost::asio::async_write(stream, boost::asio::buffer(out), use_awaitable);
      if (r.close) co_return;
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> ssl_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<boost::json::value> received_;
};

// A handler for the usual exchange: a login frame gets a session, then each call is answered by
// `call` with its id copied in.
inline Handler LoginThen(std::function<Reply(const boost::json::object& call)> call, std::string session = "42") {
  return [call = std::move(call), session](const boost::json::value& frame) -> Reply {
    if (frame.is_object() && frame.as_object().contains("login"))
      return Send(boost::json::serialize(boost::json::object{{"session", session}}));
    return call(frame.as_object());
  };
}

inline std::string Result(const boost::json::object& call, boost::json::array result) {
  return boost::json::serialize(boost::json::object{{"id", call.at("id")}, {"result", std::move(result)}});
}

inline std::string Error(const boost::json::object& call, const std::string& text) {
  return boost::json::serialize(boost::json::object{{"id", call.at("id")}, {"error", text}});
}

}  // namespace qor::test
