// The FTP client against a real FTP server on loopback: login, folders, listings, downloads (to a
// file, to memory, refused, resumed), uploads, deletes, modification times, passive and active
// data connections, transfer types and the server's refusals in the errors.
#include "platform/net/Ftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "fixtures/FtpPeer.h"
#include "platform/os/TempFolder.h"

namespace qor::net {
namespace {

using qor::test::FtpPeer;
using qor::test::FtpPeerOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// The explicit length of 25 keeps the embedded zero byte and everything after it; built from the
// literal alone, the string would stop at that zero. The mix of CRLF, lone LF and high bytes makes
// any line-end rewrite or truncation in a transfer show up as a mismatch.
const std::string kBinary("linha 1\r\nlinha 2\n\0\x01\xff fim", 25);

// The user and password come from the same options the peer was started with, so the defaults log
// in. Passing options with a changed password, as the wrong-password test does, makes the login
// fail.
void Configure(FtpClient& client, const FtpPeer& peer, const FtpPeerOptions& options = {}) {
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetUser(options.user);
  client.SetPassword(options.password);
  client.SetConnectTimeout(std::chrono::seconds(10));
  client.SetTransferTimeout(std::chrono::seconds(30));
}

// Compares whole recorded command lines. "PASS" therefore matches only a line that is exactly that
// word, which is why the peer's unrecorded password matters in the first test.
bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The commands of a connection that start with `prefix`.
int Count(const std::vector<std::string>& texts, const std::string& prefix) {
  // rfind(prefix, 0) == 0 is a starts-with test. For example, "USER" counts "USER anon" but not
  // "XUSER".
  return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const auto& t) { return t.rfind(prefix, 0) == 0; }));
}

// Every test gets a fresh peer holding the same three files, a client already logged in, and an
// empty local folder. Members are destroyed in reverse order, so the client goes before the peer
// it talks to.
class Ftp : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.Write("a.txt", "conteúdo A\n");
    peer_.Write("sub/b.txt", "arquivo B\n");
    peer_.Write("sub/c.bin", kBinary);
    Configure(client_, peer_);
    client_.Connect();
  }

  FtpPeer peer_;
  FtpClient client_;
  os::test::TempFolder local_;
};

// All the requests here, including a listing in another folder, must share one control connection.
// That is why only the commands of connection 1 are inspected.
TEST_F(Ftp, ConnectLogsInOnceAndTheSessionKeepsItsConnection) {
  EXPECT_TRUE(client_.Connected());
  EXPECT_EQ(client_.CurrentDir(), "");
  client_.List();
  client_.GetString("a.txt");
  client_.ChangeDir("sub");
  client_.List("", true);
  EXPECT_EQ(peer_.Connections(), 1);
  const auto commands = peer_.CommandsOf(1);
  EXPECT_EQ(Count(commands, "USER"), 1);
  EXPECT_TRUE(Contains(commands, "PASS"));  // the peer records no password
  client_.Disconnect();
  EXPECT_FALSE(client_.Connected());
  // After Disconnect the client throws rather than reconnecting on its own.
  EXPECT_THROW(client_.List(), FtpError);
}

// The error must carry the server's 530 reply in both ServerReply and what(), but never the
// password that was sent.
TEST_F(Ftp, AWrongPasswordFailsTheConnectWithTheServersReplyAndNeverTheSecret) {
  FtpClient other;
  FtpPeerOptions wrong;
  wrong.password = "Errada-31415";
  Configure(other, peer_, wrong);
  try {
    other.Connect();
    FAIL() << "a wrong password connected";
  } catch (const FtpError& error) {
    EXPECT_EQ(error.ServerReply().substr(0, 3), "530");
    EXPECT_THAT(error.what(), HasSubstr("530"));
    EXPECT_THAT(error.what(), Not(HasSubstr("Errada-31415")));
  }
  EXPECT_FALSE(other.Connected());
}

// The name listing must come in exactly this order. Detail lines follow the ls -l layout, where
// the first character marks a plain file with '-' and a directory with 'd'.
TEST_F(Ftp, ListsNamesAndDetailsOfTheCurrentFolder) {
  EXPECT_EQ(client_.List(), (std::vector<std::string>{"a.txt", "sub"}));
  const auto details = client_.List("", true);
  ASSERT_EQ(details.size(), 2U);
  EXPECT_EQ(details[0].front(), '-');
  EXPECT_TRUE(details[0].ends_with(" a.txt"));
  EXPECT_EQ(details[1].front(), 'd');
  EXPECT_TRUE(details[1].ends_with(" sub"));

  client_.ChangeDir("sub");
  EXPECT_EQ(client_.CurrentDir(), "sub");
  EXPECT_EQ(client_.List(), (std::vector<std::string>{"b.txt", "c.bin"}));
  // Passing a name lists only that entry.
  EXPECT_EQ(client_.List("b.txt"), (std::vector<std::string>{"b.txt"}));
  const auto one = client_.List("c.bin", true);
  ASSERT_EQ(one.size(), 1U);
  // The detail line must hold the file's size, 25 bytes, between spaces, as in " 25 ".
  EXPECT_THAT(one[0], HasSubstr(" " + std::to_string(kBinary.size()) + " "));
}

