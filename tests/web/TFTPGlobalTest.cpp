// The vendor FTP helper against a real FTP server on loopback: kinds without data, the settings of
// ServidorQOR.ini, the reopen of a stale session, retries that restore the session, the bounded
// retry time on a clock the test moves itself, and downloads.
#include "web/TFTPGlobal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/FtpPeer.h"
#include "host/Configuracao.h"
#include "platform/os/TempFolder.h"

namespace qor::web {
namespace {

using qor::test::FtpPeer;
using qor::test::FtpPeerOptions;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A clock that only the fake sleep moves.
struct RelogioFalso {
  // The fake clock starts at a fixed point away from steady_clock's zero. After that, only the
  // test's own additions and the installed wait move it, so every elapsed time a test reads is
  // exact.
  std::chrono::steady_clock::time_point agora = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  std::chrono::steady_clock::time_point inicio = agora;

  // Replaces the helper's clock with a read of agora, and its pause with an addition to agora.
  // Retry pauses then cost no real time but still show in Decorrido. Inicia calls this, so it is
  // in place before any call that may retry.
  void Instala(TFTPGlobal& ftp) {
    ftp.DefineRelogio([this] { return agora; });
    ftp.DefineEspera([this](std::chrono::milliseconds tempo) { agora += tempo; });
  }
  // Time since inicio: the pauses the helper waited plus whatever the test added to agora itself.
  std::chrono::steady_clock::duration Decorrido() const { return agora - inicio; }
  // Tests call this after connecting, so the span they check holds only the listing or download
  // and its retries.
  void Zera() { inicio = agora; }
};

// rfind(prefix, 0) == 0 is a starts-with test, so "PORT" counts every PORT command whatever its
// arguments, and EPRT is counted apart.
int Count(const std::vector<std::string>& texts, const std::string& prefix) {
  return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const auto& t) { return t.rfind(prefix, 0) == 0; }));
}

