// The SMTP sender against a real SMTP server on loopback: envelopes, STARTTLS and login, refusals,
// and the composed message read back by Python's email package.
#include "platform/net/Smtp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/SmtpPeer.h"
#include "platform/os/Base64.h"

namespace qor::net {
namespace {

namespace json = boost::json;
using qor::test::SmtpPeer;
using qor::test::SmtpPeerOptions;

constexpr const char* kUser = "robo.fiscal";
constexpr const char* kPassword = "S3nh@-Secreta-42";

SmtpSettings SettingsFor(const SmtpPeer& peer) {
  SmtpSettings settings;
  settings.host = "127.0.0.1";
  settings.port = peer.Port();
  settings.user = kUser;
  settings.password = kPassword;
  settings.connectTimeout = std::chrono::seconds(10);
  settings.transferTimeout = std::chrono::seconds(30);
  return settings;
}

std::string PeerAuth() { return std::string(kUser) + ":" + kPassword; }

MailMessage SimpleMessage() {
  MailMessage message;
  message.from = {"escritorio@example.com", "Escritório Contábil Exemplo"};
  message.to = {{"cliente@example.com", "Cliente"}};
  message.subject = "Teste";
  message.body = "Olá\r\n";
  return message;
}

json::object EnvelopeOf(const SmtpPeer& peer, int n) { return json::parse(peer.Envelope(n)).as_object(); }

std::vector<std::string> Strings(const json::value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.emplace_back(v.as_string());
  return out;
}

// What Python's email package reads in a saved message.
constexpr const char* kParseScript = R"(
import base64, email, json, sys
from email import policy
from email.header import decode_header, make_header
from email.utils import getaddresses
data = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(data, policy=policy.default)
# Names through the classic decoder: this Python's header registry keeps the blank between
# adjacent encoded-words of a display name, which RFC 2047 says a reader drops.
sent = email.message_from_bytes(data)
def mailboxes(name):
    return [[str(make_header(decode_header(n))), a] for n, a in getaddresses(sent.get_all(name, []))]
body = msg.get_body(preferencelist=('html', 'plain'))
print(json.dumps({
    'headers': [k.lower() for k in msg.keys()],
    'subject': str(msg['subject']),
    'from': mailboxes('from'), 'to': mailboxes('to'), 'cc': mailboxes('cc'),
    'type': msg.get_content_type(),
    'body_type': body.get_content_type(),
    'charset': body.get_content_charset(),
    'cte': body['content-transfer-encoding'],
    'body': body.get_content(),
    'attachments': [[p.get_filename(), base64.b64encode(p.get_payload(decode=True)).decode()]
                    for p in msg.iter_attachments()],
    'defects': [str(d) for part in msg.walk() for d in part.defects],
}))
)";

json::object Parse(const std::filesystem::path& file) {
  const auto run = qor::test::RunCapturing({qor::test::kSystemPython, "-I", "-c", kParseScript, file.string()}, false);
  if (run.exitCode != 0) throw std::runtime_error("the parse script failed: " + run.output);
  return json::parse(run.output).as_object();
}

std::string Text(const json::object& parsed, const char* key) { return std::string(parsed.at(key).as_string()); }

std::string WithLf(std::string text) {
  for (std::size_t pos; (pos = text.find("\r\n")) != std::string::npos;) text.erase(pos, 1);
  return text;
}

// Every line ends with CR LF and holds at most 76 characters.
void ExpectWellFormedLines(const std::string& raw) {
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t lf = raw.find('\n', start);
    ASSERT_NE(lf, std::string::npos) << "the message does not end with a line break";
    ASSERT_GT(lf, start) << "bare LF at " << start;
    EXPECT_EQ(raw[lf - 1], '\r') << "bare LF at " << lf;
    EXPECT_LE(lf - 1 - start, 76u) << raw.substr(start, lf - start);
    start = lf + 1;
  }
}

