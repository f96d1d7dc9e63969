// The certificate folder standing in for the machine's certificate store: PKCS#12 files made by the
// openssl command, found by their common name (letter case ignored), listed in file-name order, the
// legacy export opened, and the passwords' file refused when others may read it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "CertificadosFixture.h"

namespace qor::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture's client-certificate password; every passwords line below is built from it, and
// appending one character to it gives the wrong password of the listing test.
const std::string kSenha = kClientCertificatePassword;

class Certificados : public ::testing::Test {
 protected:
  // Runs before every test, so each one starts from a settings file with empty text; the fallback
  // test later rewrites it with the second argument set.
  void SetUp() override { pasta_.EscreveIni(""); }

  PastaDeCertificados pasta_;
  // Must stay declared before pki_: members are built in declaration order, and pki_'s initializer
  // reads pkiPasta_.Path(), so swapping them would hand TestPki the path of a folder not yet
  // constructed.
  os::test::TempFolder pkiPasta_;
  TestPki pki_{pkiPasta_.Path()};
};

TEST_F(Certificados, TheListHoldsTheCommonNamesInFileNameOrderLeavingOutWhatDoesNotOpen) {
  // Files are copied out of name order to show that the listing sorts by file name; a, b, c and g
  // survive, d has a wrong password, e is not PKCS#12 and has no passwords line, and f's .pem
  // extension keeps it out while c's upper-case .PFX is read.
  pasta_.Copia(pki_.OtherClientP12(), "b-intruso.p12");
  pasta_.Copia(pki_.ClientP12(), "a-escritorio.pfx");
  pasta_.Copia(pki_.IcpClientP12(), "c-empresa.PFX");
  pasta_.Copia(pki_.ClientP12(), "d-senha-errada.p12");
  pasta_.Copia(pki_.CaFile(), "e-nao-e-pkcs12.p12");
  pasta_.Copia(pki_.ClientP12(), "f-outra-extensao.pem");
  pasta_.AutoAssinado("/CN=Empresa X/O=Escritorio Modelo/C=BR", "g-com-organizacao.p12");
  // The passwords text mixes a '#' comment, a CRLF ending, a blank line and spaces around a file
  // name; all of them must be tolerated for b and c to be listed.
  pasta_.Senhas("# senhas dos certificados\n"
                "a-escritorio.pfx=" + kSenha + "\n"
                "b-intruso.p12=" + kSenha + "\r\n"
                "\n"
                "  c-empresa.PFX =" + kSenha + "\n"
                "d-senha-errada.p12=" + kSenha + "x\n"
                "g-com-organizacao.p12=" + kSenha + "\n");

  // Only the common name is listed: g's subject also carries O and C, yet it appears as "Empresa
  // X".
  EXPECT_THAT(helpers::ListaCertificados(),
              ElementsAre("escritorio-contabil-teste", "intruso", kIcpClientCertificateCn, "Empresa X"));
}

