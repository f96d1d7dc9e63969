// Compression on the wire, over real sockets against the whole service: deflated TCP frames once a
// login asks for them, and gzipped HTTP answers when the request allows it.
#include "RemoteFixture.h"
#include "WireClient.h"
#include "platform/rpc/Compression.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using rpc::Inflated;

// This is the frame bound written into the configuration below. The bomb and oversized-header
// cases expect this number in their errors.
constexpr std::size_t kMaxFrame = 1 << 20;
// A large answer (every method of every class: far above the threshold) and a small one.
const std::string kLargeCall = R"({"id":7,"class":"DSAdmin","method":"GetServerMethods","params":[]})";
// Its answer is well under the 1024-byte threshold, so it never goes compressed.
const std::string kSmallCall = R"({"id":8,"class":"DSAdmin","method":"GetPlatformName","params":[]})";

class CompressedTransport : public RemoteServer {
 protected:
  // Adds the frame bound and a compression threshold of 1024 bytes to the server's program
  // settings.
  std::string ExtraProgram() override {
    return "MAX_FRAME_BYTES=" + std::to_string(kMaxFrame) + "\nCOMPRESSION_MIN_BYTES=1024\n";
  }
  // A console is logged in first, because ordinary clients are refused while no console is
  // present.
  void SetUp() override {
    RemoteServer::SetUp();
    console_ = std::make_unique<WireClient>(Tcp());
    ASSERT_TRUE(console_->Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  }
  // A client logged in, asking for `compression` unless it is empty.
  std::unique_ptr<WireClient> LoggedIn(const std::string& compression) {
    auto w = std::make_unique<WireClient>(Tcp());
    json::object more;
    // An empty argument leaves compression out of the login entirely, which is how a client that
    // never asks looks.
    if (!compression.empty()) more["compression"] = compression;
    const json::value answer = w->Login("maria", kSenhaCliente, "maria", more);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and can
    // only be used in functions returning void.
    EXPECT_TRUE(answer.is_object() && answer.as_object().contains("session")) << answer;
    return w;
  }
  std::unique_ptr<WireClient> console_;
};

// The login answer says whether compression was granted; an older client sees nothing new.
TEST_F(CompressedTransport, ALoginGetsCompressionOnlyWhenItAsksForDeflate) {
  // Only the exact lower-case "deflate" is granted. Other names, capitals and an empty string are
  // simply not granted, and the login still succeeds.
  const struct {
    const char* what;
    std::optional<std::string> asked;
    bool granted;
  } cases[] = {
      {"not asked (an older client)", std::nullopt, false},
      {"deflate", "deflate", true},
      {"an unknown method", "lz4", false},
      {"the name in capitals", "DEFLATE", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    WireClient w(Tcp());
    json::object more;
    if (c.asked) more["compression"] = *c.asked;
    const json::value answer = w.Login("maria", kSenhaCliente, "maria", more);
    ASSERT_TRUE(answer.is_object() && answer.as_object().contains("session")) << c.what << ": " << answer;
    // The whole answer is compared, so a granted login holds exactly session and compression, and
    // any other login holds only session.
    json::object expected{{"session", answer.at("session")}};
    if (c.granted) expected["compression"] = "deflate";
    EXPECT_EQ(answer, expected) << c.what;
    // The large call's answer is above the threshold, so whether it arrives deflated shows whether
    // the grant took effect.
    w.Send(kLargeCall);
    const auto f = w.ReadMarked();
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->deflated, c.granted) << c.what;
  }
}

TEST_F(CompressedTransport, ALargeAnswerArrivesDeflatedAndInflatesToThePlainOne) {
  auto plain = LoggedIn("");
  auto deflating = LoggedIn("deflate");
  plain->Send(kLargeCall);
  deflating->Send(kLargeCall);
  const auto p = plain->ReadMarked();
  const auto d = deflating->ReadMarked();
  ASSERT_TRUE(p && d);
  EXPECT_FALSE(p->deflated);
  ASSERT_TRUE(d->deflated);
  // The deflated body must be less than a quarter of the plain one.
  EXPECT_LT(d->body.size() * 4, p->body.size());
  // Inflating with the plain length as the second argument must give back the plain answer byte
  // for byte.
  const Inflated inflated = rpc::Inflate(d->body, p->body.size());
  ASSERT_EQ(inflated.status, Inflated::Status::Ok) << inflated.error;
  EXPECT_EQ(inflated.data, p->body);
  EXPECT_EQ(json::parse(inflated.data).at("id"), 7);

  // Below the threshold an answer goes as it is.
  deflating->Send(kSmallCall);
  const auto s = deflating->ReadMarked();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->deflated);
  EXPECT_EQ(json::parse(s->body), (json::object{{"id", 8}, {"result", json::array{"Linux"}}}));
}

