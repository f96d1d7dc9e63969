// The TCP transport: 4-byte big-endian length + UTF-8 JSON frames, a login first, then calls that
// run in order on the session's strand and are answered in order.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "platform/rpc/Server.h"
#include "platform/rpc/Transports.h"

namespace qor::rpc {
namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

void SetKeepAlive(tcp::socket& socket, const ServerConfig& config) {
  socket.set_option(tcp::socket::keep_alive(true));
  // Linux counts these in whole seconds: 2.5 s rounds up to 3.
  auto seconds = [](std::chrono::milliseconds ms) { return static_cast<int>((ms.count() + 999) / 1000); };
  const int idle = seconds(config.keepAliveIdle), interval = seconds(config.keepAliveInterval);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

constexpr auto kClosingWrite = std::chrono::seconds(5);  // bound on sending a last error frame

tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

// An answer on the wire: its 4-byte big-endian length, then the body, written together without
// copying the body (a data packet can be many megabytes).
struct OutgoingFrame {
  std::array<unsigned char, 4> header;
  std::string body;

  explicit OutgoingFrame(std::string b) : body(std::move(b)) {
    const auto n = static_cast<std::uint32_t>(body.size());
    header = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
              static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  }
  std::array<asio::const_buffer, 2> Buffers() const { return {asio::buffer(header), asio::buffer(body)}; }
};

template <class Stream>
class TcpConnection : public Closable, public std::enable_shared_from_this<TcpConnection<Stream>> {
 public:
  TcpConnection(Server& server, Stream stream, std::int32_t channel)
      : server_(server),
        config_(server.Config()),
        stream_(std::move(stream)),
        timer_(Lowest(stream_).get_executor()),
        channel_(channel) {}

  void Start() {
    try {
      SetKeepAlive(Lowest(stream_), config_);
    } catch (const std::exception& e) {
      server_.Log(std::string("rpc tcp: keep-alive: ") + e.what());
    }
    auto self = this->shared_from_this();
    timer_.expires_after(config_.loginTimeout);
    timer_.async_wait([self](const error_code& ec) {
      if (!ec && !self->session_ && !self->closing_) self->SendErrorAndClose("Login timeout");
    });
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      ReadHeader();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server, [self](const error_code& ec) {
        if (ec) return self->Close();
        self->ReadHeader();
      });
    }
  }

  void CloseFromServer() override {
    asio::post(Lowest(stream_).get_executor(), [self = this->shared_from_this()] { self->Close(/*force=*/true); });
  }

 private:
  void ReadHeader() {
    if (closing_) return;
    auto self = this->shared_from_this();
    asio::async_read(stream_, asio::buffer(header_), [self](const error_code& ec, std::size_t) {
      if (ec) return self->Close();
      const std::uint32_t n = (std::uint32_t(self->header_[0]) << 24) | (std::uint32_t(self->header_[1]) << 16) |
                              (std::uint32_t(self->header_[2]) << 8) | std::uint32_t(self->header_[3]);
      if (n == 0 || n > self->config_.maxFrameBytes)
        return self->SendErrorAndClose(
            fmt::format("Frame of {} bytes exceeds the maximum of {}", n, self->config_.maxFrameBytes));
      self->body_.resize(n);
      asio::async_read(self->stream_, asio::buffer(self->body_), [self](const error_code& ec2, std::size_t) {
        if (ec2) return self->Close();
        self->OnFrame();
      });
    });
  }

  void OnFrame() {
    error_code ec;
    json::value v = json::parse(body_, ec);
    if (!session_) return OnLogin(ec ? json::value() : std::move(v));
    if (ec) Answer([text = ErrorObject("Malformed frame: " + ec.message())] { return text; });
    else OnCall(v);
    ReadOrPause();
  }

  // Reading stops while too many answers are owed or unsent, so a client that sends without
  // reading cannot make the server hold an unbounded backlog.
  bool Busy() const { return pending_ + queue_.size() >= config_.maxPipelinedCalls; }

  void ReadOrPause() {
    if (Busy()) paused_ = true;
    else ReadHeader();
  }

  void ResumeIfPaused() {
    if (paused_ && !Busy() && !closing_) {
      paused_ = false;
      ReadHeader();
    }
  }

  // Every answer after the login, errors included, is made on the session's strand, so that
  // answers leave in the order their frames came.
  template <class Make>
  void Answer(Make make) {
    ++pending_;
    auto self = this->shared_from_this();
    asio::post(session_->Executor(), [self, make = std::move(make)]() mutable {
      std::string answer = make();
      asio::post(Lowest(self->stream_).get_executor(), [self, answer = std::move(answer)] {
        --self->pending_;
        self->Send(answer);
        self->ResumeIfPaused();
      });
    });
  }

