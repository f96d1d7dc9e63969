// Test helper: a program folder of its own (ServidorQOR.ini written by the test) with a certificate
// folder holding PKCS#12 files made by the openssl command and the passwords' file beside them; and
// the text of an expected error.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/HttpPeer.h"
#include "helpers/ListaCertificados.h"
#include "host/Configuracao.h"
#include "platform/os/TempFolder.h"

namespace qor::test {

// The text of what `f` throws; "(nenhum erro)" when it throws nothing.
inline std::string MensagemDe(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nenhum erro)";
}

class PastaDeCertificados {
 public:
  PastaDeCertificados() { host::DefinePastaPrograma(programa_.Path()); }

  std::filesystem::path Programa() const { return programa_.Path(); }
  std::filesystem::path Pasta() const { return programa_.Path() / "certs"; }

  // ServidorQOR.ini with [SERVER] CERTIFICATE_FOLDER (unless `semPasta`) and the given sections.
  void EscreveIni(const std::string& secoes, bool semPasta = false) const {
    std::string texto = "[SERVER]\n";
    if (!semPasta) texto += "CERTIFICATE_FOLDER=" + Pasta().string() + "\n";
    programa_.Write("ServidorQOR.ini", texto + secoes);
  }

  // Copies a certificate file in under `nome`.
  void Copia(const std::filesystem::path& origem, const std::string& nome) const {
    std::filesystem::create_directories(Pasta());
    std::filesystem::copy_file(origem, Pasta() / nome, std::filesystem::copy_options::overwrite_existing);
  }

  // The passwords' file with these lines, mode `modo`.
  void Senhas(const std::string& linhas, mode_t modo = 0600) const {
    const auto arquivo = programa_.Write(Pasta() / helpers::kArquivoSenhas, linhas);
    if (::chmod(arquivo.c_str(), modo) != 0) throw std::runtime_error("chmod failed");
  }

  // A self-signed certificate with this subject ("/CN=.../O=..."), exported under `nome` with the
  // test password.
  void AutoAssinado(const std::string& subject, const std::string& nome) const {
    const auto temp = programa_.Path() / "gerados";
    std::filesystem::create_directories(temp);
    const std::string chave = (temp / (nome + ".key")).string(), cert = (temp / (nome + ".pem")).string();
    Openssl({"req", "-x509", "-utf8", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
             "2", "-subj", subject, "-keyout", chave, "-out", cert});
    std::filesystem::create_directories(Pasta());
    Openssl({"pkcs12", "-export", "-in", cert, "-inkey", chave, "-passout",
             std::string("pass:") + kClientCertificatePassword, "-out", (Pasta() / nome).string()});
  }

  static ProgramOutput Openssl(std::vector<std::string> argumentos, bool exigeSucesso = true) {
    argumentos.insert(argumentos.begin(), kOpenssl);
    auto saida = RunCapturing(argumentos, true);
    if (exigeSucesso && saida.exitCode != 0) throw std::runtime_error("openssl failed: " + saida.output);
    return saida;
  }

 private:
  os::test::TempFolder programa_;
};

}  // namespace qor::test