// Deflated calls, small or large, run in order with plain ones sent between them.
TEST_F(CompressedTransport, DeflatedCallsAreAcceptedInOrder) {
  auto w = LoggedIn("deflate");
  // The 200,000-byte argument makes this call large even though the method takes no parameters,
  // and it is sent deflated like the first.
  const std::string large = R"({"id":3,"class":"DSAdmin","method":"GetPlatformName","params":[")" +
                            std::string(200000, 'x') + R"("]})";
  w->SendMarked(rpc::Deflate(R"({"id":1,"class":"DSAdmin","method":"GetPlatformName","params":[]})", 1), true);
  w->Send(R"({"id":2,"class":"DSAdmin","method":"GetPlatformName","params":[]})");
  w->SendMarked(rpc::Deflate(large, 6), true);
  w->Send(kSmallCall);
  // Every answer comes back plain, even to the deflated calls, because each one is below the
  // threshold.
  const json::value expected[] = {
      json::object{{"id", 1}, {"result", json::array{"Linux"}}},
      json::object{{"id", 2}, {"result", json::array{"Linux"}}},
      // the 200,000-byte argument arrived whole: the method counts it
      json::object{{"id", 3}, {"error", "DSAdmin.GetPlatformName takes 0 parameters; 1 were sent"}},
      json::object{{"id", 8}, {"result", json::array{"Linux"}}},
  };
  for (const auto& e : expected) {
    const auto f = w->ReadMarked();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->deflated);
    EXPECT_EQ(json::parse(f->body), e);
  }
}

// Each refusal is an error frame, then the close; other connections carry on.
TEST_F(CompressedTransport, BadDeflatedFramesAreRefusedAndCloseTheirConnection) {
  // The wrong password does not matter here, since the case expects the not-negotiated error
  // rather than a failed login.
  const std::string login = R"({"login":{"user":"maria","password":"x"}})";
  const std::string call = rpc::Deflate(kSmallCall, 1);
  const std::string notNegotiated(rpc::kCompressionNotNegotiated);
  // The first three cases share one error: a deflated frame before the login, without asking for
  // compression, or after asking for a method that was not granted. The rest fail while the frame
  // is being inflated.
  const struct {
    const char* what;
    bool login;
    std::string compression;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"the login itself", false, "", rpc::Deflate(login, 1), notNegotiated},
      {"not asked for", true, "", call, notNegotiated},
      {"not granted", true, "lz4", call, notNegotiated},
      // 2 MiB of blanks in 2 KiB: past MAX_FRAME_BYTES once inflated
      {"a bomb", true, "deflate", rpc::Deflate(std::string(2 << 20, ' '), 9),
       "Frame of more than 1048576 bytes exceeds the maximum of 1048576"},
      {"not zlib", true, "deflate", "certainly not zlib", "Corrupt compressed frame: incorrect header check"},
      {"truncated", true, "deflate", call.substr(0, 10), "Corrupt compressed frame: the stream ends early"},
  };
  // Each case uses a fresh connection, because every refusal closes it.
  for (const auto& c : cases) {
    std::unique_ptr<WireClient> w = c.login ? LoggedIn(c.compression) : std::make_unique<WireClient>(Tcp());
    w->SendMarked(c.bytes, true);
    EXPECT_EQ(w->ReadJson(), (json::object{{"error", c.error}})) << c.what;
    EXPECT_TRUE(w->ClosedByPeer()) << c.what;
  }
  // A deflated length is bounded at its header like a plain one.
  auto big = LoggedIn("deflate");
  big->SendRaw(std::string("\x80\x20\x00\x00", 4));  // deflated, 2 MiB
  // The refusal comes from the declared length alone, since no body follows the header.
  EXPECT_EQ(big->ReadJson(), (json::object{{"error", "Frame of 2097152 bytes exceeds the maximum of 1048576"}}));
  EXPECT_TRUE(big->ClosedByPeer());

  // The console's connection, opened in SetUp, still works after all these refusals.
  EXPECT_EQ(console_->Call(1, "DSAdmin", "GetPlatformName").at("result"), json::array{"Linux"});
}

