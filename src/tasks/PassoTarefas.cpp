/*
 * Joins a step's failure prefix and message with two carriage returns between them.
 */
#include <string>

#include "tasks/PassoTarefas.h"

namespace qor::tasks {

std::string MensagemErro(std::string_view prefixo, std::string_view mensagem) {
  std::string texto(prefixo);
  texto += "\r\r";
  texto += mensagem;
  return texto;
}

}  // namespace qor::tasks
