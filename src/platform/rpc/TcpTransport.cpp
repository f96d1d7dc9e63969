// The TCP transport: 4-byte big-endian length + UTF-8 JSON frames, a login first, then calls that
// run in order on the session's queue and are answered in order.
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
#include <fmt/format.h>

#include "platform/rpc/Compression.h"
#include "platform/rpc/Frames.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/Transports.h"

namespace qor::rpc {
namespace asio = boost::asio;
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

  explicit OutgoingFrame(std::string b, bool deflated = false)
      : header(FrameHeader(b.size(), deflated)), body(std::move(b)) {}
  explicit OutgoingFrame(FrameBody b) : OutgoingFrame(std::move(b.bytes), b.deflated) {}
  std::array<asio::const_buffer, 2> Buffers() const { return {asio::buffer(header), asio::buffer(body)}; }
};

template <class Stream>
class TcpConnection : public Closable, public std::enable_shared_from_this<TcpConnection<Stream>> {
 public:
  TcpConnection(Server& server, Stream stream, std::int32_t channel, std::shared_ptr<void> admitted)
      : server_(server),
        config_(server.Config()),
        stream_(std::move(stream)),
        timer_(Lowest(stream_).get_executor()),
        channel_(channel),
        admitted_(std::move(admitted)) {}

  ~TcpConnection() override { server_.AddQueuedBytes(-static_cast<std::int64_t>(queuedBytes_)); }

