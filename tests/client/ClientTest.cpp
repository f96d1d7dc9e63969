// The client library and qorcli against a scripted loopback server: framing, call ids, error texts,
// timeouts, the provider helpers' arguments and answers, TLS.
#include <chrono>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/Child.h"
#include "client/FakeServer.h"
#include "client/TestCertificate.h"
#include "platform/packet/DataPacket.h"
#include "platform/rpc/Compression.h"
#include "Thrown.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using client::Client;
using client::ClientError;
using client::ConnectOptions;

ConnectOptions Quick() {
  ConnectOptions o;
  o.timeout = 5s;
  o.callTimeout = 5s;
  return o;
}

Reply PlatformName(const json::object& call) {
  if (call.at("class") == "DSAdmin" && call.at("method") == "GetPlatformName") return Send(Result(call, {"Linux"}));
  return Send(Error(call, "Server method \"" + std::string(call.at("class").as_string()) + "." +
                              std::string(call.at("method").as_string()) + "\" not found"));
}


// Checks the login frame, the session id that Login returns, and the call numbering. Calls after
// the login are numbered 1, 2, … and the login frame itself carries no id. Each call sends its
// params array, which is empty when none are given.
TEST(Client, LogsInAndCallsWithIncreasingIds) {
  FakeServer server(LoginThen(PlatformName, "1234"));
  Client c;
  c.Connect("127.0.0.1", server.Port(), Quick());
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(c.LocalAddress(), "127.0.0.1");
  const auto props = c.DefaultProperties();
  EXPECT_FALSE(props.currentUser.empty());
  EXPECT_FALSE(props.computer.empty());
  EXPECT_EQ(props.ip, "127.0.0.1");
  // The manager console names itself in client_currentuser: that is how the server knows it.
  EXPECT_EQ(c.DefaultProperties("GerenciadorQOR").currentUser, "GerenciadorQOR");
  // Only the console's own name replaces the current user. Any other name leaves the local user in
  // place, so a caller cannot claim someone else's name this way.
  EXPECT_EQ(c.DefaultProperties("maria").currentUser, props.currentUser);
  // Properties given to Login reach the server as client_currentuser, client_computer and
  // client_ip, as the first received frame shows below.
  EXPECT_EQ(c.Login("GerenciadorQOR", "s3cr3t", {"maria", "PC-01", "192.168.0.7"}), "1234");
  EXPECT_EQ(c.SessionId(), "1234");
  EXPECT_EQ(c.Call("DSAdmin", "GetPlatformName"), (json::array{"Linux"}));
  EXPECT_EQ(c.Call("DSAdmin", "GetPlatformName", {1, "dois", nullptr}), (json::array{"Linux"}));

  // Frames arrive in order: the login first, then the two calls.
  const auto got = server.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], json::parse(R"({"login":{"user":"GerenciadorQOR","password":"s3cr3t","properties":{
      "client_currentuser":"maria","client_computer":"PC-01","client_ip":"192.168.0.7"}}})"));
  EXPECT_EQ(got[1], json::parse(R"({"id":1,"class":"DSAdmin","method":"GetPlatformName","params":[]})"));
  EXPECT_EQ(got[2], json::parse(R"({"id":2,"class":"DSAdmin","method":"GetPlatformName","params":[1,"dois",null]})"));
}

// The handler answers every frame, the login included, with an error and then closes. The client
// keeps the server's text unchanged, marks it as from the server and drops the connection. A later
// call therefore fails locally as "not connected".
TEST(Client, ARefusedLoginThrowsTheServersTextAndDisconnects) {
  FakeServer server([](const json::value&) { return SendAndClose(R"({"error":"Authentication failed"})"); });
  Client c;
  c.Connect("127.0.0.1", server.Port(), Quick());
  const ClientError e = Thrown([&] { c.Login("GerenciadorQOR", "errada", {}); });
  EXPECT_STREQ(e.what(), "Authentication failed");
  EXPECT_TRUE(e.FromServer());
  EXPECT_FALSE(c.Connected());
  EXPECT_STREQ(Thrown([&] { c.Call("DSAdmin", "GetPlatformName"); }).what(), "DSAdmin.GetPlatformName: not connected");
}