// CurrentDir keeps the path in the form it was given. "sub" followed by ".." gives back "", not
// "/", and "/sub" keeps its leading slash.
TEST_F(Ftp, ChangesFolderRelativelyAbsolutelyAndUpOnlyWhenTheServerAccepts) {
  client_.ChangeDir("sub");
  client_.ChangeDir("..");
  EXPECT_EQ(client_.CurrentDir(), "");
  EXPECT_EQ(client_.List(), (std::vector<std::string>{"a.txt", "sub"}));
  client_.ChangeDir("/sub");
  EXPECT_EQ(client_.CurrentDir(), "/sub");
  EXPECT_EQ(client_.List(), (std::vector<std::string>{"b.txt", "c.bin"}));
  try {
    client_.ChangeDir("nao-existe");
    FAIL() << "changed to a missing folder";
  } catch (const FtpError& error) {
    EXPECT_EQ(error.ServerReply().substr(0, 3), "550");
  }
  // A refused change leaves CurrentDir as it was.
  EXPECT_EQ(client_.CurrentDir(), "/sub");
}

// Get takes the remote name, the local path, then two flags. The tests below show that the first
// flag allows overwriting and the second resumes. Remote paths resolve against the current folder,
// including "..".
TEST_F(Ftp, DownloadsToMemoryAndToAFile) {
  EXPECT_EQ(client_.GetString("sub/c.bin"), kBinary);
  const auto file = local_.Path() / "b.txt";
  client_.ChangeDir("sub");
  client_.Get("b.txt", file, false, false);
  EXPECT_EQ(test::ReadWholeFile(file), "arquivo B\n");
  EXPECT_EQ(client_.GetString("../a.txt"), "conteúdo A\n");
}

// Without the overwrite flag, an existing local file makes Get throw, and the file keeps its
// content.
TEST_F(Ftp, RefusesToOverwriteUnlessAllowed) {
  const auto file = local_.Write("a.txt", "local");
  try {
    client_.Get("a.txt", file, false, false);
    FAIL() << "an existing file was overwritten";
  } catch (const FtpError& error) {
    EXPECT_THAT(error.what(), HasSubstr("already exists"));
  }
  EXPECT_EQ(test::ReadWholeFile(file), "local");
  client_.Get("a.txt", file, true, false);
  EXPECT_EQ(test::ReadWholeFile(file), "conteúdo A\n");
}

// Even with overwrite allowed, the local file is not touched when the server refuses the download.
TEST_F(Ftp, AMissingRemoteFileLeavesTheLocalFileAlone) {
  const auto file = local_.Write("x.txt", "guardado");
  try {
    client_.Get("nao-existe.txt", file, true, false);
    FAIL() << "a missing file was downloaded";
  } catch (const FtpError& error) {
    EXPECT_EQ(error.ServerReply().substr(0, 3), "550");
  }
  EXPECT_EQ(test::ReadWholeFile(file), "guardado");
}

// The local file holds the first 10 bytes, so the client must send REST 10 and append the other
// 15. This works without the overwrite flag.
TEST_F(Ftp, ResumesADownloadFromTheLocalFilesSize) {
  const auto file = local_.Write("c.bin", kBinary.substr(0, 10));
  client_.Get("sub/c.bin", file, false, true);
  EXPECT_EQ(test::ReadWholeFile(file), kBinary);
  EXPECT_TRUE(Contains(peer_.CommandsOf(1), "REST 10"));
}

// PutString takes the content first and then the remote name. Put takes the local file first and
// resolves the remote name against the current folder.
TEST_F(Ftp, UploadsFromMemoryAndFromAFile) {
  client_.PutString(kBinary, "sub/novo.bin");
  EXPECT_EQ(test::ReadWholeFile(peer_.Root() / "sub/novo.bin"), kBinary);
  const auto file = local_.Write("envio.txt", "enviado de um arquivo\n");
  client_.ChangeDir("sub");
  client_.Put(file, "envio.txt");
  EXPECT_EQ(test::ReadWholeFile(peer_.Root() / "sub/envio.txt"), "enviado de um arquivo\n");
}

// A relative name goes to the server as given ("DELE b.txt"). Deleting it again throws, and a
// leading slash addresses the root.
TEST_F(Ftp, DeletesInTheCurrentFolder) {
  client_.ChangeDir("sub");
  client_.Delete("b.txt");
  EXPECT_FALSE(std::filesystem::exists(peer_.Root() / "sub/b.txt"));
  EXPECT_TRUE(Contains(peer_.CommandsOf(1), "DELE b.txt"));
  EXPECT_THROW(client_.Delete("b.txt"), FtpError);
  client_.Delete("/a.txt");
  EXPECT_FALSE(std::filesystem::exists(peer_.Root() / "a.txt"));
}