TEST_F(Certificados, ASelectorFindsTheFileWhoseCommonNameMatchesIgnoringLetterCase) {
  pasta_.Copia(pki_.ClientP12(), "1-escritorio.p12");
  pasta_.Copia(pki_.IcpClientP12(), "2-empresa.pfx");
  // Same common name as 2-empresa.pfx; the expectations below pick 2-empresa.pfx, the first in
  // file-name order.
  pasta_.Copia(pki_.IcpClientP12(), "3-empresa-copia.pfx");
  pasta_.AutoAssinado("/CN=Padaria São João Ltda:11222333000181", "4-padaria.p12");
  pasta_.Senhas("1-escritorio.p12=" + kSenha + "\n2-empresa.pfx=" + kSenha + "\n3-empresa-copia.pfx=" + kSenha +
                "\n4-padaria.p12=" + kSenha + "\n");
  struct Caso {
    std::string seletor;
    std::string arquivo;  // "" : not found
  };
  // Matching drops the store prefix and ignores letter case, accented letters included (SÃO
  // against são), but is otherwise exact: a shorter subject or a trailing space finds nothing.
  const std::vector<Caso> casos = {
      {"LOCAL_MACHINE\\MY\\EMPRESA TESTE LTDA:12345678000199", "2-empresa.pfx"},
      {"local_machine\\my\\empresa teste ltda:12345678000199", "2-empresa.pfx"},
      {"Escritorio-Contabil-Teste", "1-escritorio.p12"},
      {"LOCAL_MACHINE\\MY\\PADARIA SÃO JOÃO LTDA:11222333000181", "4-padaria.p12"},
      {"LOCAL_MACHINE\\MY\\padaria são joão ltda:11222333000181", "4-padaria.p12"},
      {"LOCAL_MACHINE\\MY\\EMPRESA TESTE", ""},
      {"LOCAL_MACHINE\\MY\\EMPRESA TESTE LTDA:12345678000199 ", ""},
      {"LOCAL_MACHINE\\MY\\", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.seletor);
    if (c.arquivo.empty()) {
      // The expected message names the text after the last backslash: for "LOCAL_MACHINE\\MY\\"
      // that is empty, and for the trailing-space case the space stays in the message.
      const std::string assunto = c.seletor.substr(c.seletor.rfind('\\') + 1);
      EXPECT_EQ(MensagemDe([&] { helpers::LocalizaCertificado(c.seletor); }),
                "Certificado não encontrado: " + assunto);
    } else {
      const auto achado = helpers::LocalizaCertificado(c.seletor);
      EXPECT_EQ(achado.arquivo, pasta_.Pasta() / c.arquivo);
      EXPECT_EQ(achado.senha, kSenha);
    }
  }
}

TEST_F(Certificados, ALegacyExportOpens) {
  // Without the legacy algorithms the file does not open: the openssl command refuses it so.
  const auto semLegado = PastaDeCertificados::Openssl(
      {"pkcs12", "-in", pki_.IcpClientLegacyP12().string(), "-info", "-noout", "-passin", "pass:" + kSenha}, false);
  // Stops the test when the fixture file opens without the legacy algorithms, since the listing
  // below would then prove nothing about them.
  ASSERT_NE(semLegado.exitCode, 0) << "the test file is not a legacy export: " << semLegado.output;

  pasta_.Copia(pki_.IcpClientLegacyP12(), "empresa-antiga.pfx");
  pasta_.Senhas("empresa-antiga.pfx=" + kSenha + "\n");

  EXPECT_THAT(helpers::ListaCertificados(), ElementsAre(kIcpClientCertificateCn));
  EXPECT_EQ(helpers::LocalizaCertificado(std::string("LOCAL_MACHINE\\MY\\") + kIcpClientCertificateCn).arquivo,
            pasta_.Pasta() / "empresa-antiga.pfx");
}

TEST_F(Certificados, APasswordsFileThatGivesAnyAccessToGroupOrOthersIsRefused) {
  pasta_.Copia(pki_.ClientP12(), "escritorio.p12");
  struct Caso {
    mode_t modo;
    bool aceito;
  };
  // Owner bits may be anything (0400 and 0700 pass); any group or other bit, read, write or
  // execute, makes both listing and locating fail.
  for (const Caso c : {Caso{0600, true}, Caso{0400, true}, Caso{0700, true}, Caso{0640, false}, Caso{0604, false},
                       Caso{0610, false}, Caso{0602, false}, Caso{0666, false}}) {
    SCOPED_TRACE(c.modo);
    pasta_.Senhas("escritorio.p12=" + kSenha + "\n", c.modo);
    if (c.aceito) {
      EXPECT_THAT(helpers::ListaCertificados(), ElementsAre(kClientCertificateCn));
      continue;
    }
    char modo[8];
    // "%04o" prints the mode as four octal digits, so 0640 becomes "0640" as the message shows it;
    // eight bytes hold that and the terminator.
    std::snprintf(modo, sizeof modo, "%04o", static_cast<unsigned>(c.modo));
    const std::string arquivo = (pasta_.Pasta() / helpers::kArquivoSenhas).string();
    for (const std::string& mensagem : {MensagemDe([] { helpers::ListaCertificados(); }),
                                        MensagemDe([] { helpers::LocalizaCertificado(kClientCertificateCn); })}) {
      EXPECT_EQ(mensagem, "As permissões " + std::string(modo) + " do arquivo de senhas dos certificados \"" + arquivo +
                              "\" são abertas demais: ele deve ser acessível somente pelo usuário do serviço "
                              "(chmod 600).");
    }
  }
}