// An error for a call keeps the connection, unlike a refused login, so the next call still
// succeeds on the same client.
TEST(Client, AServerErrorKeepsItsTextAndTheConnection) {
  FakeServer server(LoginThen(PlatformName));
  Client c;
  c.Connect("127.0.0.1", server.Port(), Quick());
  c.Login("u", "p", {});
  const ClientError e = Thrown([&] { c.Call("DSAdmin", "Nope"); });
  EXPECT_STREQ(e.what(), "Server method \"DSAdmin.Nope\" not found");
  EXPECT_TRUE(e.FromServer());
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(c.Call("DSAdmin", "GetPlatformName"), (json::array{"Linux"}));
}

// An error frame with no id cannot be matched to a call, yet it still reaches the waiting call as
// its error. The close that follows makes the next call report the closed connection.
TEST(Client, AnErrorWithoutIdReachesTheCaller) {
  FakeServer server(LoginThen([](const json::object&) { return SendAndClose(R"({"error":"Frame too long"})"); }));
  Client c;
  c.Connect("127.0.0.1", server.Port(), Quick());
  c.Login("u", "p", {});
  EXPECT_STREQ(Thrown([&] { c.Call("A", "B"); }).what(), "Frame too long");
  // The server closed the connection after it: the next call says so.
  EXPECT_STREQ(Thrown([&] { c.Call("A", "B"); }).what(), "A.B: the server closed the connection");
  EXPECT_FALSE(c.Connected());
}

// An answer whose id differs from the pending call's (99 while 1 waits) is treated as a fault of
// the stream, not a server error. It is reported as not from the server and closes the connection.
TEST(Client, AnAnswerForAnotherCallBreaksTheConnection) {
  FakeServer server(LoginThen([](const json::object&) { return Send(R"({"id":99,"result":[]})"); }));
  Client c;
  c.Connect("127.0.0.1", server.Port(), Quick());
  c.Login("u", "p", {});
  const ClientError e = Thrown([&] { c.Call("A", "B"); });
  EXPECT_STREQ(e.what(), "A.B: the server answered call 99 while call 1 was waiting");
  EXPECT_FALSE(e.FromServer());
  EXPECT_FALSE(c.Connected());
}

// An empty Reply sends nothing, so the call waits out callTimeout. 300 ms is printed as "0.3 s".
// The 3 s bound shows this limit applied, not Quick's 5 s.
TEST(Client, ASilentServerTimesOut) {
  FakeServer server(LoginThen([](const json::object&) { return Reply{}; }));
  Client c;
  ConnectOptions o = Quick();
  o.callTimeout = 300ms;
  c.Connect("127.0.0.1", server.Port(), o);
  c.Login("u", "p", {});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_STREQ(Thrown([&] { c.Call("A", "Slow"); }).what(), "A.Slow: no answer within 0.3 s");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(c.Connected());
}

TEST(Client, AnOversizedFrameIsRefused) {
  // Raw sends the bytes as they are. These four form only a length header that announces a frame
  // far over maxFrameBytes. No body follows, so the error can come only from the announced length.
  FakeServer server(LoginThen([](const json::object&) { return Raw(std::string("\x7f\0\0\0", 4)); }));
  Client c;
  ConnectOptions o = Quick();
  o.maxFrameBytes = 1000;
  c.Connect("127.0.0.1", server.Port(), o);
  c.Login("u", "p", {});
  EXPECT_STREQ(Thrown([&] { c.Call("A", "B"); }).what(),
               "A.B: the server sent a frame of 2130706432 bytes (at most 1000 accepted)");
  EXPECT_FALSE(c.Connected());
}

// A login that grants compression when `grant` says so (whatever the client asked).
Handler LoginGranting(bool grant, std::function<Reply(const json::object& call)> call) {
  // Any frame without a "login" key goes to `call`. The login answer always carries session "42",
  // and carries "compression":"deflate" only when grant is true, whatever the client asked for.
  return [grant, call = std::move(call)](const json::value& frame) -> Reply {
    if (!frame.is_object() || !frame.as_object().contains("login")) return call(frame.as_object());
    json::object answer{{"session", "42"}};
    if (grant) answer["compression"] = "deflate";
    return Send(json::serialize(answer));
  };
}

// A frame marked deflated holding `bytes`.
Reply Deflated(const std::string& bytes) {
  // FrameHeader builds the length prefix with its compressed flag set. Raw adds nothing, so
  // `bytes` must already be deflated.
  const auto h = rpc::FrameHeader(bytes.size(), true);
  return Raw(std::string(h.begin(), h.end()) + bytes);
}

