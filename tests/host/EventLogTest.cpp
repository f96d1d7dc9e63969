/*
 * Exercises MeuLogMessage, which appends each message as a row of logerr.xml in the folder set by
 * DefinePastaPrograma. The file is a data packet whose column 0 holds the time and column 1 the
 * message, read back with packet::LoadFromFile. The tests pin how the file is bounded and cut, how
 * many threads share it, how it recovers from a corrupt or unwritable file, and that arbitrary
 * bytes still leave well-formed XML.
 */
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "platform/packet/DataPacket.h"

namespace qor::host {
namespace {

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override { DefinePastaPrograma(dir_.Path()); }
  std::filesystem::path Arquivo() const { return dir_.Path() / "logerr.xml"; }
  packet::Table Le() const { return packet::LoadFromFile(Arquivo()); }
  test::TempDir dir_;
};

// Rows 1 to 99 stay; the 100th write brings the count to 100 and then removes the file, so the
// 101st starts a new file with a single row.
TEST_F(EventLog, KeepsNinetyNineEntriesThenStartsAgain) {
  for (int i = 1; i <= 99; ++i) MeuLogMessage("entrada " + std::to_string(i));
  packet::Table t = Le();
  ASSERT_EQ(t.RowCount(), 99u);
  EXPECT_EQ(std::get<std::string>(t.Get(0, 1)), "entrada 1");
  EXPECT_EQ(std::get<std::string>(t.Get(98, 1)), "entrada 99");
  MeuLogMessage("entrada 100");  // written, and then the whole file goes
  EXPECT_FALSE(std::filesystem::exists(Arquivo()));
  MeuLogMessage("entrada 101");
  t = Le();
  ASSERT_EQ(t.RowCount(), 1u);
  EXPECT_EQ(std::get<std::string>(t.Get(0, 1)), "entrada 101");
}

// Position 1020 lies inside the first 1,024 characters, so the stored text is 1,025 bytes: the cut
// counts characters, not bytes, and keeps the two-byte letter whole.
TEST_F(EventLog, WritesTheFieldsOfTheFormatAndCutsLongMessages) {
  std::string longa;
  // 2,000 letters cycling a to z, far past the 1,024-character width.
  for (int i = 0; i < 2000; ++i) longa += static_cast<char>('a' + i % 26);
  longa.replace(1020, 1, "ç");  // a two-byte character inside the kept part
  MeuLogMessage(longa);
  std::ifstream in(Arquivo());
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u);
  EXPECT_NE(xml.find("<FIELD attrname=\"bdDATAHORA\" fieldtype=\"dateTime\"/>"
                     "<FIELD attrname=\"bdMENSAGEM\" fieldtype=\"string\" WIDTH=\"1024\"/>"),
            std::string::npos);
  const packet::Table t = Le();
  const std::string stored = std::get<std::string>(t.Get(0, 1));
  EXPECT_EQ(stored, longa.substr(0, 1025));  // 1,024 characters, one of them two bytes long
  // Column 0 is a DateTime; the year bound shows a current time was stored.
  const auto& when = std::get<packet::DateTime>(t.Get(0, 0));
  EXPECT_GE(when.year, 2024);
}

// 90 messages from 6 threads: Locate proves each arrived, and the row count of exactly 90 proves
// none was lost or doubled by overlapping writes.
TEST_F(EventLog, ConcurrentWritersAllLand) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) MeuLogMessage("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const packet::Table t = Le();
  ASSERT_EQ(t.RowCount(), static_cast<std::size_t>(kThreads * kEach));
  for (int th = 0; th < kThreads; ++th)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(t.Locate(1, "t" + std::to_string(th) + "-" + std::to_string(i))) << th << "/" << i;
}

// Unreadable content is renamed to logerr.xml.bad instead of overwritten; the next write starts a
// new file, which the second message extends to two rows.
TEST_F(EventLog, ACorruptFileIsSetAsideAndANewOneStarted) {
  std::ofstream(Arquivo()) << "this is not a data packet";
  MeuLogMessage("depois do arquivo ruim");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "logerr.xml.bad"));
  const packet::Table t = Le();
  ASSERT_EQ(t.RowCount(), 1u);
  EXPECT_EQ(std::get<std::string>(t.Get(0, 1)), "depois do arquivo ruim");
  MeuLogMessage("e mais uma");
  EXPECT_EQ(Le().RowCount(), 2u);
}

TEST_F(EventLog, StaysWellFormedWhateverBytesAMessageCarries) {
  // Bytes a peer could send: ill-formed UTF-8, escape sequences, NUL, and CR CR paragraph breaks.
  std::string recebido = "login \xC3\x28 \xFF \xC0\xAF \xED\xA0\x80 \x1B[2J\x01";
  recebido += '\0';
  recebido += "x\x7F\r\rlinha\ttab\nfim \xE2\x82";  // cut short at the end
  // An ordinary row first, so the odd message is appended as row 1 to an existing file.
  MeuLogMessage("primeira");
  MeuLogMessage(recebido);
  const std::string r = "\xEF\xBF\xBD";
  // The expected text keeps tab, newline, CR and DEL, drops the escape, NUL and \x01 bytes, and
  // puts r in place of ill-formed bytes, including one for the truncated sequence at the end.
  const std::string esperado = "login " + r + "( " + r + " " + r + r + " " + r + r + r + " [2Jx\x7F\r\rlinha\ttab\nfim " + r;
  const packet::Table t = Le();
  ASSERT_EQ(t.RowCount(), 2u);
  EXPECT_EQ(std::get<std::string>(t.Get(1, 1)), esperado);
  // A strict XML parser reads the file too (the packet reader forgives more than the console may).
  const std::string comando = "/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' '" +
                              Arquivo().string() + "' 2>&1";
  std::string saida;
  FILE* p = popen(comando.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) saida += buf;
  EXPECT_EQ(pclose(p), 0) << saida;
}

// A non-empty directory at the log path makes the write fail, and the error is thrown to the
// caller rather than swallowed.
TEST_F(EventLog, AFailedWriteReachesTheCaller) {
  std::filesystem::create_directory(Arquivo());  // a folder where the file should be
  std::filesystem::create_directory(Arquivo() / "keep");
  EXPECT_THROW(MeuLogMessage("não cabe"), std::exception);
  // Once the directory is gone, the next call creates the file afresh with one row.
  std::filesystem::remove_all(Arquivo());
  MeuLogMessage("de novo");  // and the log works again once the cause is gone
  EXPECT_EQ(Le().RowCount(), 1u);
}

}  // namespace
}  // namespace qor::host
