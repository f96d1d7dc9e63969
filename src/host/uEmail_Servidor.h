// The server's e-mail sender, used by the workers that send mail (task notifications, the vendor
// link): a message's fields, and the SMTP settings either given by the caller or read from row 1
// of TSMTP_QOR on a connection of its own. Each user creates, uses and frees its own instance,
// on one thread.
#pragma once

#include <string>
#include <vector>

#include "platform/net/Smtp.h"

namespace qor::host {

enum class TContentType { ct_PlainText, ct_HTML };

struct TSMTPConfig {
  std::string Host;
  std::string Username;
  std::string Password;
  int Port = 0;
  std::string From_Address;
  bool Authentication = false;
  bool SSL_TSL = false;
};

struct TCC_Item {
  std::string eMail;
  std::string Nome;
};
using TCCList = std::vector<TCC_Item>;

class TEmail_Servidor {
 public:
  std::vector<std::string> Corpo;   // body lines, joined by CR LF
  net::MailPriority Prioridade = net::MailPriority::Highest;
  std::string Destinatario;         // one address or several separated by ","
  std::vector<std::string> Anexo;   // paths of files to attach
  std::string Remetente;            // empty: the SMTP user
  TContentType Tipo = TContentType::ct_PlainText;
  std::string Assunto;
  std::string Remetente_Nome;
  std::string Destinatario_Nome;    // the display name of the last recipient

  // Settings given by the caller; an empty Host means they come from TSMTP_QOR.
  std::string Host, Username, Password;
  int Port = 0;
  bool Authentication = false;
  bool SSL_TSL = false;

  // Adds the address unless it is there already (letter case ignored).
  void addCC(const std::string& Address, const std::string& Name);
  void addBCC(const std::string& Address, const std::string& Name);
  const TCCList& CC() const { return FCC; }
  const TCCList& BCC() const { return FBCC; }

  // Settles the settings of the next send. The SMTP connection itself is opened by the send and
  // closed after it, one per message; true once the settings name a server.
  bool Conectar();
  void Desconectar();
  // Sends the message (after Conectar when AutoConnect is false). Errors of connecting and sending
  // reach the caller as net::SmtpError; the password is never part of them.
  bool Enviar(bool AutoConnect);

  // The message as Enviar sends it: for tests and for callers that log what went out.
  net::MailMessage Mensagem() const;

 private:
  void CarregaConfiguracao();

  TCCList FCC;
  TCCList FBCC;
  TSMTPConfig FSMTPConfig;
  bool FConectado = false;
};

}  // namespace qor::host