// Position of the first command starting with `prefix`, or -1.
int Find(const std::vector<std::string>& texts, const std::string& prefix) {
  // Commands are kept in the order the peer received them, so the returned index orders login, CWD
  // and listing within one connection.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

class FTPGlobal : public ::testing::Test {
 protected:
  // Points the program folder at home_, so the helper reads the ServidorQOR.ini each test writes
  // there.
  void SetUp() override { host::DefinePastaPrograma(home_.Path()); }

  // A peer with the folders the tests list, and the settings of both kinds pointing at it.
  void Inicia(const FtpPeerOptions& options = {}) {
    // The peer is made before the settings file because its port is only known once it listens.
    peer_ = std::make_unique<FtpPeer>(options);
    peer_->Write("raiz.txt", "na raiz\n");
    peer_->Write("importar/folha.xml", "<folha/>\n");
    peer_->Write("importar/ponto.xml", "<ponto/>\n");
    const std::string porta = std::to_string(peer_->Port());
    // Both kinds point at the same peer, but only the KALEO keys get the user and password. The
    // QORREPORT login therefore depends on the helper's defaults matching the peer's.
    home_.Write("ServidorQOR.ini", "[FTP]\nKALEO_HOST=127.0.0.1\nKALEO_PORT=" + porta + "\nKALEO_USER=" +
                                       options.user + "\nKALEO_PASSWORD=" + options.password +
                                       "\nQORREPORT_HOST=127.0.0.1\nQORREPORT_PORT=" + porta + "\n");
    // Done in Inicia, after the peer is up, so the clock swap precedes the first Connect of every
    // test that calls Inicia.
    relogio_.Instala(ftp_);
  }

  os::test::TempFolder home_;
  os::test::TempFolder local_;
  std::unique_ptr<FtpPeer> peer_;
  // relogio_ is declared before ftp_, so it outlives ftp_. The lambdas Instala gave ftp_ capture
  // relogio_'s address.
  RelogioFalso relogio_;
  TFTPGlobal ftp_;
};

// For these kinds GetPreencheDadosConexao returns false and Connect throws a fixed message before
// opening a socket. The peer sees no command, and the personalisation code keeps -1.
TEST_F(FTPGlobal, KindsWithoutDataRaiseAndOpenNoConnection) {
  Inicia();
  for (const TServerFTP tipo : {TServerFTP::sfFluvia, TServerFTP::sfFluviaExpEmp}) {
    EXPECT_FALSE(ftp_.GetPreencheDadosConexao(tipo));
    try {
      ftp_.Connect(tipo);
      FAIL() << "an unsupported kind connected";
    } catch (const std::runtime_error& erro) {
      EXPECT_STREQ(erro.what(), "TFTPQOR.Connect - Implementar o prServer usado.");
    }
    EXPECT_FALSE(ftp_.Connected());
  }
  EXPECT_TRUE(peer_->Commands().empty());
  EXPECT_EQ(ftp_.getCodPersonalizacao(), -1);
}

TEST_F(FTPGlobal, ConnectionDataComeFromTheSettingsWithTheirDefaults) {
  FtpPeerOptions padrao;
  padrao.user = "tirel";
  padrao.password = "bravo31572864";
  // The INI sets only KALEO_USER and KALEO_PASSWORD, so logging in to the QORReport kind proves
  // its default user and password are the ones this peer expects.
  Inicia(padrao);  // QORREPORT_USER and QORREPORT_PASSWORD are not set: their defaults log in
  ASSERT_TRUE(ftp_.GetPreencheDadosConexao(TServerFTP::sfQORReport));
  EXPECT_EQ(ftp_.Host(), "127.0.0.1");
  EXPECT_EQ(ftp_.Port(), peer_->Port());
  EXPECT_EQ(ftp_.User(), "tirel");
  ftp_.Connect(TServerFTP::sfQORReport);
  EXPECT_TRUE(ftp_.Connected());
  // Second command of the first connection: the login with the default user.
  EXPECT_EQ(peer_->CommandsOf(1)[1], "USER tirel");

  ASSERT_TRUE(ftp_.GetPreencheDadosConexao(TServerFTP::sfKaleo));
  EXPECT_EQ(ftp_.User(), "tirel");  // KALEO_USER as the test wrote it
  // The file is read again on each GetPreencheDadosConexao. With only the host set, the Kaleo user
  // falls back to "dat" and the port to 21.
  home_.Write("ServidorQOR.ini", "[FTP]\nKALEO_HOST=kaleo.example\n");
  ASSERT_TRUE(ftp_.GetPreencheDadosConexao(TServerFTP::sfKaleo));
  EXPECT_EQ(ftp_.Host(), "kaleo.example");
  EXPECT_EQ(ftp_.User(), "dat");
  EXPECT_EQ(ftp_.Port(), 21);
}

// No Inicia and no peer: the host is empty, so Connect must fail on the settings alone. The
// message names the key and its section but leaves out the password text the file holds.
TEST_F(FTPGlobal, AnEmptyHostNamesTheSettingAndNeverThePassword) {
  home_.Write("ServidorQOR.ini", "[FTP]\nKALEO_PASSWORD=Segredo-Kaleo-99\n");
  try {
    ftp_.Connect(TServerFTP::sfKaleo);
    FAIL() << "connected without a host";
  } catch (const std::runtime_error& erro) {
    EXPECT_THAT(erro.what(), HasSubstr("KALEO_HOST"));
    EXPECT_THAT(erro.what(), HasSubstr("[FTP]"));
    EXPECT_THAT(erro.what(), Not(HasSubstr("Segredo-Kaleo-99")));
  }
  EXPECT_FALSE(ftp_.Connected());
}

TEST_F(FTPGlobal, AListingASessionLaterThanAMinuteReconnectsFirstAndListsInTheSameFolder) {
  Inicia();
  ftp_.Connect(TServerFTP::sfKaleo);
  ftp_.ChangeDir("importar");
  std::vector<std::string> nomes;
  relogio_.agora += seconds(10);
  // With false the helper lists bare names (NLST, as the next test shows); with true it lists full
  // lines that end in the name.
  ftp_.ListIt(nomes, "", false);
  EXPECT_EQ(nomes, (std::vector<std::string>{"folha.xml", "ponto.xml"}));
  EXPECT_EQ(peer_->Connections(), 1);

  // At 70 s the session is past a minute old. The listing first opens a new connection, logs in
  // and returns to importar, then lists. Decorrido equals only the test's own 70 s, so no retry
  // pause happened.
  relogio_.agora += seconds(60);  // 70 s after connecting
  nomes.clear();
  ftp_.ListIt(nomes, "", true);
  EXPECT_EQ(peer_->Connections(), 2);
  const auto segunda = peer_->CommandsOf(2);
  const int login = Find(segunda, "USER");
  const int pasta = Find(segunda, "CWD importar");
  const int lista = Find(segunda, "LIST");
  EXPECT_GE(login, 0);
  EXPECT_GT(pasta, login);
  EXPECT_GT(lista, pasta);
  ASSERT_EQ(nomes.size(), 2U);
  EXPECT_TRUE(nomes[0].ends_with(" folha.xml"));
  EXPECT_EQ(ftp_.CurrentDir(), "importar");
  EXPECT_EQ(relogio_.Decorrido(), seconds(70));  // no retry waited
}

TEST_F(FTPGlobal, FailuresAreRetriedOnSessionsBackInTheFolderModeAndType) {
  FtpPeerOptions falhas;
  // The peer fails the first two listings. Each failure costs a one-second pause and a fresh
  // connection, giving 1 + 2 = 3 connections and 2 s elapsed.
  falhas.failList = 2;
  Inicia(falhas);
  ftp_.SetPassive(false);
  ftp_.SetTransferType(net::FtpTransferType::Ascii);
  ftp_.Connect(TServerFTP::sfKaleo);
  ftp_.ChangeDir("importar");
  relogio_.Zera();
  std::vector<std::string> nomes;
  ftp_.ListIt(nomes, "", false);
  EXPECT_EQ(nomes, (std::vector<std::string>{"folha.xml", "ponto.xml"}));
  EXPECT_EQ(peer_->Connections(), 3);
  EXPECT_EQ(relogio_.Decorrido(), seconds(2));  // a second before each retry
  for (int conexao = 2; conexao <= 3; ++conexao) {
    const auto comandos = peer_->CommandsOf(conexao);
    // Each reopened session logs in, changes back to importar and restores active mode with
    // exactly one PORT or EPRT before NLST. The helper's passive flag, transfer type and folder
    // are as the test set them.
    EXPECT_LT(Find(comandos, "USER"), Find(comandos, "CWD importar")) << conexao;
    EXPECT_LT(Find(comandos, "CWD importar"), Find(comandos, "NLST")) << conexao;
    EXPECT_EQ(Count(comandos, "EPSV") + Count(comandos, "PASV"), 0) << conexao;  // still active
    EXPECT_EQ(Count(comandos, "EPRT") + Count(comandos, "PORT"), 1) << conexao;
  }
  EXPECT_FALSE(ftp_.Passive());
  EXPECT_EQ(ftp_.TransferType(), net::FtpTransferType::Ascii);
  EXPECT_EQ(ftp_.CurrentDir(), "importar");
}

TEST_F(FTPGlobal, AServerThatKeepsFailingRaisesOnceTheRetryTimeIsSpent) {
  FtpPeerOptions sempre;
  // Every listing fails. The helper keeps reopening and retrying until 120 s of fake time are
  // spent, and its last pause can cross that mark by under 5 s. With one-second pauses that means
  // at least 100 connections.
  sempre.failAlways = true;
  Inicia(sempre);
  ftp_.Connect(TServerFTP::sfKaleo);
  relogio_.Zera();
  std::vector<std::string> nomes;
  try {
    ftp_.ListIt(nomes, "", false);
    FAIL() << "the listing did not fail";
  } catch (const net::FtpError& erro) {
    // The caller gets the server's own last reply, not a generic error.
    EXPECT_EQ(erro.ServerReply(), "451 Falha simulada");
  }
  EXPECT_GE(relogio_.Decorrido(), seconds(120));
  EXPECT_LT(relogio_.Decorrido(), seconds(125));
  EXPECT_GE(peer_->Connections(), 100);
}

TEST_F(FTPGlobal, AServerThatIsGoneMakesTheReopenRaiseOnceTheRetryTimeIsSpent) {
  Inicia();
  ftp_.Connect(TServerFTP::sfKaleo);
  std::vector<std::string> nomes;
  ftp_.ListIt(nomes, "", false);
  EXPECT_EQ(nomes, (std::vector<std::string>{"importar", "raiz.txt"}));
  // With the peer stopped, each reopen fails to connect. The same 120 s bound applies, the error
  // leaves out the default password, and the helper ends disconnected.
  peer_->Stop();
  relogio_.Zera();
  try {
    ftp_.ListIt(nomes, "", false);
    FAIL() << "a listing succeeded with the server gone";
  } catch (const net::FtpError& erro) {
    EXPECT_THAT(erro.what(), Not(HasSubstr(FtpPeerOptions{}.password)));
  }
  EXPECT_GE(relogio_.Decorrido(), seconds(120));
  EXPECT_LT(relogio_.Decorrido(), seconds(125));
  EXPECT_FALSE(ftp_.Connected());
}

TEST_F(FTPGlobal, GetItDownloadsAFile) {
  Inicia();
  ftp_.Connect(TServerFTP::sfKaleo);
  ftp_.ChangeDir("importar");
  const auto destino = local_.Path() / "folha.xml";
  // Third argument false: an existing destination is refused at once with FtpError and no fake
  // time passes. Third argument true: the file is replaced.
  ftp_.GetIt("folha.xml", destino, false, false);
  EXPECT_EQ(test::ReadWholeFile(destino), "<folha/>\n");
  relogio_.Zera();
  EXPECT_THROW(ftp_.GetIt("folha.xml", destino, false, false), net::FtpError);
  EXPECT_EQ(relogio_.Decorrido(), seconds(0));  // an existing file is refused at once, not retried
  ftp_.GetIt("ponto.xml", destino, true, false);
  EXPECT_EQ(test::ReadWholeFile(destino), "<ponto/>\n");
}

}  // namespace
}  // namespace qor::web
