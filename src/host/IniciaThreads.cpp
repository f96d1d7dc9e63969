#include <filesystem>
#include <mutex>

#include "host/Configuracao.h"
#include "host/Rotinas.h"
#include "host/Trabalhadores.h"
#include "host/uClassesServidorQOR.h"
#include "platform/os/Files.h"

namespace qor::host {

std::string TUtilitarioServidorQOR::PastaExportacao() {
  std::string pasta = LeIniServidor().LeTexto("SERVER", "EXPORT_FOLDER", "");
  if (pasta.empty()) {
    // As the suite lays out its folders: ".../servidor/" beside ".../modulos/temp/", where the
    // desktop modules read the exported files.
    pasta = PastaPrograma();
    std::string lower = pasta;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("/servidor/");
    if (at != std::string::npos) pasta.replace(at, 10, "/modulos/temp/");
  }
  if (pasta.back() != '/') pasta += '/';
  return pasta;
}

void TUtilitarioServidorQOR::ApagaSobrasExportacao() {
  for (const std::string& arquivo : ListaArquivos(PastaExportacao() + "DAOSearch*.tmp", os::kAttrAnyFile, true, false)) {
    std::error_code ignored;  // a file another process holds stays for the next start
    std::filesystem::remove(arquivo, ignored);
  }
}

void TUtilitarioServidorQOR::Iniciar_ThreadPlexa() {
  // The leftovers go before the first start, once, whether or not a worker is registered.
  static std::once_flag limpeza;
  std::call_once(limpeza, [] { ApagaSobrasExportacao(); });
  IniciaTrabalhador(TipoTrabalhador::Plexa);
}

void TUtilitarioServidorQOR::Iniciar_ThreadTarefas() { IniciaTrabalhador(TipoTrabalhador::Tarefas); }
void TUtilitarioServidorQOR::Iniciar_ThreadKaleo() { IniciaTrabalhador(TipoTrabalhador::Kaleo); }
void TUtilitarioServidorQOR::Iniciar_ThreadFluvia() { IniciaTrabalhador(TipoTrabalhador::Fluvia); }
void TUtilitarioServidorQOR::Iniciar_ThreadQCESocial() { IniciaTrabalhador(TipoTrabalhador::QCESocial); }
void TUtilitarioServidorQOR::Iniciar_ThreadQCKaleo() { IniciaTrabalhador(TipoTrabalhador::QCKaleo); }

}  // namespace qor::host