// Every RFC 2047 encoded-word is at most 75 characters.
void ExpectShortEncodedWords(const std::string& raw) {
  for (std::size_t pos = 0; (pos = raw.find("=?UTF-8?B?", pos)) != std::string::npos;) {
    const std::size_t end = raw.find("?=", pos + 10);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end + 2 - pos, 75u) << raw.substr(pos, end + 2 - pos);
    pos = end + 2;
  }
}

std::string HeadersOf(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

TEST(SmtpSend, PlainSendReachesToCcAndBccWithBccOnlyInTheEnvelope) {
  SmtpPeer peer;
  MailMessage message = SimpleMessage();
  message.to = {{"ana@example.com", "Ana"}, {"bruno@example.com", ""}};
  message.cc = {{"carla@example.com", "Carla Cópia"}};
  message.bcc = {{"oculto@example.com", "Oculto"}};
  SendMail(SettingsFor(peer), message);

  ASSERT_EQ(peer.MessageCount(), 1);
  const auto envelope = EnvelopeOf(peer, 1);
  EXPECT_EQ(envelope.at("mail_from").as_string(), "escritorio@example.com");
  EXPECT_EQ(Strings(envelope.at("rcpt_tos")), (std::vector<std::string>{"ana@example.com", "bruno@example.com",
                                                                        "carla@example.com", "oculto@example.com"}));
  EXPECT_FALSE(envelope.at("starttls").as_bool());
  EXPECT_TRUE(envelope.at("auth_user").is_null());

  const std::string raw = peer.Message(1);
  EXPECT_EQ(raw.find("oculto"), std::string::npos) << raw;
  const auto parsed = Parse(peer.MessageFile(1));
  EXPECT_EQ(json::serialize(parsed.at("to")), R"([["Ana","ana@example.com"],["","bruno@example.com"]])");
  EXPECT_EQ(json::serialize(parsed.at("cc")), R"([["Carla Cópia","carla@example.com"]])");
  const auto headers = Strings(parsed.at("headers"));
  EXPECT_EQ(std::count(headers.begin(), headers.end(), "bcc"), 0);
  for (const char* name :
       {"date", "from", "to", "cc", "subject", "message-id", "mime-version", "x-priority", "importance"}) {
    EXPECT_EQ(std::count(headers.begin(), headers.end(), name), 1) << name;
  }
  EXPECT_TRUE(parsed.at("defects").as_array().empty()) << json::serialize(parsed.at("defects"));
}

TEST(SmtpSend, StartTlsThenLoginWhenAsked) {
  SmtpPeer peer({.tls = true, .auth = PeerAuth()});
  SmtpSettings settings = SettingsFor(peer);
  settings.startTls = true;
  settings.caFile = peer.CertFile().string();
  settings.login = true;
  SendMail(settings, SimpleMessage());

  ASSERT_EQ(peer.MessageCount(), 1);
  const auto envelope = EnvelopeOf(peer, 1);
  EXPECT_TRUE(envelope.at("starttls").as_bool());
  EXPECT_EQ(envelope.at("auth_user").as_string(), kUser);
  const auto log = peer.AuthLog();
  ASSERT_EQ(log.size(), 1u);
  const auto attempt = json::parse(log[0]).as_object();
  EXPECT_EQ(attempt.at("user").as_string(), kUser);
  EXPECT_TRUE(attempt.at("ok").as_bool());
  EXPECT_TRUE(attempt.at("tls").as_bool());
  EXPECT_EQ(log[0].find(kPassword), std::string::npos);
}

TEST(SmtpSend, NoAuthAttemptWithoutLogin) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "with STARTTLS" : "plain");
    SmtpPeer peer({.tls = tls, .auth = PeerAuth()});
    SmtpSettings settings = SettingsFor(peer);  // user and password set, but login off
    settings.startTls = tls;
    settings.caFile = peer.CertFile().string();
    SendMail(settings, SimpleMessage());
    ASSERT_EQ(peer.MessageCount(), 1);
    EXPECT_EQ(EnvelopeOf(peer, 1).at("starttls").as_bool(), tls);
    EXPECT_TRUE(EnvelopeOf(peer, 1).at("auth_user").is_null());
    EXPECT_TRUE(peer.AuthLog().empty());
  }
}