  void OnLogin(const json::value& v) {
    const json::object* login = v.is_object() && v.as_object().contains("login") && v.at("login").is_object()
                                    ? &v.at("login").as_object()
                                    : nullptr;
    if (!login) return SendErrorAndClose("The first frame must be a login");
    LoginRequest req;
    req.transport = Transport::Tcp;
    req.channelId = channel_;
    auto text = [&](const json::object& o, const char* key) {
      const json::value* x = o.if_contains(key);
      return x && x->is_string() ? std::string(x->get_string()) : std::string();
    };
    req.user = text(*login, "user");
    req.password = text(*login, "password");
    if (const json::value* props = login->if_contains("properties"); props && props->is_object())
      for (const auto& [k, val] : props->as_object())
        req.properties[std::string(k)] = val.is_string() ? std::string(val.get_string()) : json::serialize(val);
    // Authentication may wait on the database: it runs on the pool, and nothing is read meanwhile.
    auto self = this->shared_from_this();
    asio::post(server_.WorkerExecutor(), [self, req = std::move(req)] {
      std::shared_ptr<Session> session;
      std::string error;
      try {
        session = self->server_.OpenSession(req);
        if (!session) error = "Authentication failed";
      } catch (const std::exception& e) {
        error = e.what();
      }
      asio::post(Lowest(self->stream_).get_executor(), [self, session, error] {
        if (self->closing_) {  // timed out while the login ran
          if (session) self->server_.EndSession(session);
          return;
        }
        if (!session) return self->SendErrorAndClose(error);
        self->session_ = session;
        self->timer_.cancel();
        self->Send("{\"session\":\"" + std::to_string(session->Id()) + "\"}");
        self->ReadHeader();
      });
    });
  }

  void OnCall(const json::value& v) {
    const json::object* call = v.is_object() ? &v.as_object() : nullptr;
    const json::value* id = call ? call->if_contains("id") : nullptr;
    const json::value* cls = call ? call->if_contains("class") : nullptr;
    const json::value* method = call ? call->if_contains("method") : nullptr;
    const json::value* params = call ? call->if_contains("params") : nullptr;
    const std::string idText = id && (id->is_int64() || id->is_uint64()) ? json::serialize(*id) : "";
    if (idText.empty() || !cls || !cls->is_string() || !method || !method->is_string() ||
        (params && !params->is_array())) {
      const std::string text = "Not a call: a call has an integer \"id\", \"class\", \"method\" and a \"params\" array";
      std::string error = idText.empty() ? ErrorObject(text) : "{\"id\":" + idText + "," + ErrorObject(text).substr(1);
      Answer([error = std::move(error)] { return error; });
      return;
    }
    Answer([self = this->shared_from_this(), session = session_, idText, cls = std::string(cls->get_string()),
            method = std::string(method->get_string()), params = params ? params->as_array() : json::array()] {
      if (session->ended) return "{\"id\":" + idText + "," + ErrorObject("Session ended").substr(1);
      CurrentSessionScope scope(session.get());
      try {
        std::string answer = "{\"id\":" + idText + ",\"result\":";
        self->server_.Invoke(*session, cls, method, params, answer);
        answer += '}';
        return answer;
      } catch (const std::exception& e) {
        return "{\"id\":" + idText + "," + ErrorObject(e.what()).substr(1);
      }
    });
  }

  void Send(std::string body) {
    if (closing_ && !closeAfterWrite_) return;
    queue_.emplace_back(std::move(body));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty()) {
      writing_ = false;
      if (closeAfterWrite_) Close();
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(stream_, queue_.front().Buffers(), [self](const error_code& ec, std::size_t) {
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        self->writing_ = false;
        return self->Close(/*force=*/true);
      }
      self->ResumeIfPaused();
      self->WriteNext();
    });
  }

  void SendErrorAndClose(const std::string& text) {
    if (closing_) return;
    closeAfterWrite_ = true;
    Send(ErrorObject(text));
    closing_ = true;
    // A peer that never reads would keep the error frame, and the socket, pending for ever.
    timer_.expires_after(kClosingWrite);
    timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (!ec) self->Close(/*force=*/true);
    });
  }

  void Close(bool force = false) {
    if (closed_) return;
    closing_ = true;
    if (writing_ && closeAfterWrite_ && !force) return;  // WriteNext closes once the error frame is out
    closed_ = true;
    timer_.cancel();
    error_code ignored;  // the peer may already be gone; nothing to report
    Lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    Lowest(stream_).close(ignored);
    if (session_) server_.EndSession(session_);
  }

  Server& server_;
  const ServerConfig& config_;
  Stream stream_;
  asio::steady_timer timer_;
  std::int32_t channel_;
  std::array<unsigned char, 4> header_{};
  std::string body_;
  std::shared_ptr<Session> session_;
  std::deque<OutgoingFrame> queue_;
  std::size_t pending_ = 0;
  bool paused_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Listener> StartTcpListener(Server& server, asio::io_context& io, asio::ssl::context* tls) {
  // Channel ids number the connections; only the accept handler, one at a time, takes one.
  auto open = [&server, tls, channel = std::int32_t{0}](tcp::socket socket) mutable -> std::shared_ptr<Closable> {
    ++channel;
    if (tls) {
      auto conn = std::make_shared<TcpConnection<asio::ssl::stream<tcp::socket>>>(
          server, asio::ssl::stream<tcp::socket>(std::move(socket), *tls), channel);
      conn->Start();
      return conn;
    }
    auto conn = std::make_shared<TcpConnection<tcp::socket>>(server, std::move(socket), channel);
    conn->Start();
    return conn;
  };
  return std::make_unique<AcceptingListener>(server, io, server.Config().tcpPort, "tcp", std::move(open));
}

}  // namespace qor::rpc