// Over HTTP, a large answer is gzipped when Accept-Encoding allows gzip. Such an answer carries
// Vary: Accept-Encoding whether or not it was compressed.
TEST_F(CompressedTransport, RestAnswersAreGzippedWhenTheRequestAllowsIt) {
  const std::string auth = BasicAuth("maria", kSenhaCliente);
  const std::string large = "/datasnap/rest/DSAdmin/GetServerMethods";
  const HttpAnswer plain = HttpRequest(Http(), http::verb::get, large, auth);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");  // it would have been gzipped if asked
  // Names match regardless of case, "*" allows gzip, a q value of 0 forbids the coding, and a list
  // without gzip gets the plain body.
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},     {"gzip, deflate, br", true}, {"GZIP;q=0.5", true}, {"*", true},
      {"gzip;q=0", false}, {"deflate, br", false},     {"identity", false},   {"*;q=0", false},
  };
  for (const auto& [acceptEncoding, gzip] : cases) {
    const HttpAnswer a =
        HttpRequest(Http(), http::verb::get, large, auth, "", "", false, {{"Accept-Encoding", acceptEncoding}});
    ASSERT_EQ(a.status, 200) << acceptEncoding;
    EXPECT_EQ(a.Header("Vary"), "Accept-Encoding") << acceptEncoding;
    EXPECT_EQ(a.Header("Content-Encoding"), gzip ? "gzip" : "") << acceptEncoding;
    if (!gzip) {
      EXPECT_EQ(a.body, plain.body) << acceptEncoding;
      continue;
    }
    // A gzipped body gives its own compressed length in Content-Length.
    EXPECT_LT(a.body.size() * 4, plain.body.size()) << acceptEncoding;
    EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size()));
    // Wrapper::Gzip makes Inflate expect the gzip wrapper instead of the zlib one used for TCP
    // frames.
    const Inflated body = rpc::Inflate(a.body, plain.body.size(), rpc::Wrapper::Gzip);
    ASSERT_EQ(body.status, Inflated::Status::Ok) << acceptEncoding << ": " << body.error;
    EXPECT_EQ(body.data, plain.body) << acceptEncoding;
  }

  // Small answers go as they are, and do not vary.
  const HttpAnswer small = HttpRequest(Http(), http::verb::get, "/datasnap/rest/DSAdmin/GetPlatformName", auth, "", "",
                                       false, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small.Header("Content-Encoding"), "");
  // Below the threshold even Vary is left out, because the encoding then never depends on the
  // request.
  EXPECT_EQ(small.Header("Vary"), "");
  EXPECT_EQ(small.Json(), (json::object{{"result", json::array{"Linux"}}}));
}

// The administrator's pages are gzipped the same way.
TEST_F(CompressedTransport, PagesAreGzippedWhenTheRequestAllowsIt) {
  const std::string auth = BasicAuth("GerenciadorQOR", kSenhaGerente);
  const HttpAnswer plain = HttpRequest(Http(), http::verb::get, "/console/console.js", auth);
  ASSERT_EQ(plain.status, 200);
  // The script must be at least 1024 bytes to pass the threshold; otherwise the gzip check below
  // would prove nothing.
  ASSERT_GE(plain.body.size(), 1024u);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  const HttpAnswer gzipped =
      HttpRequest(Http(), http::verb::get, "/console/console.js", auth, "", "", false, {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(gzipped.status, 200);
  EXPECT_EQ(gzipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gzipped.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(gzipped.Header("Content-Type"), plain.Header("Content-Type"));
  EXPECT_EQ(rpc::Inflate(gzipped.body, plain.body.size(), rpc::Wrapper::Gzip).data, plain.body);
}

class CompressionOff : public CompressedTransport {
 protected:
  // A threshold of 0 turns compression off instead of compressing everything.
  std::string ExtraProgram() override { return "COMPRESSION_MIN_BYTES=0\n"; }
};

// COMPRESSION_MIN_BYTES=0: nothing is compressed, and no login is granted compression, so a
// deflated frame is refused.
TEST_F(CompressionOff, NothingIsCompressedAndNoLoginIsGrantedIt) {
  WireClient w(Tcp());
  const json::value answer = w.Login("maria", kSenhaCliente, "maria", {{"compression", "deflate"}});
  ASSERT_TRUE(answer.is_object() && answer.as_object().contains("session")) << answer;
  // The answer holds only session, so the deflate request was quietly not granted.
  EXPECT_EQ(answer.as_object().size(), 1u) << answer;
  w.Send(kLargeCall);
  const auto f = w.ReadMarked();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->deflated);
  w.SendMarked(rpc::Deflate(kSmallCall, 1), true);
  // Because nothing was granted, a deflated call is refused with the not-negotiated error and the
  // connection closes.
  EXPECT_EQ(w.ReadJson(), (json::object{{"error", std::string(rpc::kCompressionNotNegotiated)}}));
  EXPECT_TRUE(w.ClosedByPeer());

  const HttpAnswer a = HttpRequest(Http(), http::verb::get, "/datasnap/rest/DSAdmin/GetServerMethods",
                                   BasicAuth("maria", kSenhaCliente), "", "", false, {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Encoding"), "");
  EXPECT_EQ(a.Header("Vary"), "");
  EXPECT_TRUE(a.Json().is_object());
}

}  // namespace
}  // namespace qor::test