// The client asks only when told to, and compresses only what the login granted: a call larger
// than its threshold still goes plain (here the scripted server reads it as JSON) unless granted.
TEST(Client, CompressionIsUsedOnlyWhenAskedForAndGranted) {
  // Compression is on only when both ask and grant are true. A server that grants what was not
  // asked for does not turn it on, and a request the server ignores is not enough either.
  const struct {
    bool ask, grant, compressed;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    FakeServer server(LoginGranting(c.grant, PlatformName));
    Client client;
    ConnectOptions o = Quick();
    o.compression = c.ask;
    client.Connect("127.0.0.1", server.Port(), o);
    client.Login("u", "p", {});
    EXPECT_EQ(client.Compressed(), c.compressed) << c.ask << c.grant;
    // Whether the client asked shows in the login properties. It sends "compression":"deflate"
    // when asked, and no such key otherwise, so a missing key compares equal to a null value.
    const auto login = server.Received().at(0).at("login").at("properties").as_object();
    const json::value asked = login.contains("compression") ? login.at("compression") : json::value();
    EXPECT_EQ(asked, c.ask ? json::value("deflate") : json::value());
    // Once compression is on, the call is not made, because this server parses every frame as
    // JSON.
    if (c.compressed) continue;  // the scripted server does not read deflated frames
    // 20000 bytes is meant to be well over the client's threshold. The plain frame that the server
    // then reads proves compression stayed off, rather than being skipped for a small call.
    const std::string big(20000, 'x');
    EXPECT_EQ(client.Call("DSAdmin", "GetPlatformName", {json::string(big)}), (json::array{"Linux"}));
    EXPECT_EQ(server.Received().at(1).at("params"), (json::array{json::string(big)})) << c.ask << c.grant;
  }
}

// Deflated answers are inflated, bounded by the client's own maxFrameBytes.
TEST(Client, DeflatedAnswersAreInflatedWithinTheClientsLimit) {
  // One 5000-byte string fits the 6000-byte limit after inflating; two in one answer do not.
  const std::string large(5000, 'x');
  const struct {
    const char* what;
    std::function<Reply(const json::object&)> answer;
    std::string error;  // empty: the call returns [large]
  } cases[] = {
      {"a deflated answer",
       [&](const json::object& call) { return Deflated(rpc::Deflate(Result(call, {json::string(large)}), 1)); }, ""},
      {"past the limit once inflated",
       [&](const json::object& call) {
         // Repeated 'x' deflates to a small frame that passes the header check. Only the inflated
         // size, over 6000, breaks the limit, so the limit must apply after inflating.
         return Deflated(rpc::Deflate(Result(call, {json::string(large), json::string(large)}), 1));
       },
       "A.B: the server sent a frame of more than 6000 bytes once inflated (at most 6000 accepted)"},
      {"not zlib", [](const json::object&) { return Deflated("no zlib at all"); },
       "A.B: the server sent a corrupt compressed frame: incorrect header check"},
  };
  // Each case gets a fresh server and client, since the error cases leave the client disconnected.
  for (const auto& c : cases) {
    FakeServer server(LoginGranting(true, c.answer));
    Client client;
    ConnectOptions o = Quick();
    o.compression = true;
    o.maxFrameBytes = 6000;
    client.Connect("127.0.0.1", server.Port(), o);
    client.Login("u", "p", {});
    // An empty error text marks the one case that must succeed.
    if (c.error.empty()) {
      EXPECT_EQ(client.Call("A", "B"), (json::array{json::string(large)})) << c.what;
      continue;
    }
    const ClientError e = Thrown([&] { client.Call("A", "B"); });
    EXPECT_EQ(e.what(), c.error) << c.what;
    EXPECT_FALSE(e.FromServer()) << c.what;
    EXPECT_FALSE(client.Connected()) << c.what;
  }
}

// "not json" is sent in a normal frame, so only the parse of its body can fail. The test checks
// the error text only.
TEST(Client, ANonJsonAnswerIsAClearError) {
  FakeServer server(LoginThen([](const json::object&) { return Send("not json"); }));
  Client c;
  c.Connect("127.0.0.1", server.Port(), Quick());
  c.Login("u", "p", {});
  EXPECT_STREQ(Thrown([&] { c.Call("A", "B"); }).what(), "A.B: the server's answer is not a JSON object");
}

// No frame is sent in either case. A client that never connected says "not connected". A connected
// one without a login says "not logged in", and Received stays empty.
TEST(Client, CallsNeedALogin) {
  FakeServer server(LoginThen(PlatformName));
  Client c;
  EXPECT_STREQ(Thrown([&] { c.Call("A", "B"); }).what(), "A.B: not connected");
  c.Connect("127.0.0.1", server.Port(), Quick());
  EXPECT_STREQ(Thrown([&] { c.Call("A", "B"); }).what(), "A.B: not logged in");
  EXPECT_EQ(server.Received().size(), 0u);
}

