// The TCP transport: 4-byte big-endian length + UTF-8 JSON frames, a login first, then calls that
// run in order on the session's queue and are answered in order.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/rpc/CallThreads.h"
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
// Plain TCP reads take whatever has come, up to this much at a time, and a connection reads at
// most kDrainBytes in one turn before the other connections' handlers get theirs.
constexpr std::size_t kReadChunk = 64u << 10;
constexpr std::size_t kDrainBytes = 1u << 20;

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
  std::size_t Size() const { return header.size() + body.size(); }
  // What is left to send once `sent` bytes are out.
  std::array<asio::const_buffer, 2> Buffers(std::size_t sent = 0) const {
    if (sent < header.size()) return {asio::buffer(header.data() + sent, header.size() - sent), asio::buffer(body)};
    return {asio::const_buffer(), asio::buffer(body.data() + (sent - header.size()), Size() - sent)};
  }
};

template <class Stream>
class TcpConnection : public Closable, public std::enable_shared_from_this<TcpConnection<Stream>> {
 public:
  TcpConnection(Server& server, asio::io_context& io, Stream stream, std::int32_t channel,
                std::shared_ptr<void> admitted)
      : server_(server),
        io_(io),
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
    if constexpr (kPlain) {
      stream_.non_blocking(true, ec);  // reads and writes are tried here first, and never wait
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
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket>;

  void ReadHeader() {
    if constexpr (kPlain) return ReadMore();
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
    if constexpr (kPlain) return;  // Feed appends what comes
    const std::size_t have = body_.size();
    const std::size_t chunk = std::min(expected_ - have, std::max<std::size_t>(64u << 10, have));
    body_.resize(have + chunk);
    auto self = this->shared_from_this();
    asio::async_read(stream_, asio::buffer(body_.data() + have, chunk), [self](const error_code& ec, std::size_t) {
      if (ec) return self->Close();
      self->ReadBody();
    });
  }

  // ---- plain TCP: one read takes whatever has come, header and body and the frames after ----

  // Whether frames are taken now: not while paused, while the login runs, or once closing.
  bool Reads() const { return !closing_ && !paused_ && !inflating_ && !(loginStarted_ && !session_); }

  void ReadMore() {
    if (reading_ || !Reads()) return;
    reading_ = true;
    if (!stash_.empty()) {
      const std::string stash = std::move(stash_);
      stash_ = std::string();
      if (!Feed(stash.data(), stash.size())) {
        reading_ = false;
        return;
      }
    }
    Receive();
  }

  // A call's frame usually arrives whole in the connection's small buffer, in one read; when the
  // buffer fills, the rest goes through this thread's large one. Idle, a connection holds only
  // the small one.
  void Receive() {
    stream_.async_receive(asio::buffer(small_), [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) {
        self->reading_ = false;
        return self->Close();
      }
      if (!self->Feed(self->small_.data(), n)) {
        self->reading_ = false;
        return;
      }
      if (n < self->small_.size()) return self->Receive();
      self->Drain();
    });
  }

