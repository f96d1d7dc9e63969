// TQORMetodos.GetListaCertificadosServidor through the in-process server: the common names of the
// certificate folder's PKCS#12 files (made by the openssl command), one a line ended by CR LF, and
// the refusal of a passwords' file that others may read reaching the client.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConsoleFixture.h"
#include "fixtures/HttpPeer.h"
#include "helpers/ListaCertificados.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

class CertificadosMetodos : public ConsoleServer {
 protected:
  std::string ExtraServer() override { return "CERTIFICATE_FOLDER=" + Pasta().string() + "\n"; }

  std::filesystem::path Pasta() const { return pki_.Path() / "certificados"; }

  void Senhas(mode_t modo) {
    const auto arquivo = Pasta() / helpers::kArquivoSenhas;
    std::ofstream(arquivo) << "b-empresa.pfx=" << kClientCertificatePassword << "\na-escritorio.p12="
                           << kClientCertificatePassword << "\n";
    ASSERT_EQ(::chmod(arquivo.c_str(), modo), 0);
  }

  json::array Lista() { return console_.Call("TQORMetodos", "GetListaCertificadosServidor"); }

  TempDir pki_;
};

TEST_F(CertificadosMetodos, TheListHasOneCommonNamePerLineEachEndedByCrLf) {
  EXPECT_EQ(Lista(), json::array{""});  // no folder yet: no certificates

  TestPki pki(pki_.Path());
  std::filesystem::create_directories(Pasta());
  std::filesystem::copy_file(pki.IcpClientLegacyP12(), Pasta() / "b-empresa.pfx");
  std::filesystem::copy_file(pki.ClientP12(), Pasta() / "a-escritorio.p12");
  Senhas(0600);

  EXPECT_EQ(Lista(), json::array{std::string(kClientCertificateCn) + "\r\n" + kIcpClientCertificateCn + "\r\n"});

  Senhas(0644);
  try {
    Lista();
    ADD_FAILURE() << "a passwords' file others may read was used";
  } catch (const client::ClientError& e) {
    EXPECT_THAT(e.what(), HasSubstr("As permissões 0644 do arquivo de senhas dos certificados \"" +
                                    (Pasta() / helpers::kArquivoSenhas).string() + "\" são abertas demais"));
  }
  EXPECT_EQ(console_.Call("TQORMetodos", "GetTotalTirelsConectadosEFecha").size(), 1u) << "the session stays usable";
}

}  // namespace
}  // namespace qor::test