// The scoped server closes when its block ends, leaving a port that is expected to refuse. The
// error names host and port, and is not marked as from the server.
TEST(Client, ARefusedConnectionIsAClearError) {
  int port = 0;
  {
    FakeServer gone(LoginThen(PlatformName));
    port = gone.Port();
  }
  Client c;
  const ClientError e = Thrown([&] { c.Connect("127.0.0.1", static_cast<std::uint16_t>(port), Quick()); });
  EXPECT_EQ(std::string(e.what()), "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(e.FromServer());
}

// A one-row data packet in XML. It is the answer to AS_GetRecords and the error packet of
// AS_ApplyUpdates. The non-ASCII name checks that text survives the round trip.
const char* const kPacket =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"ID\" fieldtype=\"i4\" required=\"true\"/>"
    "<FIELD attrname=\"NOME\" fieldtype=\"string\" WIDTH=\"60\"/></FIELDS><PARAMS/></METADATA><ROWDATA>"
    "<ROW ID=\"1\" NOME=\"Padaria São João\"/></ROWDATA></DATAPACKET>";

// Answers the provider calls as the server does.
Handler Providers() {
  // Only the method is checked and the class is ignored, so any provider class name gets these
  // answers.
  return LoginThen([](const json::object& call) -> Reply {
    const auto& m = call.at("method");
    if (m == "AS_GetProviderNames") return Send(Result(call, {json::array{"dspEmpresas", "dspTarefas"}}));
    if (m == "AS_GetRecords") return Send(Result(call, {kPacket}));
    // An answer of [1, kPacket] means one row failed, with kPacket as its error packet.
    if (m == "AS_ApplyUpdates") return Send(Result(call, {1, kPacket}));
    return Send(Error(call, "unexpected"));
  });
}

// A two-row delta: the original row with both fields, then a modified row that sets only NOME.
packet::Table Delta() {
  packet::Table d({{"ID", packet::FieldType::Integer, 0, 0, true}, {"NOME", packet::FieldType::String, 60}});
  auto r = d.Append(packet::RowState::Original);
  d.Set(r, 0, std::int64_t{1});
  d.Set(r, 1, std::string("Padaria"));
  r = d.Append(packet::RowState::Modified);
  d.Set(r, 1, std::string("Padaria São João"));
  return d;
}

// The helpers must send the wire arguments in a fixed order. GetRecords sends provider, count, SQL
// and params. ApplyUpdates sends provider, the delta's XML (written with WriteXml's flag set) and
// the error limit.
TEST(Client, ProviderHelpersSendTheDocumentedArguments) {
  FakeServer server(Providers());
  Client c;
  c.Connect("127.0.0.1", server.Port(), Quick());
  c.Login("u", "p", {});
  EXPECT_EQ(c.ProviderNames("TQOR"), (std::vector<std::string>{"dspEmpresas", "dspTarefas"}));
  const packet::Table t = c.GetRecords("TQOR", "dspEmpresas", -1, "select * from TEMPRESAS", {7});
  ASSERT_EQ(t.RowCount(), 1u);
  EXPECT_EQ(std::get<std::string>(t.Get(0, t.Field("NOME"))), "Padaria São João");
  const auto applied = c.ApplyUpdates("TQOR", "dspEmpresas", Delta(), 0);
  EXPECT_EQ(applied.errorCount, 1);
  EXPECT_EQ(applied.errors.RowCount(), 1u);

  const auto got = server.Received();
  ASSERT_EQ(got.size(), 4u);  // login, names, records, apply
  // got[2] is the GetRecords call, since 0 is the login and 1 the provider names.
  EXPECT_EQ(got[2].at("params"), json::parse(R"(["dspEmpresas",-1,"select * from TEMPRESAS",[7]])"));
  const auto& apply = got[3].at("params").as_array();
  ASSERT_EQ(apply.size(), 3u);
  EXPECT_EQ(apply[0], "dspEmpresas");
  EXPECT_EQ(apply[1], json::string(packet::WriteXml(Delta(), true)));
  // The delta XML must carry the row-state attribute value checked here for its changed row.
  EXPECT_NE(apply[1].as_string().find("RowState=\"8\""), json::string::npos);
  EXPECT_EQ(apply[2], 0);
}

// Every call is answered with [3]. Each helper checks the shape of the result itself and names
// class.method in its error.
TEST(Client, AnAnswerOfTheWrongShapeIsAClearError) {
  FakeServer server(LoginThen([](const json::object& call) -> Reply { return Send(Result(call, {3})); }));
  Client c;
  c.Connect("127.0.0.1", server.Port(), Quick());
  c.Login("u", "p", {});
  EXPECT_STREQ(Thrown([&] { c.GetRecords("TQOR", "dsp", -1); }).what(), "TQOR.AS_GetRecords: the answer holds no data packet");
  EXPECT_STREQ(Thrown([&] { c.ApplyUpdates("TQOR", "dsp", Delta(), 0); }).what(),
               "TQOR.AS_ApplyUpdates: the answer is not [errorCount, errorPacket]");
  EXPECT_STREQ(Thrown([&] { c.ProviderNames("TQOR"); }).what(), "TQOR.AS_GetProviderNames: the answer is not an array of names");
}

// One options object runs through four cases. With no caFile, the self-signed server is not
// checked. With the server's own certificate as CA, the connection passes. A missing CA file fails
// while loading. An unrelated certificate fails in the handshake.
TEST(Client, TlsWithAndWithoutCertificateCheck) {
  TempDir dir;
  const TlsFiles files = MakeCertificate(dir.Path(), "server");
  const TlsFiles other = MakeCertificate(dir.Path(), "other");
  FakeServer server(LoginThen(PlatformName), files);
  ConnectOptions o = Quick();
  o.tls = true;
  {
    Client c;  // a self-signed test server: no check
    c.Connect("127.0.0.1", server.Port(), o);
    c.Login("u", "p", {});
    EXPECT_EQ(c.Call("DSAdmin", "GetPlatformName"), (json::array{"Linux"}));
  }
  {
    Client c;
    o.caFile = files.certificate;
    c.Connect("localhost", server.Port(), o);
    c.Login("u", "p", {});
    EXPECT_EQ(c.Call("DSAdmin", "GetPlatformName"), (json::array{"Linux"}));
  }
  {
    Client c;
    o.caFile = (dir.Path() / "none.crt").string();
    const ClientError e = Thrown([&] { c.Connect("127.0.0.1", server.Port(), o); });
    // rfind with position 0 tests for a prefix. The reason text after the final ": " is not fixed,
    // so only the prefix is compared.
    EXPECT_EQ(std::string(e.what()).rfind("connect to 127.0.0.1:" + std::to_string(server.Port()) +
                                              ": cannot load the certificate authorities of \"" + o.caFile + "\": ",
                                          0),
              0u)
        << e.what();
    EXPECT_FALSE(c.Connected());
  }
  {
    Client c;
    o.caFile = other.certificate;
    const ClientError e = Thrown([&] { c.Connect("127.0.0.1", server.Port(), o); });
    // Only the "(TLS handshake)" marker is required; the rest of the message is not checked.
    EXPECT_NE(std::string(e.what()).find("(TLS handshake)"), std::string::npos) << e.what();
    EXPECT_FALSE(c.Connected());
  }
}

// ---- qorcli against the scripted server ----

// qorcli without a controlling terminal: nothing can wait on a prompt.
ChildResult Cli(std::vector<std::string> args, ChildOptions options = {}) {
  // RunChild passes args[0] straight to execve, with no PATH search, so the binary's full path
  // goes first. The limit and newSession are forced on every run, whatever the caller set.
  args.insert(args.begin(), QOR_QORCLI_PATH);
  options.limit = 20s;
  options.newSession = true;
  return RunChild(args, options);
}

TEST(QorCli, CallPrintsTheResultAsJson) {
  // An echo handler: the result is the params, so stdout shows how each command-line word was
  // turned into a parameter.
  FakeServer server(LoginThen([](const json::object& call) { return Send(Result(call, call.at("params").as_array())); }));
  // Words that parse as JSON keep their JSON value, so "\"07\"" stays a string with its zero.
  // Other words, such as "palavra", become strings. "--" ends the options, so "-5" is taken as a
  // parameter and printed as a number.
  const auto r = Cli({"--port", std::to_string(server.Port()), "--user", "maria", "call", "TQOR", "Eco", "42", "palavra",
                      R"({"a":[1,2]})", "\"07\"", R"(["select 1, 2", "x"])", "[]", "--", "-5"},
                     Env({{"QOR_PASSWORD", "s3cr3t"}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A JSON array is one parameter, whatever commas it holds.
  EXPECT_EQ(r.out, "[42,\"palavra\",{\"a\":[1,2]},\"07\",[\"select 1, 2\",\"x\"],[],-5]\n");
  EXPECT_EQ(r.err, "");
  // Two frames: one login and one call per run.
  const auto got = server.Received();
  ASSERT_EQ(got.size(), 2u);
  const auto& login = got[0].at("login");
  EXPECT_EQ(login.at("user"), "maria");
  EXPECT_EQ(login.at("password"), "s3cr3t");
  EXPECT_EQ(login.at("properties").at("client_ip"), "127.0.0.1");
  EXPECT_FALSE(login.at("properties").at("client_currentuser").as_string().empty());
  EXPECT_FALSE(login.at("properties").at("client_computer").as_string().empty());
}

TEST(QorCli, TheUserIsTheOptionOrQorUserAndNeverSilentlyTheConsole) {
  FakeServer server(LoginThen(PlatformName));
  const std::string port = std::to_string(server.Port());
  // With no --user, QOR_USER supplies the user. The second run shows --user overriding it.
  auto r = Cli({"--port", port, "call", "DSAdmin", "GetPlatformName"}, Env({{"QOR_PASSWORD", "x"}, {"QOR_USER", "joana"}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = Cli({"--port", port, "--user", "ana", "call", "DSAdmin", "GetPlatformName"},
          Env({{"QOR_PASSWORD", "x"}, {"QOR_USER", "joana"}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Neither: asked on the terminal; without one, a usage error before any connection.
  ChildOptions o = Env({{"QOR_PASSWORD", "x"}, {"QOR_USER", std::nullopt}});
  o.newSession = true;
  o.input = "GerenciadorQOR\n";  // standard input is never read for it
  r = Cli({"--port", port, "call", "DSAdmin", "GetPlatformName"}, o);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qorcli: no user: give --user or set QOR_USER\n");
  // Only the first two runs connected. The third failed on the missing user before opening any
  // connection.
  EXPECT_EQ(server.Connections(), 2);
  const auto got = server.Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].at("login").at("user"), "joana");
  EXPECT_EQ(got[2].at("login").at("user"), "ana");
  // Even without a user given for the properties, the default current user is never the console's
  // name.
  EXPECT_NE(got[0].at("login").at("properties").at("client_currentuser"), "GerenciadorQOR");
}

TEST(QorCli, ProvidersFetchAndApply) {
  FakeServer server(Providers());
  TempDir dir;
  const auto port = std::to_string(server.Port());
  auto r = Cli({"--port", port, "--user", "maria", "providers", "TQOR"}, Env({{"QOR_PASSWORD", "x"}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[\"dspEmpresas\",\"dspTarefas\"]\n");

  // The expected output is kPacket read and written back, so the comparison is between normalized
  // forms, not the server's raw text.
  r = Cli({"--port", port, "--user", "maria", "fetch", "TQOR", "dspEmpresas", "--sql", "select 1 from RDB$DATABASE", "--count", "5"},
          Env({{"QOR_PASSWORD", "x"}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, packet::WriteXml(packet::ReadXml(kPacket)) + "\n");

  // The file holds the same WriteXml(…, true) text as Delta() would give, so the copy sent on the
  // wire can be compared exactly.
  const auto deltaFile = dir.Path() / "delta.xml";
  std::ofstream(deltaFile) << packet::WriteXml(Delta(), true);
  r = Cli({"--port", port, "--user", "maria", "apply", "TQOR", "dspEmpresas", deltaFile.string(), "--max-errors", "-1"},
          Env({{"QOR_PASSWORD", "x"}}));
  // A row the server could not write: printed with the count, and a server error.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // With errors, stdout holds the error count on one line, then the error packet.
  EXPECT_EQ(r.out, "1\n" + packet::WriteXml(packet::ReadXml(kPacket)) + "\n");
  EXPECT_EQ(r.err, "qorcli: 1 of the delta's rows were not applied (their messages are in the error packet)\n");

  const auto got = server.Received();
  // login+names, login+records, login+apply
  ASSERT_EQ(got.size(), 6u);
  // got[3] is the fetch call. --count gives 5, and with no params given the last argument is an
  // empty array.
  EXPECT_EQ(got[3].at("params"), json::parse(R"(["dspEmpresas",5,"select 1 from RDB$DATABASE",[]])"));
  EXPECT_EQ(got[5].at("params").at(1), json::string(packet::WriteXml(Delta(), true)));
  // --max-errors -1 reaches the server unchanged as -1.
  EXPECT_EQ(got[5].at("params").at(2), -1);
}

// What a script file becomes on the wire: the array of statements Executa_Script takes.
TEST(QorCli, ScriptFilesAreSentAsArraysOfStatements) {
  // Executa_Script is answered with [""]. The tool treats that as success and prints nothing.
  FakeServer server(LoginThen([](const json::object& call) { return Send(Result(call, {""})); }));
  TempDir dir;
  struct Case {
    std::string file;
    json::array sent;
  };
  // The cases show each rule in turn. A first-line marker keeps its ";" and stays its own
  // statement, even when the next line has no ";". The same marker later in the file is an
  // ordinary statement that loses its ";". A JSON array of strings is sent unchanged. Any other
  // JSON is treated as SQL text. An empty file gives an empty array.
  const std::vector<Case> cases = {
      // Statements end at a line ending with ";"; a ";" inside a line does not split; blank lines
      // between statements go; CR LF is read as a line break; the last needs no ";".
      {"insert into T values (1);\r\n\r\n  \r\nupdate T\r\n   set X = 'a;b'\r\n where ID = 1 ;  \r\n\r\n"
       "select 1\nfrom RDB$DATABASE\n\n",
       {"insert into T values (1)", "update T\n   set X = 'a;b'\n where ID = 1", "select 1\nfrom RDB$DATABASE"}},
      {"\n--USAREXECUTEBLOCK;\ninsert into T values (1);\ninsert into T values (2)\n",
       {"--USAREXECUTEBLOCK;", "insert into T values (1)", "insert into T values (2)"}},
      {"--flagimportacaoconcorrentes\nC:\\QOR\\Importar\\carga.sql\n",
       {"--flagimportacaoconcorrentes", "C:\\QOR\\Importar\\carga.sql"}},
      // A marker only counts as the first line.
      {"select 1 from RDB$DATABASE;\n--USAREXECUTEBLOCK;\n", {"select 1 from RDB$DATABASE", "--USAREXECUTEBLOCK"}},
      {"\xEF\xBB\xBFselect 'São João' from RDB$DATABASE;\n", {"select 'São João' from RDB$DATABASE"}},
      // A JSON array of strings goes as it stands; other JSON is SQL text like any other.
      {R"(["select 1; select 2", "--USAREXECUTEBLOCK;", ""])", {"select 1; select 2", "--USAREXECUTEBLOCK;", ""}},
      {"[1, 2]", {"[1, 2]"}},
      {"", {}},
  };
  // The server keeps every frame across runs. Run i adds a login and one call, so the total is
  // 2*(i+1) and its call is the last frame.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto file = dir.Path() / ("s" + std::to_string(i) + ".sql");
    // Binary mode writes CR LF and every other byte exactly as the case gives them.
    std::ofstream(file, std::ios::binary) << cases[i].file;
    const auto r = Cli({"--port", std::to_string(server.Port()), "--user", "maria", "script", file.string()},
                       Env({{"QOR_PASSWORD", "x"}}));
    EXPECT_EQ(r.exitCode, 0) << i << ": " << r.err;
    EXPECT_EQ(r.out, "") << i;  // success prints nothing
    const auto got = server.Received();
    ASSERT_EQ(got.size(), 2 * (i + 1));
    EXPECT_EQ(got.back().at("class"), "TQORMetodos");
    EXPECT_EQ(got.back().at("method"), "Executa_Script");
    // params is a one-element array, and that element is the array of statements.
    EXPECT_EQ(got.back().at("params"), (json::array{cases[i].sent})) << i << ": " << cases[i].file;
  }
}

// Without a password and without a terminal, the tool must stop with a usage error and read
// nothing from standard input.
TEST(QorCli, WithoutPasswordOrTerminalItFailsBeforeConnecting) {
  FakeServer server(LoginThen(PlatformName));
  ChildOptions o;
  o.env = {{"QOR_PASSWORD", std::nullopt}};
  o.newSession = true;  // no controlling terminal to ask on
  o.input = "s3cr3t\n";  // standard input is never read for the password
  const auto r =
      Cli({"--port", std::to_string(server.Port()), "--user", "maria", "call", "DSAdmin", "GetPlatformName"}, o);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qorcli: no password: set QOR_PASSWORD, or run qorcli on a terminal to be asked for it\n");
  // No accepted connection proves the password check runs before connecting.
  EXPECT_EQ(server.Connections(), 0);
}

// Each of these is rejected as a usage error: no command, call without a method, port 0, apply or
// script with a missing file, a --password option and an unknown --format.
TEST(QorCli, UsageErrorsExitWith2) {
  EXPECT_EQ(Cli({}).exitCode, 2);
  EXPECT_EQ(Cli({"call", "DSAdmin"}).exitCode, 2);
  EXPECT_EQ(Cli({"--port", "0", "call", "A", "B"}).exitCode, 2);
  EXPECT_EQ(Cli({"apply", "A", "B", "/no/such/file"}).exitCode, 2);
  EXPECT_EQ(Cli({"--password", "x", "call", "A", "B"}).exitCode, 2);
  EXPECT_EQ(Cli({"fetch", "A", "B", "--format", "html"}).exitCode, 2);
  EXPECT_EQ(Cli({"script", "/no/such/file"}).exitCode, 2);
  // --help exits with 0 and must mention every command, the environment variables, the TLS options
  // and the sections named here.
  const auto help = Cli({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* word : {"call", "providers", "fetch", "apply", "script", "QOR_PASSWORD", "QOR_USER", "QOR_HOST",
                           "QOR_PORT", "--tls", "--ca", "Exit codes", "Script file"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  // The help must not describe a default user.
  EXPECT_EQ(help.out.find("else GerenciadorQOR"), std::string::npos);  // never the default user
  const auto fetchHelp = Cli({"fetch", "--help"});
  EXPECT_NE(fetchHelp.out.find("{xml,table,csv,json}"), std::string::npos) << fetchHelp.out;
}

// The exit code tells what failed: the connection (3), the login (4) or the call (1).
TEST(QorCli, ExitCodesTellTheConnectionTheLoginAndTheServerApart) {
  // This port belonged to a server that is now destroyed; it serves the "nothing listens" case.
  int gonePort = 0;
  {
    FakeServer gone(LoginThen(PlatformName));
    gonePort = gone.Port();
  }
  struct Case {
    const char* what;
    std::optional<Handler> server;  // none: nothing listens
    int exitCode;
    std::string err;  // "{port}" stands for the port
  };
  // Closes the connection without an answer: at the login, or at the first call after it.
  auto closesAt = [](bool atLogin) {
    // With atLogin, the server closes on the first frame, which is the login. Otherwise it grants
    // the login and closes on the first call. A Reply with close set and nothing to send does
    // this.
    return Handler([atLogin](const json::value& frame) {
      if (!atLogin && frame.as_object().contains("login")) return Send(R"({"session":"42"})");
      Reply r;
      r.close = true;
      return r;
    });
  };
  // Exit code 3 covers every transport failure: refusal, a timeout, and a close during the call or
  // the login. Code 4 is only a login the server refused, and code 1 a server error for a call.
  const std::vector<Case> cases = {
      {"nothing listens", std::nullopt, 3, "qorcli: connect to 127.0.0.1:{port}: Connection refused\n"},
      {"silent", LoginThen([](const json::object&) { return Reply{}; }), 3,
       "qorcli: DSAdmin.GetPlatformName: no answer within 0.3 s\n"},
      {"closed during the call", closesAt(false), 3,
       "qorcli: DSAdmin.GetPlatformName: the server closed the connection\n"},
      {"closed during the login", closesAt(true), 3, "qorcli: login: the server closed the connection\n"},
      {"login refused", Handler([](const json::value&) { return SendAndClose(R"({"error":"Authentication failed"})"); }),
       4, "qorcli: Authentication failed\n"},
      {"server error", LoginThen([](const json::object& c) { return Send(Error(c, "Erro no módulo remoto")); }), 1,
       "qorcli: Erro no módulo remoto\n"},
  };
  for (const Case& c : cases) {
    std::optional<FakeServer> server;
    // A server is started only when the case has a handler; otherwise the port of the destroyed
    // server is used.
    if (c.server) server.emplace(*c.server);
    const std::string port = std::to_string(server ? server->Port() : gonePort);
    // --timeout 0.3 keeps the silent case short; its message prints the same value as "0.3 s".
    const auto r = Cli({"--port", port, "--user", "maria", "--timeout", "0.3", "call", "DSAdmin", "GetPlatformName"},
                       Env({{"QOR_PASSWORD", "x"}}));
    std::string err = c.err;
    // Only the first "{port}" is replaced; 6 is that marker's length.
    if (const auto at = err.find("{port}"); at != std::string::npos) err.replace(at, 6, port);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

}  // namespace
}  // namespace qor::test
