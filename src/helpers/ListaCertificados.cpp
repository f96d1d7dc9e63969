/*
 * Finds a client certificate by its subject's common name among the PKCS#12 files (.pfx or .p12)
 * of a configured folder. Each file is opened with its password from a password file kept in the
 * same folder. LeSenhas, ArquivosDeCertificado and NomeComum are combined by LocalizaCertificado,
 * which returns the first file, in name order, whose common name matches, and by
 * ListaCertificados, which lists every name that opens. Both calls read the folder and the
 * passwords again each time, so a new file or password counts from the next call on.
 */
#include "helpers/ListaCertificados.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "host/Configuracao.h"
#include "platform/net/Http.h"
#include "platform/os/AsciiText.h"
#include "platform/os/Files.h"

namespace qor::helpers {
namespace {

using Senhas = std::map<std::string, std::string, std::less<>>;

std::string TextoErro(int codigo) { return std::error_code(codigo, std::generic_category()).message(); }

// Owns a descriptor and closes it when it goes out of scope, so every throw in LeSenhas still
// closes the file. A negative value means there is nothing to close.
class Descritor {
 public:
  explicit Descritor(int fd) : fd_(fd) {}
  ~Descritor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The passwords by file name. The mode is checked on the open file itself, so the file read is the
// file checked; like ssh with its keys, a file others may read is refused rather than used.
Senhas LeSenhas(const std::filesystem::path& pasta) {
  const std::filesystem::path arquivo = pasta / kArquivoSenhas;
  // O_NONBLOCK keeps a FIFO placed under this name from hanging the open before the S_ISREG check
  // refuses it. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  const Descritor fd(::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return {};  // no passwords: every certificate is tried without one
    throw std::runtime_error(fmt::format("Não foi possível ler o arquivo de senhas dos certificados \"{}\": {}",
                                         arquivo.string(), TextoErro(errno)));
  }
  struct stat estado {};
  if (::fstat(fd.Get(), &estado) != 0) {
    throw std::runtime_error(fmt::format("Não foi possível ler o arquivo de senhas dos certificados \"{}\": {}",
                                         arquivo.string(), TextoErro(errno)));
  }
  if (!S_ISREG(estado.st_mode)) {
    throw std::runtime_error(
        fmt::format("O arquivo de senhas dos certificados \"{}\" não é um arquivo comum.", arquivo.string()));
  }
  // Any group or other bit refuses the file. For example, 0640 is refused, while 0600 and 0400
  // pass.
  if ((estado.st_mode & 077) != 0) {
    throw std::runtime_error(fmt::format(
        "As permissões {:04o} do arquivo de senhas dos certificados \"{}\" são abertas demais: ele deve ser "
        "acessível somente pelo usuário do serviço (chmod 600).",
        estado.st_mode & 07777, arquivo.string()));
  }
  std::string texto;
  char bloco[4096];
  // Reads to end of file. A read interrupted by a signal is retried rather than reported.
  for (;;) {
    const ssize_t lidos = ::read(fd.Get(), bloco, sizeof bloco);
    if (lidos == 0) break;
    if (lidos < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("Não foi possível ler o arquivo de senhas dos certificados \"{}\": {}",
                                           arquivo.string(), TextoErro(errno)));
    }
    texto.append(bloco, static_cast<std::size_t>(lidos));
  }

