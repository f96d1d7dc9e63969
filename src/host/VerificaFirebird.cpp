#include "host/uMain.h"

namespace qor::host {

std::string MensagemVerificacaoFirebird(const TAmbienteFirebird& a) {
  if (a.versao != "2.5.1" && !a.pastaClienteExiste)
    return "Você está com a versão " + a.versao +
           " do Firebird instalada. Para que o tirel funcione você deve ter a versão 2.5.1 do Firebird.";
  if (!a.marcadorFb3Existe) {
    if (a.servidorNaoClassic)
      return "O Firebird não está instalado em modo Classic. Apenas o modo Classic é compatível com o Tirel.";
    if (a.guardian)
      return "O Firebird Guardian está instalado e rodando. Provavelmente há outra instalação do Firebird "
             "ativa! Remova versões anteriores do Firebird.";
  }
  return {};
}

}  // namespace qor::host
