// ZIP extraction over libzip: every entry is checked first, then each file is written under a
// temporary name and renamed over the old one (a running robot's program can be replaced so).
#include "helpers/ExtraiZip.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::helpers {
namespace {

namespace fs = std::filesystem;

struct FechaZip {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct FechaArquivoZip {
  void operator()(zip_file_t* arquivo) const { zip_fclose(arquivo); }
};
using Zip = std::unique_ptr<zip_t, FechaZip>;
using ArquivoZip = std::unique_ptr<zip_file_t, FechaArquivoZip>;

struct Entrada {
  zip_uint64_t indice;
  fs::path relativo;
  bool pasta;
  mode_t modo;  // permission bits to give a file
};

[[noreturn]] void Recusa(const fs::path& arquivo, const std::string& motivo) {
  throw std::runtime_error(fmt::format("Pacote {} recusado: {}", arquivo.filename().string(), motivo));
}

// The entry's path below the target folder, or a refusal. Backslashes are separators too, since
// packages made on Windows may use them.
fs::path CaminhoSeguro(const fs::path& arquivo, std::string nome) {
  for (char& c : nome) {
    if (c == '\\') c = '/';
  }
  if (nome.empty()) Recusa(arquivo, "entrada sem nome");
  const bool unidade = nome.size() >= 2 && nome[1] == ':';  // "C:..." is absolute on Windows
  if (nome.front() == '/' || unidade) Recusa(arquivo, "caminho absoluto '" + nome + "'");
  fs::path relativo;
  std::size_t inicio = 0;
  while (inicio <= nome.size()) {
    const auto fim = std::min(nome.find('/', inicio), nome.size());
    const std::string parte = nome.substr(inicio, fim - inicio);
    if (parte == "..") Recusa(arquivo, "caminho com '..' '" + nome + "'");
    if (!parte.empty() && parte != ".") relativo /= parte;
    inicio = fim + 1;
  }
  return relativo;
}

// The entry's Unix file type and permissions, when the archive recorded them (0 otherwise).
mode_t ModoUnix(zip_t* zip, zip_uint64_t indice) {
  zip_uint8_t sistema = 0;
  zip_uint32_t atributos = 0;
  if (zip_file_get_external_attributes(zip, indice, 0, &sistema, &atributos) != 0) return 0;
  return sistema == ZIP_OPSYS_UNIX ? static_cast<mode_t>(atributos >> 16) : 0;
}

std::vector<Entrada> Entradas(zip_t* zip, const fs::path& arquivo) {
  const zip_int64_t total = zip_get_num_entries(zip, 0);
  std::vector<Entrada> entradas;
  for (zip_int64_t i = 0; i < total; ++i) {
    const auto indice = static_cast<zip_uint64_t>(i);
    const char* nome = zip_get_name(zip, indice, ZIP_FL_ENC_GUESS);
    if (nome == nullptr) Recusa(arquivo, zip_strerror(zip));
    const std::string texto(nome);
    const mode_t modo = ModoUnix(zip, indice);
    const mode_t tipo = modo & S_IFMT;
    const bool pasta = texto.ends_with('/') || texto.ends_with('\\') || tipo == S_IFDIR;
    if (tipo == S_IFLNK) Recusa(arquivo, "link simbólico '" + texto + "'");
    if (tipo != 0 && tipo != S_IFREG && tipo != S_IFDIR) Recusa(arquivo, "arquivo especial '" + texto + "'");
    fs::path relativo = CaminhoSeguro(arquivo, texto);
    if (relativo.empty() && !pasta) Recusa(arquivo, "entrada sem nome '" + texto + "'");
    // Executable bits are kept (the robot's program); group and others never get write access.
    const mode_t permissoes = (modo & 0777) != 0 ? (modo & 0755) : 0644;
    entradas.push_back({indice, std::move(relativo), pasta, permissoes});
  }
  return entradas;
}

// Refuses a path that would resolve outside the target folder through a link already there.
void ConfereDentro(const fs::path& arquivo, const fs::path& raiz, const fs::path& alvo) {
  const fs::path real = fs::weakly_canonical(alvo);
  const auto [fimRaiz, fimReal] = std::mismatch(raiz.begin(), raiz.end(), real.begin(), real.end());
  if (fimRaiz != raiz.end()) Recusa(arquivo, "destino fora da pasta '" + alvo.string() + "'");
}

void GravaEntrada(zip_t* zip, const fs::path& arquivo, const Entrada& entrada, const fs::path& alvo) {
  ArquivoZip origem(zip_fopen_index(zip, entrada.indice, 0));
  if (!origem) Recusa(arquivo, zip_strerror(zip));
  const fs::path temporario = alvo.string() + ".qorzip-tmp";
  {
    std::ofstream saida(temporario, std::ios::binary | std::ios::trunc);
    if (!saida) throw std::runtime_error("Não foi possível gravar " + temporario.string() + ": " + std::strerror(errno));
    std::array<char, 65536> bloco{};
    while (true) {
      const zip_int64_t lidos = zip_fread(origem.get(), bloco.data(), bloco.size());
      if (lidos < 0) {
        saida.close();
        fs::remove(temporario);
        Recusa(arquivo, zip_file_strerror(origem.get()));
      }
      if (lidos == 0) break;
      saida.write(bloco.data(), static_cast<std::streamsize>(lidos));
    }
    if (!saida.flush()) throw std::runtime_error("Não foi possível gravar " + temporario.string());
  }
  fs::permissions(temporario, static_cast<fs::perms>(entrada.modo), fs::perm_options::replace);
  fs::rename(temporario, alvo);
}

}  // namespace

void ExtraiZip(const fs::path& arquivo, const fs::path& destino) {
  int codigo = 0;
  Zip zip(zip_open(arquivo.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &codigo));
  if (!zip) {
    zip_error_t erro;
    zip_error_init_with_code(&erro, codigo);
    const std::string texto = zip_error_strerror(&erro);
    zip_error_fini(&erro);
    Recusa(arquivo, texto);
  }
  const std::vector<Entrada> entradas = Entradas(zip.get(), arquivo);
  const fs::path raiz = fs::canonical(destino);
  for (const Entrada& entrada : entradas) ConfereDentro(arquivo, raiz, raiz / entrada.relativo);
  for (const Entrada& entrada : entradas) {
    const fs::path alvo = raiz / entrada.relativo;
    if (entrada.pasta) {
      fs::create_directories(alvo);
    } else {
      fs::create_directories(alvo.parent_path());
      GravaEntrada(zip.get(), arquivo, entrada, alvo);
    }
  }
}

}  // namespace qor::helpers