  Senhas senhas;
  std::size_t numero = 0;
  // The line number counts every line, blank and comment lines included, so the error names the
  // line an editor shows.
  for (std::size_t inicio = 0; inicio < texto.size();) {
    std::size_t fim = texto.find('\n', inicio);
    if (fim == std::string::npos) fim = texto.size();
    std::string_view linha(texto.data() + inicio, fim - inicio);
    inicio = fim + 1;
    ++numero;
    // The CR of a file saved with CR LF breaks is dropped, so it does not end up as part of a
    // password.
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    const std::string_view aparada = os::TrimBlanks(linha);
    if (aparada.empty() || aparada.front() == '#' || aparada.front() == ';') continue;
    const std::size_t igual = linha.find('=');
    if (igual == std::string_view::npos) {
      // The line itself is not quoted: it may be a password.
      throw std::runtime_error(fmt::format(
          "A linha {} do arquivo de senhas dos certificados \"{}\" não tem a forma arquivo=senha.", numero,
          arquivo.string()));
    }
    // The password is everything after the first "=", exactly: a password may hold blanks.
    senhas.insert_or_assign(std::string(os::TrimBlanks(linha.substr(0, igual))), std::string(linha.substr(igual + 1)));
  }
  return senhas;
}

bool ExtensaoDeCertificado(const std::filesystem::path& arquivo) {
  const std::string extensao = arquivo.extension().string();
  // The extension is compared without regard to case, so "A.PFX" counts as well.
  return os::EqualsIgnoreCase(extensao, ".pfx") || os::EqualsIgnoreCase(extensao, ".p12");
}

// The folder's certificate files, in name order; a missing folder has none.
std::vector<std::filesystem::path> ArquivosDeCertificado(const std::filesystem::path& pasta) {
  std::vector<std::filesystem::path> arquivos;
  std::error_code ec;
  // The error_code overload lets a missing folder give an empty list instead of an exception.
  std::filesystem::directory_iterator it(pasta, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return arquivos;
    throw std::runtime_error(
        fmt::format("Não foi possível ler a pasta de certificados \"{}\": {}", pasta.string(), ec.message()));
  }
  for (const auto& entrada : it) {
    // An entry whose type cannot be read is skipped rather than failing the whole listing.
    std::error_code tipo;
    if (entrada.is_regular_file(tipo) && ExtensaoDeCertificado(entrada.path())) arquivos.push_back(entrada.path());
  }
  // Directory order is unspecified, so the sort makes "first match wins" the same on every run.
  // Names are compared byte by byte.
  std::sort(arquivos.begin(), arquivos.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return arquivos;
}

// Turns an OpenSSL free function into a unique_ptr deleter, so each object is released on every
// path.
template <typename T, void (*Libera)(T*)>
struct Liberador {
  void operator()(T* p) const { Libera(p); }
};
using Pkcs12 = std::unique_ptr<PKCS12, Liberador<PKCS12, PKCS12_free>>;
using Certificado = std::unique_ptr<X509, Liberador<X509, X509_free>>;
using Chave = std::unique_ptr<EVP_PKEY, Liberador<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Liberador<BIO, BIO_free_all>>;

void LiberaCadeia(STACK_OF(X509) * cadeia) { sk_X509_pop_free(cadeia, X509_free); }

// The common name of the file's certificate (the one that goes with its key), "" when it has none;
// nullopt when the file does not open with the password.
std::optional<std::string> NomeComum(const std::filesystem::path& arquivo, const std::string& senha) {
  net::LoadLegacyCryptoProviders();  // files exported the old way use RC2 or 3DES
  std::string conteudo;
  try {
    conteudo = os::ReadFileBytes(arquivo);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // unreadable: not a certificate of this store
  }
  // BIO_new_mem_buf reads conteudo in place. conteudo is declared first, so it outlives the BIO.
  // If the BIO cannot be made, p12 stays null and the file counts as not opened.
  const Bio bio(BIO_new_mem_buf(conteudo.data(), static_cast<int>(conteudo.size())));
  const Pkcs12 p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
  EVP_PKEY* chave = nullptr;
  X509* certificado = nullptr;
  STACK_OF(X509)* cadeia = nullptr;
  const bool aberto = p12 && PKCS12_parse(p12.get(), senha.c_str(), &chave, &certificado, &cadeia) == 1;
  // Whatever PKCS12_parse handed out is put under ownership at once. The chain is not needed and
  // is freed right away, while the certificate stays alive until the function returns.
  const Chave chaveLiberada(chave);
  const Certificado certificadoLiberado(certificado);
  LiberaCadeia(cadeia);
  std::optional<std::string> nome;
  if (aberto && certificado != nullptr) {
    // An empty string here means "opened, but no common name". A nullopt means "did not open", and
    // LocalizaCertificado reports those two cases differently.
    nome.emplace();
    // Windows shows a subject most specific part first, so its first "CN=" is the last one here.
    const X509_NAME* sujeito = X509_get_subject_name(certificado);
    int ultimo = -1;
    // Each call returns the next CN index after i, and -1 once there is none. For a subject with
    // CNs at positions 2 and 5, ultimo ends at 5.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(sujeito, NID_commonName, i)) >= 0;) ultimo = i;
    if (ultimo >= 0) {
      unsigned char* utf8 = nullptr;
      const int tamanho = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(sujeito, ultimo)));
      // On a conversion failure the size is negative and the name stays empty.
      if (tamanho >= 0) nome->assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(tamanho));
      OPENSSL_free(utf8);
    }
  }
  ERR_clear_error();  // a wrong password must not linger in this thread's error queue
  return nome;
}