  void Start() {
    error_code ec;
    const auto remote = Lowest(stream_).remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string();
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
      self->OnHeader((std::uint32_t(self->header_[0]) << 24) | (std::uint32_t(self->header_[1]) << 16) |
                     (std::uint32_t(self->header_[2]) << 8) | std::uint32_t(self->header_[3]));
    });
  }

  void OnHeader(std::uint32_t word) {
    // A deflated frame only once the login granted them; its length, limited as any, is the deflated one.
    deflatedIn_ = (word & kDeflatedFrameBit) != 0;
    if (deflatedIn_ && !deflate_) return SendErrorAndClose(std::string(kCompressionNotNegotiated));
    const std::uint32_t n = word & ~kDeflatedFrameBit;
    // Before login a frame can only be a login, and a login is small: a bigger one is refused at
    // its header, before a byte of it is stored.
    const std::size_t limit = session_ ? config_.maxFrameBytes : config_.loginMaxFrameBytes;
    if (n > limit)
      return SendErrorAndClose(session_ ? fmt::format("Frame of {} bytes exceeds the maximum of {}", n, limit)
                                        : fmt::format("Login frame of {} bytes exceeds the maximum of {}", n, limit));
    body_.clear();
    expected_ = n;
    ReadBody();
  }

  // Memory is committed only as bytes arrive: each read asks for at most what has come so far
  // (and 64 KiB to start with), so a header announcing a large frame costs nothing by itself.
  void ReadBody() {
    if (body_.size() == expected_) return OnFrame();
    const std::size_t have = body_.size();
    const std::size_t chunk = std::min(expected_ - have, std::max<std::size_t>(64u << 10, have));
    body_.resize(have + chunk);
    auto self = this->shared_from_this();
    asio::async_read(stream_, asio::buffer(body_.data() + have, chunk), [self](const error_code& ec, std::size_t) {
      if (ec) return self->Close();
      self->ReadBody();
    });
  }

  void OnFrame() {
    std::string frame = std::move(body_);
    body_ = std::string();
    if (!session_) return Login(std::move(frame));
    if (deflatedIn_) return InflateCall(std::move(frame));
    Enqueue(std::move(frame));
  }

  void Enqueue(std::string frame) {
    inboxBytes_ += frame.size();
    inbox_.push_back(std::move(frame));
    Dispatch();
    ReadOrPause();
  }

  // A deflated call is inflated on a worker, away from the thread that moves everyone's bytes.
  // Nothing more is read meanwhile, so the calls keep their order.
  void InflateCall(std::string frame) {
    auto self = this->shared_from_this();
    server_.PostWork([self, frame = std::move(frame)] {
      InflatedFrame inflated = InflateFrameBody(frame, self->config_.maxFrameBytes);
      asio::post(Lowest(self->stream_).get_executor(), [self, inflated = std::move(inflated)]() mutable {
        if (self->closing_) return;
        if (!inflated.error.empty()) return self->SendErrorAndClose(inflated.error);
        self->Enqueue(std::move(inflated.body));
      });
    });
  }

  // Reading stops while too many frames or bytes are owed, so a client that sends without
  // reading cannot make the server hold an unbounded backlog.
  bool Busy() const {
    return inbox_.size() + queue_.size() + (calling_ ? 1 : 0) >= config_.maxPipelinedCalls ||
           inboxBytes_ + queuedBytes_ >= config_.maxQueuedBytes;
  }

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

  // One call at a time goes to the session (its calls run in order anyway), and none while the
  // answers owed already hold MAX_QUEUED_BYTES: a client that does not read its answers stops
  // the work that would make more of them.
  void Dispatch() {
    if (calling_ || inbox_.empty() || queuedBytes_ >= config_.maxQueuedBytes || closed_) return;
    std::string frame = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= frame.size();
    calling_ = true;
    auto self = this->shared_from_this();
    session_->Post([self, session = session_, frame = std::move(frame)]() mutable {
      std::string answer = self->Answer(*session, std::move(frame));
      // Deflated, when granted and worth it, here on the worker rather than on the I/O thread.
      OutgoingFrame out(self->deflate_ ? CompressFrameBody(std::move(answer), self->config_.compressionMinBytes,
                                                           self->config_.compressionLevel)
                                       : FrameBody{std::move(answer)});
      asio::post(Lowest(self->stream_).get_executor(), [self, out = std::move(out)]() mutable {
        self->calling_ = false;
        self->Send(std::move(out));
        self->Dispatch();
        self->ResumeIfPaused();
      });
    });
  }

  // Decodes and runs one call on the session's queue; the frame is parsed here, never on the
  // thread that moves everyone's bytes.
  std::string Answer(Session& session, std::string frame) {
    CallFrame call = DecodeCall(frame);
    frame = std::string();
    if (!call.error.empty()) return CallErrorAnswer(call.idText, call.error);
    if (session.ended) return CallErrorAnswer(call.idText, "Session ended");
    CurrentSessionScope scope(&session);
    try {
      std::string answer = "{\"id\":" + call.idText + ",\"result\":";
      server_.Invoke(session, call.className, call.method, std::move(*call.params), answer);
      answer += '}';
      return answer;
    } catch (const std::exception& e) {
      return CallErrorAnswer(call.idText, e.what());
    }
  }

  void Login(std::string frame) {
    auto self = this->shared_from_this();
    server_.PostWork([self, frame = std::move(frame)] {
      LoginFrame decoded = DecodeLogin(frame);
      if (!decoded.error.empty()) {
        return asio::post(Lowest(self->stream_).get_executor(),
                          [self, error = std::move(decoded.error)] { self->SendErrorAndClose(error); });
      }
      LoginRequest req;
      req.transport = Transport::Tcp;
      req.channelId = self->channel_;
      req.user = std::move(decoded.user);
      req.password = std::move(decoded.password);
      req.properties = std::move(decoded.properties);
      req.peerAddress = self->peer_;
      // Nothing is read while the login runs.
      self->server_.Login(std::move(req), self->gone_, [self](std::shared_ptr<Session> session, std::string error) {
        asio::post(Lowest(self->stream_).get_executor(), [self, session, error] { self->LoggedIn(session, error); });
      });
    });
  }

  void LoggedIn(const std::shared_ptr<Session>& session, const std::string& error) {
    if (closing_) {  // timed out while the login ran
      if (session) server_.EndSession(session);
      return;
    }
    if (!session) return SendErrorAndClose(error);
    session_ = session;
    timer_.cancel();
    // Compression is granted when asked for by its name and the server compresses at all.
    deflate_ = config_.compressionMinBytes > 0 && session->Property("compression") == kFrameCompression;
    Send("{\"session\":\"" + std::to_string(session->Id()) + "\"" +
         (deflate_ ? ",\"compression\":\"" + std::string(kFrameCompression) + "\"}" : std::string("}")));
    ReadHeader();
  }

  void Send(std::string body) { Send(OutgoingFrame(std::move(body))); }

  void Send(OutgoingFrame frame) {
    if (closing_ && !closeAfterWrite_) return;
    const std::size_t n = frame.body.size();
    queuedBytes_ += n;
    server_.AddQueuedBytes(static_cast<std::int64_t>(n));
    queue_.push_back(std::move(frame));
    if (!writing_) WriteNext();
  }

  void Unqueue() {
    const std::size_t n = queue_.front().body.size();
    queue_.pop_front();
    queuedBytes_ -= n;
    server_.AddQueuedBytes(-static_cast<std::int64_t>(n));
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
      self->Unqueue();
      if (ec) {
        while (!self->queue_.empty()) self->Unqueue();
        self->writing_ = false;
        return self->Close(/*force=*/true);
      }
      self->Dispatch();
      self->ResumeIfPaused();
      self->WriteNext();
    });
  }

  void SendErrorAndClose(const std::string& text) {
    if (closing_) return;
    closeAfterWrite_ = true;
    Send(ErrorObject(text));
    closing_ = true;
    *gone_ = true;
    // A peer that never reads would keep the error frame, and the socket, pending for ever.
    timer_.expires_after(kClosingWrite);
    timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (!ec) self->Close(/*force=*/true);
    });
  }

  void Close(bool force = false) {
    if (closed_) return;
    closing_ = true;
    *gone_ = true;
    if (writing_ && closeAfterWrite_ && !force) return;  // WriteNext closes once the error frame is out
    closed_ = true;
    timer_.cancel();
    inbox_.clear();
    inboxBytes_ = 0;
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
  std::shared_ptr<void> admitted_;  // counts the connection until it is destroyed
  std::string peer_;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  std::array<unsigned char, 4> header_{};
  std::string body_;
  std::size_t expected_ = 0;
  bool deflate_ = false;     // granted at login: frames may be deflated both ways; fixed from then on
  bool deflatedIn_ = false;  // the frame being read is deflated
  std::shared_ptr<Session> session_;
  std::deque<std::string> inbox_;  // frames read, not yet given to the session
  std::size_t inboxBytes_ = 0;
  bool calling_ = false;  // a call of this connection is with the session
  std::deque<OutgoingFrame> queue_;
  std::size_t queuedBytes_ = 0;
  bool paused_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Listener> StartTcpListener(Server& server, asio::io_context& io, asio::ssl::context* tls) {
  // Channel ids number the connections; only the accept handler, one at a time, takes one.
  auto open = [&server, tls, channel = std::int32_t{0}](tcp::socket socket,
                                                        std::shared_ptr<void> admitted) mutable -> std::shared_ptr<Closable> {
    ++channel;
    if (tls) {
      auto conn = std::make_shared<TcpConnection<asio::ssl::stream<tcp::socket>>>(
          server, asio::ssl::stream<tcp::socket>(std::move(socket), *tls), channel, std::move(admitted));
      conn->Start();
      return conn;
    }
    auto conn = std::make_shared<TcpConnection<tcp::socket>>(server, std::move(socket), channel, std::move(admitted));
    conn->Start();
    return conn;
  };
  // A refused connection is told why in a frame of its own (TLS peers only see the close).
  std::string refusal;
  if (!tls) {
    const std::string body = ErrorObject("Too many connections");
    const auto n = static_cast<std::uint32_t>(body.size());
    refusal = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    refusal += body;
  }
  return std::make_unique<AcceptingListener>(server, io, server.Config().tcpPort, "tcp", std::move(refusal),
                                             std::move(open));
}

}  // namespace qor::rpc
