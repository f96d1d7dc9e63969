// The helper robot's updater: asks the vendor's download server (https, verified) whether it may
// download, compares the package list "md5.bin" with the last one, and downloads, checks and
// unzips each changed package. Packages are checked against the list before they are unzipped.
#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/ExtraiZip.h"
#include "helpers/uAguarde.h"
#include "helpers/uStatusVisualTirel.h"
#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Rotinas.h"
#include "platform/net/Http.h"
#include "platform/os/AsciiText.h"

namespace qor::helpers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecao = "SERVER";
constexpr std::string_view kAgente = "Mozilla/5.0 (compatible; libcurl)";

// The download server's address without a trailing "/"; only https is accepted, since what comes
// from it is run.
std::string EnderecoServidor(const host::TLeIni& ini) {
  std::string endereco = host::Apara(ini.LeTexto(kSecao, "ROBOT_UPDATE_URL", ""));
  while (endereco.ends_with('/')) endereco.pop_back();
  constexpr std::string_view kEsquema = "https://";
  if (endereco.size() <= kEsquema.size() || !os::EqualsIgnoreCase(endereco.substr(0, kEsquema.size()), kEsquema)) {
    throw std::runtime_error(
        fmt::format("A atualização do qorbot exige em ROBOT_UPDATE_URL (ServidorQOR.ini, seção SERVER) um endereço "
                    "https; encontrado: \"{}\".",
                    endereco));
  }
  return endereco;
}

// A name that can only mean a file of the download folder.
bool NomeSimples(std::string_view nome) {
  return !nome.empty() && nome != "." && nome.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         nome.find("..") == std::string_view::npos;
}

// The name as a URL path segment: unreserved characters as they are, the rest percent-encoded.
std::string SegmentoUrl(std::string_view nome) {
  std::string segmento;
  for (const char c : nome) {
    const auto b = static_cast<unsigned char>(c);
    const bool livre = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    segmento += livre ? std::string(1, c) : fmt::format("%{:02X}", b);
  }
  return segmento;
}

std::optional<std::string> LeArquivo(const fs::path& arquivo) {
  std::ifstream entrada(arquivo, std::ios::binary);
  if (!entrada) return std::nullopt;
  std::ostringstream texto;
  texto << entrada.rdbuf();
  return texto.str();
}

void GravaArquivo(const fs::path& arquivo, std::string_view conteudo) {
  std::ofstream saida(arquivo, std::ios::binary | std::ios::trunc);
  saida.write(conteudo.data(), static_cast<std::streamsize>(conteudo.size()));
  if (!saida.flush()) throw std::runtime_error("Não foi possível gravar " + arquivo.string());
}

// Lines as a text list reads them: LF or CR LF breaks, no extra line after a final break.
std::vector<std::string> Linhas(std::string_view texto) {
  std::vector<std::string> linhas;
  std::istringstream entrada{std::string(texto)};
  std::string linha;
  while (std::getline(entrada, linha)) {
    if (!linha.empty() && linha.back() == '\r') linha.pop_back();
    linhas.push_back(linha);
  }
  return linhas;
}

class Atualizacao {
 public:
  Atualizacao(net::HttpClient& http, std::string endereco, TAguarde& aguarde)
      : http_(http), endereco_(std::move(endereco)), aguarde_(aguarde) {}

  // GETs "/qorbot/" + name; the wait window sees the size once the answer is in, since the client
  // reports no progress of its own.
  std::string Baixa(std::string_view nome) {
    net::HttpRequest pedido;
    pedido.url = Pasta() + SegmentoUrl(nome);
    net::HttpResponse resposta = http_.SendChecked(pedido);
    const auto tamanho = static_cast<std::int64_t>(resposta.body.size());
    aguarde_.IdHTTPWorkBegin(TWorkMode::wmRead, tamanho);
    aguarde_.IdHTTPWork(TWorkMode::wmRead, tamanho);
    aguarde_.IdHTTPWorkEnd(TWorkMode::wmRead);
    return std::move(resposta.body);
  }

  std::string Pasta() const { return endereco_ + "/qorbot/"; }

 private:
  net::HttpClient& http_;
  std::string endereco_;
  TAguarde& aguarde_;
};