TEST(SmtpSend, UntrustedCertificateIsRefusedBeforeThePasswordIsSent) {
  SmtpPeer stranger({.tls = true});  // its certificate is a CA that does not vouch for the peer
  SmtpPeer peer({.tls = true, .auth = PeerAuth()});
  for (const std::string& caFile : {std::string(), stranger.CertFile().string()}) {
    SCOPED_TRACE(caFile.empty() ? "system CAs" : "another certificate");
    SmtpSettings settings = SettingsFor(peer);
    settings.startTls = true;
    settings.caFile = caFile;
    settings.login = true;
    try {
      SendMail(settings, SimpleMessage());
      ADD_FAILURE() << "a self-signed certificate was accepted";
    } catch (const SmtpError& error) {
      EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find(kPassword), std::string::npos) << error.what();
    }
  }
  EXPECT_TRUE(peer.AuthLog().empty());
  EXPECT_EQ(peer.MessageCount(), 0);
}

TEST(SmtpSend, StartTlsNeverFallsBackToPlainText) {
  SmtpPeer peer({.auth = PeerAuth()});  // offers AUTH but no STARTTLS
  SmtpSettings settings = SettingsFor(peer);
  settings.startTls = true;
  settings.login = true;
  try {
    SendMail(settings, SimpleMessage());
    ADD_FAILURE() << "sent without STARTTLS";
  } catch (const SmtpError& error) {
    EXPECT_NE(std::string(error.what()).find("STARTTLS"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(peer.AuthLog().empty());
  EXPECT_EQ(peer.MessageCount(), 0);
}

struct Refusal {
  const char* name;
  SmtpPeerOptions peer;
  bool startTls;
  std::string reply;  // the server's line as ServerReply() must hold it, or its start
};

TEST(SmtpSend, RefusalsCarryTheServersReply) {
  const Refusal refusals[] = {
      {"RCPT refused",
       {.auth = PeerAuth(), .refuseRcpt = "452 4.5.3 Too many recipients"},
       false,
       "452 4.5.3 Too many recipients"},
      {"MAIL refused",
       {.auth = PeerAuth(), .refuseMail = "501 5.1.7 Bad sender address syntax"},
       false,
       "501 5.1.7 Bad sender address syntax"},
      {"wrong password", {.tls = true, .auth = std::string(kUser) + ":outra"}, true, "535 "},
      {"STARTTLS required", {.tls = true, .requireTls = true}, false, "530 "},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    SmtpPeer peer(refusal.peer);
    SmtpSettings settings = SettingsFor(peer);
    settings.login = !refusal.peer.auth.empty();
    settings.startTls = refusal.startTls;
    settings.caFile = peer.CertFile().string();
    try {
      SendMail(settings, SimpleMessage());
      ADD_FAILURE() << "accepted";
    } catch (const SmtpError& error) {
      const std::string what = error.what();
      EXPECT_EQ(error.ServerReply().rfind(refusal.reply, 0), 0u) << error.ServerReply();
      ASSERT_GT(what.size(), error.ServerReply().size() + 2);
      EXPECT_EQ(what.substr(what.size() - error.ServerReply().size() - 2), ": " + error.ServerReply()) << what;
      EXPECT_EQ(what.find(kPassword), std::string::npos) << what;
    }
    EXPECT_EQ(peer.MessageCount(), 0);
    for (const auto& line : peer.AuthLog()) EXPECT_EQ(line.find(kPassword), std::string::npos);
  }
}

TEST(SmtpSend, TheRcptRefusalReadsAsCurlTextThenTheReply) {
  SmtpPeer peer({.refuseRcpt = "452 4.5.3 Too many recipients"});
  try {
    SendMail(SettingsFor(peer), SimpleMessage());
    ADD_FAILURE() << "accepted";
  } catch (const SmtpError& error) {
    EXPECT_STREQ(error.what(), "RCPT failed: 452: 452 4.5.3 Too many recipients");
    EXPECT_EQ(error.ServerReply(), "452 4.5.3 Too many recipients");
  }
}

TEST(SmtpSend, ConnectTimeoutBoundsAServerThatNeverGreets) {
  // A loopback listener that never accepts: the TCP handshake completes, no greeting ever comes.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  SmtpSettings settings;
  settings.host = "127.0.0.1";
  settings.port = ntohs(address.sin_port);
  settings.connectTimeout = std::chrono::seconds(1);
  settings.transferTimeout = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(SendMail(settings, SimpleMessage()), SmtpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  close(listener);
}

TEST(SmtpSend, MissingAttachmentFailsBeforeConnecting) {
  SmtpPeer peer;
  MailMessage message = SimpleMessage();
  message.attachments = {"/nonexistent/folder/guia.pdf"};
  try {
    SendMail(SettingsFor(peer), message);
    ADD_FAILURE() << "sent";
  } catch (const SmtpError& error) {
    EXPECT_NE(std::string(error.what()).find("guia.pdf"), std::string::npos) << error.what();
    EXPECT_TRUE(error.ServerReply().empty());
  }
  EXPECT_EQ(peer.MessageCount(), 0);
}

struct BodyCase {
  const char* name;
  std::string charset;
  bool html;
  std::string body;
  std::string expected;  // decoded text; the body itself when empty
};

TEST(SmtpMessage, BodiesArriveIntactInTheirCharset) {
  std::string longLine;
  while (longLine.size() < 400) longLine += "Usuário responsável pelo atendimento = ok; ";
  std::string longWord(150, 'x');
  for (int i = 0; i < 60; ++i) longWord += "ç";
  const BodyCase cases[] = {
      {"windows-1252 accents", "windows-1252", false,
       "Código de atendimento: 4711\r\nUsuário responsável: João Gonçalves\r\n", ""},
      {"utf-8 html", "utf-8", true, "<p>Código de atendimento: 4711 &mdash; € ✓</p>\r\n", ""},
      {"missing characters become ?", "iso-8859-1", false, "Preço: 10 € → pago\r\n", "Preço: 10 ? ? pago\r\n"},
      {"long line folded", "windows-1252", false, longLine + "\r\nfim\r\n", ""},
      {"long word folded", "utf-8", false, longWord + "\r\n", ""},
      {"equals, trailing blanks, dots", "windows-1252", false,
       "a=b=c  \r\ntab at end\t\r\n=?UTF-8?B?eA==?=\r\n.\r\n..dois pontos\r\nfim com branco \r\n", ""},
      {"no line break at the end", "utf-8", false, "última linha", "última linha\r\n"},
      {"bare line feeds become line breaks", "utf-8", false, "um\ndois\n", "um\r\ndois\r\n"},
  };
  SmtpPeer peer;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage message = SimpleMessage();
    message.charset = c.charset;
    message.html = c.html;
    message.body = c.body;
    SendMail(SettingsFor(peer), message);
    ASSERT_EQ(peer.MessageCount(), ++n);
    const std::string raw = peer.Message(n);
    ExpectWellFormedLines(raw);
    const auto parsed = Parse(peer.MessageFile(n));
    EXPECT_EQ(Text(parsed, "charset"), c.charset);
    EXPECT_EQ(Text(parsed, "cte"), "quoted-printable");
    EXPECT_EQ(Text(parsed, "body_type"), c.html ? "text/html" : "text/plain");
    EXPECT_EQ(WithLf(Text(parsed, "body")), WithLf(c.expected.empty() ? c.body : c.expected));
    EXPECT_TRUE(parsed.at("defects").as_array().empty()) << json::serialize(parsed.at("defects"));
  }
}

TEST(SmtpMessage, WindowsCharsetBodyIsQuotedPrintableOfItsBytes) {
  MailMessage message = SimpleMessage();
  message.charset = "windows-1252";
  message.body = "Código = ok \r\n";
  const std::string text = ComposeMessage(message);
  EXPECT_NE(text.find("Content-Type: text/plain; charset=windows-1252\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n\r\nC=F3digo =3D ok=20\r\n"), std::string::npos) << text;
}

struct HeaderCase {
  const char* name;
  std::string subject;
  std::string fromName;
};

TEST(SmtpMessage, SubjectsAndNamesDecodeBack) {
  std::string longSubject;
  while (longSubject.size() < 200) longSubject += "Declaração de Débitos e Créditos Tributários ";
  std::string longAscii;
  while (longAscii.size() < 200) longAscii += "Monthly closing report ";
  const HeaderCase cases[] = {
      {"accents", "Código de atendimento 4711", "Escritório Contábil Exemplo"},
      {"long, several encoded-words", longSubject,
       "Escritório Contábil Exemplo de Assessoria Tributária e Trabalhista — Matriz São Paulo"},
      {"plain ASCII with quotes", "Plain ASCII subject", "Joao \"JJ\" Silva"},
      {"long ASCII folded at blanks", longAscii, "Office"},
      {"text that looks encoded", "=?UTF-8?B?eA==?= is not a word", "=?UTF-8?B?eA==?="},
      {"emoji and CJK", "Relatório 📄 会计", "会计事务所 📊"},
  };
  SmtpPeer peer;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage message = SimpleMessage();
    message.subject = c.subject;
    message.from.name = c.fromName;
    SendMail(SettingsFor(peer), message);
    ASSERT_EQ(peer.MessageCount(), ++n);
    const std::string raw = peer.Message(n);
    ExpectWellFormedLines(raw);
    ExpectShortEncodedWords(raw);
    const auto parsed = Parse(peer.MessageFile(n));
    EXPECT_EQ(Text(parsed, "subject"), c.subject);
    ASSERT_EQ(parsed.at("from").as_array().size(), 1u);
    EXPECT_EQ(json::value_to<std::vector<std::string>>(parsed.at("from").as_array()[0]),
              (std::vector<std::string>{c.fromName, "escritorio@example.com"}));
    EXPECT_TRUE(parsed.at("defects").as_array().empty()) << json::serialize(parsed.at("defects"));
  }
}

TEST(SmtpMessage, LineBreaksInHeaderValuesAddNoHeader) {
  SmtpPeer peer;
  MailMessage message = SimpleMessage();
  message.subject = "Aviso\r\nBcc: intruso@example.com";
  message.from.name = "Nome\nX-Injetado: 1";
  message.to = {{"cliente@example.com", "Cliente\r\n\r\ncorpo falso"}};
  SendMail(SettingsFor(peer), message);
  ASSERT_EQ(peer.MessageCount(), 1);
  const auto parsed = Parse(peer.MessageFile(1));
  EXPECT_EQ(Text(parsed, "subject"), "AvisoBcc: intruso@example.com");
  const auto headers = Strings(parsed.at("headers"));
  for (const char* injected : {"bcc", "x-injetado"}) {
    EXPECT_EQ(std::count(headers.begin(), headers.end(), injected), 0) << injected;
  }
  EXPECT_EQ(WithLf(Text(parsed, "body")), "Olá\n");
  EXPECT_EQ(Strings(EnvelopeOf(peer, 1).at("rcpt_tos")).size(), 1u);

  // An address with a line break makes no header of its own either (curl would send it as one
  // malformed address, which a server refuses).
  message.to = {{"cliente@example.com\r\nX-Outro: 2", ""}};
  message.cc = {{"copia@example.com\nX-Outro: 3", "Cópia"}};
  const std::string composed = HeadersOf(ComposeMessage(message));
  EXPECT_EQ(composed.find("\nX-Outro"), std::string::npos) << composed;
  EXPECT_NE(composed.find("cliente@example.comX-Outro: 2"), std::string::npos) << composed;
}

TEST(SmtpMessage, AttachmentsArriveWithTheirNamesAndBytes) {
  qor::os::test::TempFolder files;
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 7 % 256);
  const auto pdf = files.Write("guia DARF.pdf", binary);
  const auto accented = files.Write("Declaração nº 1.txt", "Código\r\n");
  const auto empty = files.Write("vazio.bin", "");
  SmtpPeer peer;
  MailMessage message = SimpleMessage();
  message.charset = "windows-1252";
  message.body = "Segue a guia.\r\nUsuário responsável: Ana\r\n";
  message.attachments = {pdf, accented, empty};
  SendMail(SettingsFor(peer), message);

  ASSERT_EQ(peer.MessageCount(), 1);
  const std::string raw = peer.Message(1);
  ExpectWellFormedLines(raw);
  const auto parsed = Parse(peer.MessageFile(1));
  EXPECT_EQ(Text(parsed, "type"), "multipart/mixed");
  EXPECT_EQ(Text(parsed, "charset"), "windows-1252");
  EXPECT_EQ(WithLf(Text(parsed, "body")), WithLf(message.body));
  const auto& attachments = parsed.at("attachments").as_array();
  ASSERT_EQ(attachments.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"guia DARF.pdf", binary}, {"Declaração nº 1.txt", "Código\r\n"}, {"vazio.bin", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto item = json::value_to<std::vector<std::string>>(attachments[i]);
    EXPECT_EQ(item[0], expected[i].first);
    EXPECT_EQ(qor::os::Base64Decode(item[1]), expected[i].second) << item[0];
  }
  EXPECT_TRUE(parsed.at("defects").as_array().empty()) << json::serialize(parsed.at("defects"));
  EXPECT_NE(raw.find("Content-Type: application/pdf; name=\"guia DARF.pdf\"\r\n"), std::string::npos);
}

TEST(SmtpMessage, PriorityHeaders) {
  const std::pair<MailPriority, std::string> cases[] = {
      {MailPriority::Highest, "X-Priority: 1 (Highest)\r\nImportance: High\r\n"},
      {MailPriority::High, "X-Priority: 2 (High)\r\nImportance: High\r\n"},
      {MailPriority::Normal, "X-Priority: 3 (Normal)\r\nImportance: Normal\r\n"},
      {MailPriority::Low, "X-Priority: 4 (Low)\r\nImportance: Low\r\n"},
      {MailPriority::Lowest, "X-Priority: 5 (Lowest)\r\nImportance: Low\r\n"},
  };
  for (const auto& [priority, fields] : cases) {
    MailMessage message = SimpleMessage();
    message.priority = priority;
    EXPECT_NE(HeadersOf(ComposeMessage(message)).find("\r\n" + fields), std::string::npos) << fields;
  }
}

TEST(SmtpMessage, DateMessageIdAndBoundaryAreFreshAndWellFormed) {
  qor::os::test::TempFolder files;
  MailMessage message = SimpleMessage();
  message.attachments = {files.Write("a.txt", "a")};
  const std::string first = ComposeMessage(message);
  const std::string second = ComposeMessage(message);
  const std::regex date(R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                        R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)");
  EXPECT_TRUE(std::regex_search("\r\n" + first, date)) << first;
  const std::regex id(R"(\r\nMessage-ID: <[0-9a-f]{32}\.\d+@example\.com>\r\n)");
  EXPECT_TRUE(std::regex_search(first, id)) << first;
  const std::regex boundary(R"re(boundary="(=_qor_[0-9a-f]{32})")re");
  std::smatch a;
  std::smatch b;
  ASSERT_TRUE(std::regex_search(first, a, boundary));
  ASSERT_TRUE(std::regex_search(second, b, boundary));
  EXPECT_NE(a[1].str(), b[1].str());
  EXPECT_NE(first.substr(first.find("Message-ID")), second.substr(second.find("Message-ID")));
}

TEST(SmtpMessage, UnknownCharsetIsAnError) {
  MailMessage message = SimpleMessage();
  message.charset = "no-such-charset";
  EXPECT_THROW(ComposeMessage(message), std::runtime_error);
  message.charset = "utf-8\"; x=\"y";
  EXPECT_THROW(ComposeMessage(message), std::runtime_error);
}

}  // namespace
}  // namespace qor::net
