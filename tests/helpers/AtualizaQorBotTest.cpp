// The robot's updater against a real HTTPS server on loopback (https_peer.py with the test CA)
// standing in for the vendor's download server: off by default, the go-ahead answer, the package
// list compare, checksums checked before unzipping, packages and ZIP entries that could escape the
// robot's folder refused, the first request's two error texts, and the proxy.
#include <sys/stat.h>
#include <zip.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/HttpPeer.h"
#include "helpers/uStatusVisualTirel.h"
#include "host/Configuracao.h"
#include "platform/os/Base64.h"
#include "platform/os/TempFolder.h"

namespace qor::helpers {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using qor::test::HttpPeer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One entry to put in a test ZIP: its name, its bytes and an optional Unix mode.
struct EntradaZip {
  std::string nome;
  std::string conteudo;
  unsigned modo = 0;  // Unix type and permissions recorded for the entry; 0: none
};

// A ZIP archive made with libzip, as its bytes.
std::string Zip(const std::vector<EntradaZip>& entradas) {
  // The archive is built in a temporary folder that is removed afterwards, and only its bytes are
  // returned.
  os::test::TempFolder pasta;
  const fs::path arquivo = pasta.Path() / "pacote.zip";
  int erro = 0;
  zip_t* zip = zip_open(arquivo.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
  if (zip == nullptr) throw std::runtime_error("zip_open failed");
  for (const EntradaZip& e : entradas) {
    // Passing 0 as the last argument means libzip does not free the string's memory. The memory
    // stays valid until zip_close because entradas outlives the call.
    zip_source_t* fonte = zip_source_buffer(zip, e.conteudo.data(), e.conteudo.size(), 0);
    const zip_int64_t indice = zip_file_add(zip, e.nome.c_str(), fonte, ZIP_FL_ENC_UTF_8);
    if (indice < 0) {
      // A source that zip_file_add did not take must be freed here. zip_discard then drops the
      // archive without writing it.
      zip_source_free(fonte);
      zip_discard(zip);
      throw std::runtime_error("zip_file_add failed for " + e.nome);
    }
    if (e.modo != 0) {
      // The Unix mode goes in the high 16 bits of the external attributes. For example,
      // S_IFREG|0755 becomes (S_IFREG|0755) << 16.
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(indice), 0, ZIP_OPSYS_UNIX, e.modo << 16);
    }
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
  return test::ReadWholeFile(arquivo);
}

// The suite's checksum, worked out here on its own.
std::string Soma(const std::string& bytes) {
  // The checksum adds each byte value to a 32-bit sum that wraps. After a backtick or a 'p', the
  // running sum is XORed with a constant. For example, "p" gives 112, then 112^41 = 89, so "89".
  std::uint32_t soma = 0;
  for (const char c : bytes) {
    soma += static_cast<unsigned char>(c);
    if (c == '`') soma ^= 12U;
    if (c == 'p') soma ^= 41U;
  }
  return std::to_string(soma);
}

// One scripted answer for HttpPeer, made of a path, a status and a text body.
json::object Texto(const std::string& caminho, const std::string& corpo, int status = 200) {
  return {{"path", caminho}, {"status", status}, {"body", corpo}};
}
// Binary bodies travel as base64 in the JSON script.
json::object Binario(const std::string& caminho, const std::string& bytes) {
  return {{"path", caminho}, {"status", 200}, {"body_base64", os::Base64Encode(bytes)}};
}

class AtualizaQorBotTeste : public ::testing::Test {
 protected:
  // Points the program folder at the temporary home, so ServidorQOR.ini and the qorbot folder both
  // live there.
  void SetUp() override { host::DefinePastaPrograma(home_.Path()); }

  void Servidor(const json::array& respostas) {
    // Starts a TLS peer that answers each request with the scripted answer for its path.
    peer_ = std::make_unique<HttpPeer>(test::HttpPeerOptions{.tls = true, .script = json::serialize(respostas)});
  }
  // The settings: updates on (unless `chaves` says otherwise), the peer's address under `prefixo`.
  void Configura(const std::string& chaves = "ROBOT_UPDATES=1\n", const std::string& prefixo = "",
                 const std::string& ca = "") {
    // By default the peer's own test CA is the CA file, so the certificate check passes.
    home_.Write("ServidorQOR.ini", "[SERVER]\n" + chaves + "ROBOT_UPDATE_URL=" + peer_->Url(prefixo) +
                                       "\nROBOT_UPDATE_CA_FILE=" + (ca.empty() ? peer_->Pki().CaFile().string() : ca) +
                                       "\n");
  }
  // Runs the updater without a proxy.
  static void Atualiza() { AtualizaQorBot("", "", "", false, 0); }

  // Lists the paths the peer received, in order. The peer numbers its requests from 1.
  std::vector<std::string> Pedidos() const {
    std::vector<std::string> caminhos;
    for (int n = 1; n <= peer_->RequestCount(); ++n) {
      caminhos.emplace_back(json::parse(peer_->Request(n)).as_object().at("path").as_string());
    }
    return caminhos;
  }
  std::string Le(const fs::path& relativo) const { return test::ReadWholeFile(Pasta() / relativo); }
  fs::path Pasta() const { return home_.Path() / "qorbot"; }
  fs::path Lista() const { return Pasta() / "novaversao" / "md5.bin"; }
  // Returns the text of the runtime_error that the updater throws, or "(no error)" if it throws
  // none.
  std::string ErroDe() const {
    try {
      Atualiza();
    } catch (const std::runtime_error& erro) {
      return erro.what();
    }
    return "(no error)";
  }

  os::test::TempFolder home_;
  std::unique_ptr<HttpPeer> peer_;
};

TEST_F(AtualizaQorBotTeste, UpdatesAreOffByDefault) {
  Servidor({Texto("/qorbot/podebaixar.txt", "1")});
  // Only ROBOT_UPDATES=1 turns updates on, so a missing key, 0 or "sim" all leave them off.
  for (const std::string chaves : {"", "ROBOT_UPDATES=0\n", "ROBOT_UPDATES=sim\n"}) {
    SCOPED_TRACE(chaves);
    Configura(chaves);
    EXPECT_NO_THROW(Atualiza());
  }
  // With updates off, the unreachable address is never contacted and causes no error.
  home_.Write("ServidorQOR.ini", "[SERVER]\nROBOT_UPDATE_URL=http://127.0.0.1:1\n");  // off: not even checked
  EXPECT_NO_THROW(Atualiza());
  EXPECT_EQ(peer_->RequestCount(), 0);
  EXPECT_FALSE(fs::exists(Pasta()));
}

TEST_F(AtualizaQorBotTeste, AnAnswerOtherThanOneTouchesNothing) {
  Servidor({Texto("/a/qorbot/podebaixar.txt", "0"), Texto("/b/qorbot/podebaixar.txt", "11"),
            Texto("/c/qorbot/podebaixar.txt", "")});
  for (const std::string prefixo : {"/a", "/b", "/c"}) {
    SCOPED_TRACE(prefixo);
    Configura("ROBOT_UPDATES=1\n", prefixo);
    Atualiza();
  }
  EXPECT_THAT(Pedidos(), ElementsAre("/a/qorbot/podebaixar.txt", "/b/qorbot/podebaixar.txt", "/c/qorbot/podebaixar.txt"));
  EXPECT_FALSE(fs::exists(Pasta()));
}

TEST_F(AtualizaQorBotTeste, OneWithBlanksDownloadsTheListAndUnzipsEachPackageWhereItBelongs) {
  // A directory entry and an executable entry check that folders are created and the owner-exec
  // bit is kept.
  const std::string robo = Zip({{"qorbot", "#!/bin/sh\necho novo\n", S_IFREG | 0755},
                                {"scripts/QCKaleoSocial.pas", "begin end.", 0},
                                {"scripts/", "", 0}});
  // The names contain "dll" in different letter cases. Each of these packages is expected to unzip
  // under dll/ rather than at the top of the robot's folder.
  const std::vector<std::string> dlls = {"QorBotDLL.zip", "pacote.dll.zip", "Extras-Dll.zip"};
  std::string lista = Soma(robo) + "|robo.zip\r\n";
  // Blanks and CRLF around the "1" are trimmed.
  json::array respostas = {Texto("/qorbot/podebaixar.txt", " 1 \r\n"), Binario("/qorbot/robo.zip", robo)};
  for (std::size_t i = 0; i < dlls.size(); ++i) {
    const std::string pacote = Zip({{"biblioteca" + std::to_string(i) + ".so", "ELF " + dlls[i]}});
    lista += Soma(pacote) + "|" + dlls[i] + "\r\n";
    respostas.push_back(Binario("/qorbot/" + dlls[i], pacote));
  }
  respostas.push_back(Texto("/qorbot/md5.bin", lista));
  Servidor(respostas);
  Configura();

  Atualiza();

  // The list is fetched first, then each package in the order the list gives.
  EXPECT_THAT(Pedidos(), ElementsAre("/qorbot/podebaixar.txt", "/qorbot/md5.bin", "/qorbot/robo.zip",
                                     "/qorbot/QorBotDLL.zip", "/qorbot/pacote.dll.zip", "/qorbot/Extras-Dll.zip"));
  EXPECT_EQ(Le("qorbot"), "#!/bin/sh\necho novo\n");
  EXPECT_EQ(fs::status(Pasta() / "qorbot").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(Le("scripts/QCKaleoSocial.pas"), "begin end.");
  for (std::size_t i = 0; i < dlls.size(); ++i) {
    SCOPED_TRACE(dlls[i]);
    EXPECT_EQ(Le("dll/biblioteca" + std::to_string(i) + ".so"), "ELF " + dlls[i]);
    EXPECT_FALSE(fs::exists(Pasta() / ("biblioteca" + std::to_string(i) + ".so")));
  }
  // The downloaded list is kept byte for byte as the new list, and each package is kept in
  // novaversao.
  EXPECT_EQ(test::ReadWholeFile(Lista()), lista);
  EXPECT_EQ(Le("novaversao/robo.zip"), robo);
  const std::string agente = json::serialize(json::parse(peer_->Request(1)).as_object().at("headers"));
  // The first request's headers must carry a browser-like User-Agent.
  EXPECT_THAT(agente, HasSubstr("Mozilla/5.0"));
}

TEST_F(AtualizaQorBotTeste, AnUnchangedListDownloadsNothing) {
  const std::string lista = "123|robo.zip\n456|QorBotDLL.zip\n";
  Servidor({Texto("/qorbot/podebaixar.txt", "1"), Texto("/qorbot/md5.bin", lista)});
  Configura();
  // The saved list uses CRLF where the served one uses LF, and the lines still count as unchanged.
  home_.Write("qorbot/novaversao/md5.bin", "123|robo.zip\r\n456|QorBotDLL.zip\r\n");  // the same lines

  Atualiza();

  EXPECT_THAT(Pedidos(), ElementsAre("/qorbot/podebaixar.txt", "/qorbot/md5.bin"));
  EXPECT_FALSE(fs::exists(Pasta() / "novaversao" / "robo.zip"));
}

TEST_F(AtualizaQorBotTeste, APackageAlreadyThereWithItsChecksumIsNotDownloadedAgain) {
  const std::string robo = Zip({{"robo.txt", "robô"}});
  const std::string novo = Zip({{"novo.txt", "novo"}});
  Servidor({Texto("/qorbot/podebaixar.txt", "1"),
            Texto("/qorbot/md5.bin", Soma(robo) + "|robo.zip\n" + Soma(novo) + "|novo.zip\n"),
            Binario("/qorbot/robo.zip", robo), Binario("/qorbot/novo.zip", novo)});
  Configura();
  home_.Write("qorbot/novaversao/md5.bin", "0|velho.zip\n");
  // A package already in novaversao whose checksum matches the list is neither downloaded again
  // nor unzipped.
  home_.Write("qorbot/novaversao/robo.zip", robo);

  Atualiza();

  EXPECT_THAT(Pedidos(), ElementsAre("/qorbot/podebaixar.txt", "/qorbot/md5.bin", "/qorbot/novo.zip"));
  EXPECT_EQ(Le("novo.txt"), "novo");
  EXPECT_FALSE(fs::exists(Pasta() / "robo.txt"));
}

TEST_F(AtualizaQorBotTeste, ARefusedOrFailedPackageIsNotUnzippedAndTheOldListIsWrittenBack) {
  // The absolute target lies outside the temporary home and includes the process id, so separate
  // runs use separate paths.
  const std::string fora = "/tmp/qor-fora-" + std::to_string(::getpid()) + ".txt";
  struct Caso {
    std::string nome;
    std::string bytes;  // served; empty: the server answers 404
    bool checksumErrado = false;
  };
  const std::string valido = Zip({{"bom.txt", "bom"}});
  // A refused package must unzip nothing at all, so each bad case also carries a good entry,
  // bom.txt. In symlink-then-file the link comes first, so nothing may be written through it.
  const std::vector<Caso> casos = {
      {"checksum", valido, true},
      {"parent", Zip({{"bom.txt", "bom"}, {"../fora.txt", "fora"}})},
      {"parent-inside", Zip({{"bom.txt", "bom"}, {"sub/../../fora.txt", "fora"}})},
      {"backslash-parent", Zip({{"bom.txt", "bom"}, {"..\\fora.txt", "fora"}})},
      {"absolute", Zip({{"bom.txt", "bom"}, {fora, "fora"}})},
      {"symlink", Zip({{"bom.txt", "bom"}, {"link", "/etc/passwd", S_IFLNK | 0777}})},
      {"symlink-then-file", Zip({{"link", "..", S_IFLNK | 0777}, {"bom.txt", "bom"}})},
      {"not-a-zip", "isto não é um zip"},
      {"missing", ""},
  };
  const std::string antiga = "velho|antigo.zip\r\n";
  json::array respostas;
  for (const Caso& c : casos) {
    const std::string pasta = "/" + c.nome + "/qorbot/";
    const std::string depois = Zip({{"depois-" + c.nome + ".txt", c.nome}});
    // A wrong checksum is tested by serving valid bytes against a listed sum of 12345.
    const std::string soma = c.checksumErrado ? "12345" : Soma(c.bytes);
    respostas.push_back(Texto(pasta + "podebaixar.txt", "1"));
    // Each case lives under its own path prefix, so one peer script serves every case.
    respostas.push_back(Texto(pasta + "md5.bin", soma + "|" + c.nome + ".zip\n" + Soma(depois) + "|depois.zip\n"));
    if (c.bytes.empty()) {
      respostas.push_back(Texto(pasta + c.nome + ".zip", "não há", 404));
    } else {
      respostas.push_back(Binario(pasta + c.nome + ".zip", c.bytes));
    }
    respostas.push_back(Binario(pasta + "depois.zip", depois));
  }
  Servidor(respostas);
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Each case starts from an empty robot folder holding only the old list.
    fs::remove_all(Pasta());
    home_.Write("qorbot/novaversao/md5.bin", antiga);
    Configura("ROBOT_UPDATES=1\n", "/" + c.nome);

    EXPECT_NO_THROW(Atualiza());

    EXPECT_FALSE(fs::exists(Pasta() / "bom.txt"));
    EXPECT_FALSE(fs::exists(Pasta() / "link"));
    EXPECT_FALSE(fs::exists(home_.Path() / "fora.txt"));
    EXPECT_FALSE(fs::exists(Pasta() / "fora.txt"));
    EXPECT_FALSE(fs::exists(fora));
    EXPECT_FALSE(fs::exists(Pasta() / "novaversao" / (c.nome + ".zip")));  // fetched again next time
    // A failure writes the old list back, so the failed package is looked at again on the next
    // run.
    EXPECT_EQ(test::ReadWholeFile(Lista()), antiga);
    EXPECT_EQ(Le("depois-" + c.nome + ".txt"), c.nome);  // the next line is still handled
  }
}

TEST_F(AtualizaQorBotTeste, PackageNamesThatAreNotPlainNamesAreRefusedUnrequested) {
  const std::string depois = Zip({{"depois.txt", "ok"}});
  // Names with a slash, a backslash, "..", an absolute path or nothing at all are skipped without
  // any request, and so is a.b with two dots.
  const std::string lista = "1|../fora.zip\n2|sub/pacote.zip\n3|a\\b.zip\n4|..\n5|\n6|/etc/x.zip\n7|a..b.zip\n" +
                            Soma(depois) + "|depois.zip\n";
  Servidor({Texto("/qorbot/podebaixar.txt", "1"), Texto("/qorbot/md5.bin", lista),
            Binario("/qorbot/depois.zip", depois)});
  Configura();
  home_.Write("qorbot/novaversao/md5.bin", "velho|antigo.zip\n");

  Atualiza();

  EXPECT_THAT(Pedidos(), ElementsAre("/qorbot/podebaixar.txt", "/qorbot/md5.bin", "/qorbot/depois.zip"));
  // A refused name also keeps the old list.
  EXPECT_EQ(test::ReadWholeFile(Lista()), "velho|antigo.zip\n");
  EXPECT_EQ(Le("depois.txt"), "ok");
}

TEST_F(AtualizaQorBotTeste, TheFirstRequestsFailuresRaiseTheirTwoTexts) {
  Servidor({Texto("/proibido/qorbot/podebaixar.txt", "Forbidden", 403),
            Texto("/erro/qorbot/podebaixar.txt", "falhou", 500)});
  const std::string conexao = "Erro de conexão com a internet. Verifique a configuração de proxy:\r";

  Configura("ROBOT_UPDATES=1\n", "/proibido");
  // For a 403, the server's status and text are followed by a hint that names the remote qorbot
  // folder, joined with \r.
  EXPECT_EQ(ErroDe(), "HTTP 403: Forbidden\rVerifique com o setor de TI se é possível acessar o site \"" +
                          peer_->Url("/proibido/qorbot/") + "\".");

  Configura("ROBOT_UPDATES=1\n", "/erro");
  // Any other failure of the first request gets the proxy-connection text as a prefix.
  EXPECT_EQ(ErroDe(), conexao + "HTTP 500: falhou");

  // A server whose certificate is not from the configured CA is never talked to.
  Configura("ROBOT_UPDATES=1\n", "/outro-ca", peer_->Pki().OtherCaFile().string());
  // The TLS check fails before any HTTP request, so the peer's count stays at the two requests
  // above.
  EXPECT_THAT(ErroDe(), StartsWith(conexao));
  EXPECT_EQ(peer_->RequestCount(), 2);

  // No server listens on a free loopback port, so the connection is refused and the same prefix
  // appears. Nothing is created locally.
  home_.Write("ServidorQOR.ini", "[SERVER]\nROBOT_UPDATES=1\nROBOT_UPDATE_URL=https://127.0.0.1:" +
                                     std::to_string(test::FreeLoopbackPort()) + "\n");
  EXPECT_THAT(ErroDe(), StartsWith(conexao));
  EXPECT_FALSE(fs::exists(Pasta()));
}

TEST_F(AtualizaQorBotTeste, OnlyAnHttpsServerIsAccepted) {
  Servidor({Texto("/qorbot/podebaixar.txt", "1")});
  const std::string http = "http://127.0.0.1:" + std::to_string(peer_->Port());
  // Plain http, an empty address, another scheme and https with no host are all refused before any
  // request, with an error that names the setting.
  for (const std::string& endereco : {http, std::string(), std::string("ftp://127.0.0.1/"), std::string("https://")}) {
    SCOPED_TRACE(endereco);
    home_.Write("ServidorQOR.ini", "[SERVER]\nROBOT_UPDATES=1\nROBOT_UPDATE_URL=" + endereco + "\n");
    EXPECT_THAT(ErroDe(), HasSubstr("ROBOT_UPDATE_URL"));
  }
  EXPECT_EQ(peer_->RequestCount(), 0);
}

TEST_F(AtualizaQorBotTeste, TheGivenProxyCarriesTheRequestsAndItsPasswordIsNeverShown) {
  const std::string usuario = "robo";
  const std::string senha = "Senha-Do-Proxy-4417";
  Servidor({Texto("/qorbot/podebaixar.txt", "0")});
  Configura();
  // The test proxy requires this user and password.
  test::Tinyproxy proxy({.user = usuario, .password = senha});

  AtualizaQorBot(usuario, senha, "127.0.0.1", true, proxy.Port());
  // The proxy log shows a CONNECT tunnel to the peer, so the TLS traffic went through the proxy.
  EXPECT_THAT(proxy.LogText(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(peer_->Port())));
  EXPECT_EQ(peer_->RequestCount(), 1);

  try {
    AtualizaQorBot(usuario, "Outra-Senha-9", "127.0.0.1", true, proxy.Port());
    FAIL() << "a refused proxy login passed";
  } catch (const std::runtime_error& erro) {
    EXPECT_THAT(erro.what(), StartsWith("Erro de conexão com a internet. Verifique a configuração de proxy:\r"));
    // A refused proxy login gives the connection text without the password, and the peer receives
    // no new request.
    EXPECT_THAT(erro.what(), Not(HasSubstr("Outra-Senha-9")));
  }
  EXPECT_EQ(peer_->RequestCount(), 1);
}

}  // namespace
}  // namespace qor::helpers