// Sets both the access and modification times of the file to one fixed UTC calendar time and
// returns that time in seconds. tm_year counts from 1900 and tm_mon from zero, and timegm reads
// the fields as UTC, not local time.
std::time_t SetModificationTime(const std::filesystem::path& file) {
  std::tm when{};
  when.tm_year = 2021 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 4;
  when.tm_hour = 5;
  when.tm_min = 6;
  when.tm_sec = 7;
  const std::time_t time = timegm(&when);
  const timespec times[2] = {{time, 0}, {time, 0}};
  if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
  return time;
}

// The client must report the same seconds the file was given, and a missing file must throw.
TEST_F(Ftp, ReadsTheModificationTime) {
  const std::time_t expected = SetModificationTime(peer_.Root() / "sub/b.txt");
  EXPECT_EQ(client_.ModificationTime("sub/b.txt"), expected);
  EXPECT_THROW(client_.ModificationTime("sub/nao-existe.txt"), FtpError);
}

// With a peer that gives no modification time, the client returns 0 instead of throwing.
TEST(FtpWithoutMdtm, TheModificationTimeIsZeroWhenTheServerGivesNone) {
  FtpPeerOptions options;
  options.noMdtm = true;
  FtpPeer peer(options);
  const auto file = peer.Write("a.txt", "a");
  SetModificationTime(file);
  FtpClient client;
  Configure(client, peer, options);
  client.Connect();
  EXPECT_EQ(client.ModificationTime("a.txt"), 0);
}

// Passive mode is the default. Each data transfer opens its own data connection, so one download
// costs one EPSV or PASV. After switching to active, the download and the listing cost two EPRT or
// PORT, and the passive count stays at 1.
TEST_F(Ftp, UsesPassiveOrActiveDataConnectionsAsSet) {
  EXPECT_TRUE(client_.Passive());
  EXPECT_EQ(client_.GetString("a.txt"), "conteúdo A\n");
  auto commands = peer_.CommandsOf(1);
  EXPECT_EQ(Count(commands, "EPSV") + Count(commands, "PASV"), 1);
  EXPECT_EQ(Count(commands, "EPRT") + Count(commands, "PORT"), 0);

  client_.SetPassive(false);
  EXPECT_EQ(client_.GetString("sub/c.bin"), kBinary);
  EXPECT_EQ(client_.List(), (std::vector<std::string>{"a.txt", "sub"}));
  commands = peer_.CommandsOf(1);
  EXPECT_EQ(Count(commands, "EPSV") + Count(commands, "PASV"), 1);
  EXPECT_EQ(Count(commands, "EPRT") + Count(commands, "PORT"), 2);
}

// The reverse iterator built from retr starts at the command just before RETR. The search
// therefore finds the TYPE sent most recently before that download.
TEST_F(Ftp, SendsTheTransferTypeAsSet) {
  client_.SetTransferType(FtpTransferType::Ascii);
  client_.GetString("a.txt");
  auto commands = peer_.CommandsOf(1);
  auto retr = std::find(commands.begin(), commands.end(), "RETR a.txt");
  ASSERT_NE(retr, commands.end());
  EXPECT_EQ(*std::find_if(std::make_reverse_iterator(retr), commands.rend(),
                          [](const auto& t) { return t.rfind("TYPE", 0) == 0; }),
            "TYPE A");

  client_.SetTransferType(FtpTransferType::Binary);
  EXPECT_EQ(client_.GetString("sub/c.bin"), kBinary);
  commands = peer_.CommandsOf(1);
  // Although the path given was "sub/c.bin", the RETR line must carry the bare name. The binary
  // content must also arrive byte for byte.
  retr = std::find(commands.begin(), commands.end(), "RETR c.bin");
  ASSERT_NE(retr, commands.end());
  EXPECT_EQ(*std::find_if(std::make_reverse_iterator(retr), commands.rend(),
                          [](const auto& t) { return t.rfind("TYPE", 0) == 0; }),
            "TYPE I");
}

// failAlways makes the peer refuse requests with a fixed reply. That reply must reach ServerReply
// and what() unchanged, without the password.
TEST(FtpRefusals, AFailedListingCarriesTheServersReply) {
  FtpPeerOptions options;
  options.failAlways = true;
  FtpPeer peer(options);
  FtpClient client;
  Configure(client, peer, options);
  client.Connect();
  try {
    client.List();
    FAIL() << "the listing did not fail";
  } catch (const FtpError& error) {
    EXPECT_EQ(error.ServerReply(), "451 Falha simulada");
    EXPECT_THAT(error.what(), HasSubstr("451 Falha simulada"));
    EXPECT_THAT(error.what(), Not(HasSubstr(options.password)));
  }
  EXPECT_TRUE(client.Connected());  // the session stays; the next request may succeed
}

// The peer exists only to reserve a port and is stopped and destroyed before Connect. Connect must
// fail within about a second of the 5 s connect timeout and leave the client disconnected.
TEST(FtpRefusals, NoServerToConnectToFailsWithinTheConnectTime) {
  FtpClient client;
  client.SetHost("127.0.0.1");
  {
    FtpPeer peer;
    client.SetPort(peer.Port());
    peer.Stop();
  }
  client.SetConnectTimeout(std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.Connect(), FtpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace qor::net