TEST_F(Certificados, AMissingCertificateIsNamedWithTheFilesThatDidNotOpen) {
  pasta_.Copia(pki_.ClientP12(), "escritorio.p12");
  pasta_.Copia(pki_.IcpClientP12(), "empresa.p12");
  pasta_.Copia(pki_.OtherClientP12(), "intruso.p12");
  // Only escritorio.p12 has a password, so the other two fail to open and are named in file-name
  // order in the not-found message, while the listing still succeeds.
  pasta_.Senhas("escritorio.p12=" + kSenha + "\n");

  EXPECT_EQ(MensagemDe([] { helpers::LocalizaCertificado("LOCAL_MACHINE\\MY\\EMPRESA INEXISTENTE:99999999000191"); }),
            "Certificado não encontrado: EMPRESA INEXISTENTE:99999999000191. Arquivos que não abriram com a senha de "
            "senhas.conf: empresa.p12, intruso.p12");
  EXPECT_THAT(helpers::ListaCertificados(), ElementsAre(kClientCertificateCn));
}

TEST_F(Certificados, APasswordsLineWithoutEqualsSignIsRefusedWithoutShowingTheLine) {
  pasta_.Copia(pki_.ClientP12(), "escritorio.p12");
  // The second passwords line is a ';' comment and is skipped; the third has no '=', and the
  // message gives its number, counting the comment line, without its text.
  pasta_.Senhas("escritorio.p12=" + kSenha + "\n; comentário\nSenhaSolta-4471\n");

  const std::string mensagem = MensagemDe([] { helpers::ListaCertificados(); });

  EXPECT_EQ(mensagem, "A linha 3 do arquivo de senhas dos certificados \"" +
                          (pasta_.Pasta() / helpers::kArquivoSenhas).string() + "\" não tem a forma arquivo=senha.");
  EXPECT_THAT(mensagem, Not(HasSubstr("SenhaSolta")));
}

TEST_F(Certificados, WithoutTheSettingTheFolderIsCertificadosInTheProgramFolder) {
  // With the settings written this way the folder falls back to "certificados" under Programa(),
  // and pasta_'s folder is ignored.
  pasta_.EscreveIni("", true);
  const auto padrao = pasta_.Programa() / "certificados";
  std::filesystem::create_directories(padrao);
  std::filesystem::copy_file(pki_.ClientP12(), padrao / "escritorio.p12");
  pasta_.Copia(pki_.IcpClientP12(), "empresa.p12");  // the folder of no setting: not read
  std::ofstream(padrao / helpers::kArquivoSenhas) << "escritorio.p12=" << kSenha << "\n";
  // The passwords file must be owner-only here, because the permission check refuses any group or
  // other access that a default umask may leave.
  ASSERT_EQ(::chmod((padrao / helpers::kArquivoSenhas).c_str(), 0600), 0);

  // The fallback folder is returned with a trailing separator.
  EXPECT_EQ(helpers::PastaCertificados(), pasta_.Programa() / "certificados/");
  EXPECT_THAT(helpers::ListaCertificados(), ElementsAre(kClientCertificateCn));
}

TEST_F(Certificados, AMissingFolderHasNoCertificates) {
  // Nothing is copied in this test; listing gives an empty list rather than throwing, and locating
  // fails with the plain not-found message, with no list of unopened files.
  EXPECT_THAT(helpers::ListaCertificados(), ElementsAre());
  EXPECT_EQ(MensagemDe([] { helpers::LocalizaCertificado(kClientCertificateCn); }),
            std::string("Certificado não encontrado: ") + kClientCertificateCn);
}

}  // namespace
}  // namespace qor::test