  void Drain() {
    thread_local const std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    for (std::size_t taken = 0; taken < kDrainBytes;) {
      error_code ec;
      const std::size_t n = stream_.receive(asio::buffer(buffer.get(), kReadChunk), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return Receive();
      if (ec) {
        reading_ = false;
        return Close();
      }
      taken += n;
      if (!Feed(buffer.get(), n)) {
        reading_ = false;
        return;
      }
      if (n < kReadChunk) return Receive();  // the socket is most likely empty now
    }
    // This connection has had its turn: the rest after the other connections' handlers.
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Drain(); });
  }

  // Takes the frames out of bytes read. False when reading stops (see Reads); the bytes not taken
  // are kept for when it resumes, unless the connection is closing.
  bool Feed(const char* p, std::size_t n) {
    while (n > 0) {
      if (!Reads()) {
        if (!closing_) stash_.append(p, n);
        return false;
      }
      if (!inFrame_) {
        const std::size_t take = std::min<std::size_t>(header_.size() - headerHave_, n);
        std::memcpy(header_.data() + headerHave_, p, take);
        headerHave_ += take;
        p += take;
        n -= take;
        if (headerHave_ < header_.size()) break;
        headerHave_ = 0;
        inFrame_ = true;
        OnHeader((std::uint32_t(header_[0]) << 24) | (std::uint32_t(header_[1]) << 16) |
                 (std::uint32_t(header_[2]) << 8) | std::uint32_t(header_[3]));
      } else {
        const std::size_t take = std::min(n, expected_ - body_.size());
        body_.append(p, take);
        p += take;
        n -= take;
        ReadBody();
      }
    }
    return Reads();
  }

  void OnFrame() {
    inFrame_ = false;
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
    inflating_ = true;
    auto self = this->shared_from_this();
    server_.PostWork([self, frame = std::move(frame)] {
      InflatedFrame inflated = InflateFrameBody(frame, self->config_.maxFrameBytes);
      asio::post(Lowest(self->stream_).get_executor(), [self, inflated = std::move(inflated)]() mutable {
        self->inflating_ = false;
        if (self->closing_) return;
        if (!inflated.error.empty()) return self->SendErrorAndClose(inflated.error);
        self->Enqueue(std::move(inflated.body));
        if constexpr (kPlain) self->ReadMore();  // the bytes that came after it, then the socket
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
    else if constexpr (!kPlain) ReadHeader();  // plain: the Feed under way goes on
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
    // Out of the connection's strand, so that a close is seen while the call runs, but not off this
    // thread: posted from one of the context's handlers, it runs next on the same thread.
    asio::post(io_, [self, session = session_, frame = std::move(frame)]() mutable {
      session->RunOrPost([self, session, frame = std::move(frame)]() mutable {
        std::optional<OutgoingFrame> out;
        {
          CallThreads::CallScope inCall;
          std::string answer = self->Answer(*session, std::move(frame));
          // Deflated, when granted and worth it, here with the call rather than in the strand.
          out.emplace(self->deflate_ ? CompressFrameBody(std::move(answer), self->config_.compressionMinBytes,
                                                         self->config_.compressionLevel)
                                     : FrameBody{std::move(answer)});
        }
        asio::dispatch(Lowest(self->stream_).get_executor(), [self, out = std::move(*out)]() mutable {
          self->calling_ = false;
          self->Send(std::move(out));
          self->Dispatch();
          self->ResumeIfPaused();
        });
      });
    });
  }

  // Decodes and runs one call in its session's turn; the frame is parsed here, out of the strand,
  // and a long parse is covered like a long call.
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
    loginStarted_ = true;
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
    if constexpr (kPlain) {
      // An answer usually fits the socket's send buffer: sent here and now, with nothing to
      // wait for; only the rest of one that does not goes through the reactor.
      while (!queue_.empty() && !closed_) {
        writing_ = true;
        error_code ec;
        const std::size_t n = stream_.send(queue_.front().Buffers(sentOfFront_), 0, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          while (!queue_.empty()) Unqueue();
          sentOfFront_ = 0;
          writing_ = false;
          return Close(/*force=*/true);
        }
        sentOfFront_ += ec ? 0 : n;
        if (sentOfFront_ < queue_.front().Size()) break;
        sentOfFront_ = 0;
        Unqueue();
        Dispatch();
        ResumeIfPaused();
      }
    }
    if (queue_.empty()) {
      writing_ = false;
      if (closeAfterWrite_) Close();
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(stream_, queue_.front().Buffers(sentOfFront_), [self](const error_code& ec, std::size_t) {
      self->sentOfFront_ = 0;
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
  asio::io_context& io_;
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
  bool inflating_ = false;   // a deflated call is being inflated: nothing more is taken meanwhile
  // Plain TCP reading: header bytes so far, whether a body is being read, bytes read but not yet
  // taken (reading paused), and whether a read is on the stack or waiting.
  std::array<char, 512> small_{};
  std::size_t headerHave_ = 0;
  bool inFrame_ = false;
  std::string stash_;
  bool reading_ = false;
  bool loginStarted_ = false;
  std::size_t sentOfFront_ = 0;  // bytes of the first queued answer already sent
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
    // The connection's calls are posted to the context it was accepted into.
    auto& io = static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context));
    if (tls) {
      auto conn = std::make_shared<TcpConnection<asio::ssl::stream<tcp::socket>>>(
          server, io, asio::ssl::stream<tcp::socket>(std::move(socket), *tls), channel, std::move(admitted));
      conn->Start();
      return conn;
    }
    auto conn =
        std::make_shared<TcpConnection<tcp::socket>>(server, io, std::move(socket), channel, std::move(admitted));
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