// One line of the list: downloads the package when it is missing or its checksum differs, checks
// the download against the listed checksum, and unzips it. Throws when the package is refused or
// fails; the downloaded file is then removed, so the next run downloads it again.
void AtualizaPacote(Atualizacao& atualizacao, TAguarde& aguarde, const std::string& linha, const fs::path& pasta,
                    const fs::path& novaVersao) {
  const auto barra = linha.find('|');
  const std::string checksum = barra == std::string::npos ? std::string() : linha.substr(0, barra);
  const std::string nome = host::SubstituiTudo(linha, checksum + "|", "");
  if (!NomeSimples(nome)) throw std::runtime_error("nome de pacote recusado: \"" + nome + "\"");
  const fs::path arquivo = novaVersao / nome;
  if (fs::exists(arquivo) && std::to_string(ChecksumArquivo(arquivo)) == checksum) return;

  fs::remove(arquivo);
  try {
    aguarde.setStatus("Baixando " + nome);
    GravaArquivo(arquivo, atualizacao.Baixa(nome));
    const std::string obtido = std::to_string(ChecksumArquivo(arquivo));
    if (obtido != checksum) {
      throw std::runtime_error(
          fmt::format("pacote {} recusado: soma de verificação {} em vez de {}", nome, obtido, checksum));
    }
    aguarde.setStatus("Descompactando " + nome);
    const bool dll = host::Maiusculas(nome).find("DLL") != std::string::npos;
    const fs::path destino = dll ? pasta / "dll" : pasta;
    fs::create_directories(destino);
    ExtraiZip(arquivo, destino);
  } catch (...) {
    std::error_code ignorado;  // the failure being raised says more than a failed clean-up
    fs::remove(arquivo, ignorado);
    throw;
  }
}

}  // namespace

void AtualizaQorBot(const std::string& proxyUser, const std::string& proxyPassword, const std::string& proxyHost,
                    [[maybe_unused]] bool proxyBasic, int proxyPort) {
  const host::TLeIni ini = host::LeIniServidor();
  if (ini.LeInteiro(kSecao, "ROBOT_UPDATES", 0) != 1) {
    host::LogDepuracao("Atualização do qorbot desligada (ROBOT_UPDATES diferente de 1).");
    return;
  }
  const std::string endereco = EnderecoServidor(ini);
  TAguarde aguarde;

  net::HttpClientSettings configuracao;
  configuracao.caFile = host::Apara(ini.LeTexto(kSecao, "ROBOT_UPDATE_CA_FILE", ""));
  configuracao.userAgent = std::string(kAgente);
  // Credentials go to the proxy as Basic whether or not they are asked for first: the flag of
  // sending them up front changes nothing the proxy sees.
  if (!proxyHost.empty()) configuracao.proxy = {proxyHost, proxyPort, proxyUser, proxyPassword};
  net::HttpClient http(configuracao);
  Atualizacao atualizacao(http, endereco, aguarde);

  std::string podeBaixar;
  try {
    podeBaixar = atualizacao.Baixa("podebaixar.txt");
  } catch (const net::HttpError& erro) {
    const std::string mensagem = erro.what();
    if (erro.Status() != 403 && mensagem.find("403 Forbidden") == std::string::npos) {
      throw std::runtime_error("Erro de conexão com a internet. Verifique a configuração de proxy:\r" + mensagem);
    }
    throw std::runtime_error(mensagem + "\rVerifique com o setor de TI se é possível acessar o site \"" +
                             atualizacao.Pasta() + "\".");
  }
  if (host::Apara(podeBaixar) != "1") {
    host::LogDepuracao("Atualização do qorbot: o servidor não permite baixar agora.");
    return;
  }

  const fs::path pasta = PastaQorBot();
  const fs::path novaVersao = pasta / "novaversao";
  fs::create_directories(novaVersao);
  const fs::path lista = novaVersao / "md5.bin";
  const std::optional<std::string> antiga = LeArquivo(lista);
  if (antiga) fs::remove(lista);
  // A failed package puts the old list back, so the next run compares again and retries it.
  const auto restauraLista = [&] {
    if (antiga) {
      GravaArquivo(lista, *antiga);
    } else {
      fs::remove(lista);
    }
  };

  std::string nova;
  try {
    aguarde.setStatus("Baixando md5.bin");
    nova = atualizacao.Baixa("md5.bin");
    GravaArquivo(lista, nova);
  } catch (const std::exception& erro) {
    host::LogDepuracao(std::string("Atualização do qorbot: md5.bin não foi baixado: ") + erro.what());
    restauraLista();
    return;
  }
  const std::vector<std::string> linhas = Linhas(nova);
  if (antiga && Linhas(*antiga) == linhas) return;

  for (const std::string& linha : linhas) {
    if (host::Apara(linha).empty()) continue;
    try {
      AtualizaPacote(atualizacao, aguarde, linha, pasta, novaVersao);
    } catch (const std::exception& erro) {
      host::LogDepuracao(std::string("Atualização do qorbot: ") + erro.what());
      restauraLista();
    }
  }
}

}  // namespace qor::helpers
