/*
 * Builds the Portuguese messages about the installed Firebird: an error that blocks the server, or
 * empty when nothing does, plus the hint for a prepared Firebird 3 installation.
 */
#include "host/uMain.h"

namespace qor::host {

std::string MensagemVerificacaoFirebird(const TAmbienteFirebird& a) {
  // A version other than 2.5.1 is refused only when no client folder exists; with that folder, any
  // version passes.
  if (a.versao != "2.5.1" && !a.pastaClienteExiste)
    return "Você está com a versão " + a.versao +
           " do Firebird instalada. Para que o tirel funcione você deve ter a versão 2.5.1 do Firebird.";
  // With the FB3 marker present, the Classic-mode and Guardian checks are skipped.
  if (!a.marcadorFb3Existe) {
    if (a.servidorNaoClassic)
      return "O Firebird não está instalado em modo Classic. Apenas o modo Classic é compatível com o Tirel.";
    if (a.guardian)
      return "O Firebird Guardian está instalado e rodando. Provavelmente há outra instalação do Firebird "
             "ativa! Remova versões anteriores do Firebird.";
  }
  return {};
}

std::string DicaFirebird3(std::string_view pasta, std::string_view marcador, std::string_view arquivoIni) {
  return std::string("Para usar uma instalação do Firebird 3 preparada para o tirel, crie a pasta '") +
         std::string(pasta) + "' (BDCLI_FOLDER) e o arquivo marcador '" + std::string(marcador) +
         "' (FB3_MARKER), chaves da seção [SERVER] de " + std::string(arquivoIni) + ".";
}

}  // namespace qor::host