// Letters folded to lower case: ASCII and the Latin-1 letters (À..Þ but ×) of Portuguese names.
std::string Dobra(std::string_view texto) {
  std::string r(texto);
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto c = static_cast<unsigned char>(r[i]);
    if (c >= 'A' && c <= 'Z') {
      r[i] = static_cast<char>(c + ('a' - 'A'));
    } else if (c == 0xC3 && i + 1 < r.size()) {
      const auto segundo = static_cast<unsigned char>(r[i + 1]);
      if (segundo >= 0x80 && segundo <= 0x9E && segundo != 0x97) r[i + 1] = static_cast<char>(segundo + 0x20);
      ++i;
    }
  }
  return r;
}

const std::string& SenhaDe(const Senhas& senhas, const std::filesystem::path& arquivo) {
  // The static empty string keeps the returned reference valid when there is no entry. The lookup
  // uses the exact file name, case included, and a file without an entry is tried with no
  // password.
  static const std::string kNenhuma;
  const auto it = senhas.find(arquivo.filename().string());
  return it == senhas.end() ? kNenhuma : it->second;
}

}  // namespace

std::filesystem::path PastaCertificados() {
  // The default is the "certificados/" folder under the program's folder.
  const std::string pasta =
      host::LeIniServidor().LeTexto("SERVER", "CERTIFICATE_FOLDER", host::PastaPrograma() + "certificados/");
  return std::filesystem::path(pasta);
}

CertificadoCliente LocalizaCertificado(std::string_view seletor) {
  std::string_view assunto = seletor;
  // The prefix is removed without regard to case. What remains is the common name being looked
  // for.
  if (assunto.size() >= kPrefixoRepositorio.size() &&
      os::EqualsIgnoreCase(assunto.substr(0, kPrefixoRepositorio.size()), kPrefixoRepositorio)) {
    assunto.remove_prefix(kPrefixoRepositorio.size());
  }
  // Both sides are folded, so "JOÃO" matches "joão". A certificate without a common name never
  // matches, even an empty selector.
  const std::string procurado = Dobra(assunto);
  const std::filesystem::path pasta = PastaCertificados();
  const Senhas senhas = LeSenhas(pasta);
  std::vector<std::string> fechados;
  for (const auto& arquivo : ArquivosDeCertificado(pasta)) {
    const std::string& senha = SenhaDe(senhas, arquivo);
    const auto nome = NomeComum(arquivo, senha);
    if (!nome) {
      fechados.push_back(arquivo.filename().string());
    } else if (!nome->empty() && Dobra(*nome) == procurado) {
      return {arquivo, senha};
    }
  }
  std::string mensagem = "Certificado não encontrado: " + std::string(assunto);
  // The files that did not open are named in the message, so a missing or wrong password can be
  // told apart from a certificate that is really absent.
  if (!fechados.empty()) {
    mensagem += ". Arquivos que não abriram com a senha de " + std::string(kArquivoSenhas) + ": ";
    for (std::size_t i = 0; i < fechados.size(); ++i) mensagem += (i == 0 ? "" : ", ") + fechados[i];
  }
  throw std::runtime_error(mensagem);
}

// Returns the common names of the certificates that open, in file-name order. Files that do not
// open and nameless certificates are left out silently, and duplicates are kept.
std::vector<std::string> ListaCertificados() {
  const std::filesystem::path pasta = PastaCertificados();
  const Senhas senhas = LeSenhas(pasta);
  std::vector<std::string> nomes;
  for (const auto& arquivo : ArquivosDeCertificado(pasta)) {
    auto nome = NomeComum(arquivo, SenhaDe(senhas, arquivo));
    if (nome && !nome->empty()) nomes.push_back(std::move(*nome));
  }
  return nomes;
}

}  // namespace qor::helpers
