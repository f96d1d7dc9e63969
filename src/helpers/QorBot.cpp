// The helper robot's runner: the command file written whole under its ".tmp" name and renamed,
// the configured robot started directly, and its result file awaited within one deadline.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "helpers/RobosIniciados.h"
#include "helpers/uStatusVisualTirel.h"
#include "host/Configuracao.h"
#include "host/Rotinas.h"
#include "platform/db/Charset.h"
#include "platform/os/Utf8.h"

namespace qor::helpers {
namespace {

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

constexpr auto kPasso = std::chrono::milliseconds(50);
constexpr int kBarraMaxima = 120;

// The robot's program: ROBOT_COMMAND of ServidorQOR.ini, relative to the robot's folder when it is
// not absolute; the robot's folder + "qorbot" by default.
fs::path ProgramaRobo() {
  const std::string configurado = host::Apara(host::LeIniServidor().LeTexto("SERVER", "ROBOT_COMMAND", ""));
  if (configurado.empty()) return PastaQorBot() / "qorbot";
  const fs::path programa(configurado);
  return programa.is_absolute() ? programa : PastaQorBot() / programa;
}

int Token() {
  thread_local std::mt19937 gerador{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 2147483646)(gerador);
}

// The name without its extension (of the last component only).
std::string SemExtensao(const std::string& nome) {
  const auto ponto = nome.rfind('.');
  const auto barra = nome.find_last_of("/\\");
  if (ponto == std::string::npos || (barra != std::string::npos && ponto < barra)) return nome;
  return nome.substr(0, ponto);
}

// The ".tmp" name: the first ".txt" of the file name replaced.
fs::path NomeTmp(const fs::path& arquivo) {
  std::string nome = arquivo.filename().string();
  if (const auto txt = nome.find(".txt"); txt != std::string::npos) nome.replace(txt, 4, ".tmp");
  return arquivo.parent_path() / nome;
}

bool Existe(const fs::path& arquivo) {
  std::error_code erro;
  return fs::exists(arquivo, erro);
}

void Dorme(Relogio::time_point prazo) {
  const auto agora = Relogio::now();
  if (agora < prazo) std::this_thread::sleep_for(std::min<Relogio::duration>(kPasso, prazo - agora));
}

// Deletes `arquivo`, retrying every 50 ms until it is gone or the deadline passes.
void Exclui(TfrStatusVisualTirel& janela, std::string_view aviso, const fs::path& arquivo, Relogio::time_point prazo) {
  janela.lbSegundo.setCaption(std::string(aviso) + arquivo.string());
  while (true) {
    std::error_code erro;
    fs::remove(arquivo, erro);
    if (!Existe(arquivo) || Relogio::now() >= prazo) return;
    Dorme(prazo);
  }
}

// Two lines in the robot's own text form, as for its settings file: WIN1252 with CR LF breaks.
void GravaComando(const fs::path& arquivo, const std::string& scriptName, const std::string& parametros) {
  std::ofstream saida(arquivo, std::ios::binary | std::ios::trunc);
  saida << db::Utf8ToWin1252(scriptName + "\r\n" + parametros + "\r\n");
  if (!saida.flush()) throw std::runtime_error("Não foi possível gravar o arquivo de comando " + arquivo.string());
}

// The result file as UTF-8: after a UTF-8 byte-order mark, or when it is well-formed UTF-8, as it
// is; otherwise read as the robot's WIN1252.
std::string TextoResultado(const fs::path& arquivo) {
  std::ifstream entrada(arquivo, std::ios::binary);
  std::ostringstream bytes;
  bytes << entrada.rdbuf();
  std::string texto = bytes.str();
  constexpr std::string_view kMarcaUtf8 = "\xEF\xBB\xBF";
  if (texto.starts_with(kMarcaUtf8)) return texto.substr(kMarcaUtf8.size());
  return os::ValidUtf8(texto, false) == texto ? texto : db::Win1252ToUtf8(texto);
}

// The result file's second non-empty line (a line is empty when blank once trimmed; the line
// itself is returned untrimmed), or "" when the file has fewer lines. LF or CR LF breaks.
std::string SegundaLinhaPreenchida(const fs::path& arquivo) {
  std::istringstream entrada(TextoResultado(arquivo));
  std::string linha;
  std::vector<std::string> linhas;
  while (std::getline(entrada, linha)) {
    if (!linha.empty() && linha.back() == '\r') linha.pop_back();
    linhas.push_back(linha);
  }
  if (linhas.size() < 2) return {};
  int preenchidas = 0;
  for (const std::string& l : linhas) {
    if (host::Apara(l).empty()) continue;
    if (++preenchidas == 2) return l;
  }
  return {};
}

}  // namespace

fs::path PastaQorBot() { return fs::path(host::PastaPrograma() + "qorbot/"); }

void ExecutaQorBot(const std::string& scriptName, const std::string& parametros, std::string& resultado, int modo,
                   std::chrono::milliseconds limite) {
  resultado.clear();
  const auto prazo = Relogio::now() + limite;
  const std::string sufixo = SemExtensao(scriptName) + std::to_string(Token()) + ".txt";

  TfrStatusVisualTirel janela;
  struct Fecha {
    TfrStatusVisualTirel& janela;
    ~Fecha() { janela.Finalize(); }
  } fecha{janela};
  janela.lbPrimeiro.setCaption("Buscando dados...");
  janela.setFuncaoCancelar({});

  const fs::path programa = ProgramaRobo();
  FinalizaProcesso(NomeRobo(programa));

  const fs::path pasta = PastaQorBot();
  const fs::path comando = pasta / ("command" + sufixo);
  const fs::path resposta = pasta / ("result" + sufixo);
  Exclui(janela, "Excluindo arquivo de comando: ", comando, prazo);
  Exclui(janela, "Excluindo arquivo de comando: ", NomeTmp(comando), prazo);
  Exclui(janela, "Excluindo arquivo de resultado: ", resposta, prazo);
  Exclui(janela, "Excluindo arquivo de resultado: ", NomeTmp(resposta), prazo);

  const fs::path comandoTmp = NomeTmp(comando);
  janela.lbSegundo.setCaption("Salvando arquivo de comando: " + comandoTmp.string());
  fs::create_directories(pasta);
  GravaComando(comandoTmp, scriptName, parametros);
  while (!Existe(comandoTmp) && Relogio::now() < prazo) Dorme(prazo);

  janela.lbSegundo.setCaption("Renomeando arquivo de comando: " + comando.string());
  fs::rename(comandoTmp, comando);

  janela.lbSegundo.setCaption("Iniciando qorbot...");
  int erro = 0;
  const std::vector<std::string> argumentos{modo == 1 ? "/browse" : "/hide", comando.string()};
  if (IniciaRobo(programa, argumentos, pasta, erro) < 0) {
    // No result can come from a robot that never started: the system's reason is the result at
    // once, without waiting out the limit.
    resultado = std::system_category().message(erro);
  } else {
    janela.lbSegundo.setCaption("Aguardando retorno...");
    janela.pbGeral.Max = kBarraMaxima;
    janela.pbGeral.Position = 0;
    int sonos = 0;
    while (!Existe(resposta) && Relogio::now() < prazo) {
      Dorme(prazo);
      ++sonos;
      // About once a second: after the first 20 sleeps, then after every 19.
      if (sonos >= 20 && (sonos - 20) % 19 == 0) {
        janela.pbGeral.Position = std::min(janela.pbGeral.Position + 1, kBarraMaxima);
      }
    }
    janela.pbGeral.Position = kBarraMaxima;
  }
  ColheRobos();

  if (resultado.empty()) {
    if (Existe(resposta)) {
      resultado = SegundaLinhaPreenchida(resposta);
    } else {
      resultado = "Arquivo não encontrado (" + resposta.string() + ") ou tempo limite alcançado.";
    }
  }
}

}  // namespace qor::helpers
