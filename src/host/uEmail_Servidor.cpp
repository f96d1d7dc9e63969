/*
 * Sends one e-mail per call to Enviar. Enviar can first call Conectar, which settles the SMTP
 * settings: the caller's fields, or row 1 of TSMTP_QOR when Host is empty. Mensagem then builds
 * the message from the public fields, and net::SendMail carries it. FConectado is the only state
 * kept between calls, and with AutoConnect it is cleared after the send, whether the send returned
 * or threw.
 */
#include "host/uEmail_Servidor.h"

#include <algorithm>
#include <cctype>

#include "host/Configuracao.h"
#include "host/Rotinas.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"

namespace qor::host {
namespace {

bool MesmoEndereco(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The first entry of an address wins: a later duplicate with another name is dropped, not updated.
void Acrescenta(TCCList& lista, const std::string& endereco, const std::string& nome) {
  for (const auto& item : lista)
    if (MesmoEndereco(item.eMail, endereco)) return;
  lista.push_back({endereco, nome});
}

}  // namespace

void TEmail_Servidor::addCC(const std::string& Address, const std::string& Name) { Acrescenta(FCC, Address, Name); }
void TEmail_Servidor::addBCC(const std::string& Address, const std::string& Name) { Acrescenta(FBCC, Address, Name); }

// The caller's fields are copied first, with From_Address empty. When a row is found, all of them
// are replaced. With no row, Host stays empty and Conectar throws.
void TEmail_Servidor::CarregaConfiguracao() {
  FSMTPConfig = TSMTPConfig{Host, Username, Password, Port, "", Authentication, SSL_TSL};
  if (!Host.empty()) return;
  db::Connection conexao;
  TUtilitarioServidorQOR::ConnectDB(conexao);
  auto tr = conexao.StartTransaction();
  auto q = tr.Query("select * from TSMTP_QOR where bdcodigo = 1");
  if (q.Next()) {
    const auto texto = [&](const char* c) { return q.IsNull(q.IndexOf(c)) ? std::string() : q.GetString(q.IndexOf(c)); };
    const auto logico = [&](const char* c) { return !q.IsNull(q.IndexOf(c)) && q.GetBool(q.IndexOf(c)); };
    FSMTPConfig.Host = texto("BDSERVIDOR");
    FSMTPConfig.Username = texto("BDUSUARIO");
    FSMTPConfig.Password = texto("BDSENHA");
    // A null port reads as 0, and Enviar then uses 25.
    FSMTPConfig.Port = q.IsNull(q.IndexOf("BDPORTA")) ? 0 : static_cast<int>(q.GetInt64(q.IndexOf("BDPORTA")));
    FSMTPConfig.From_Address = FSMTPConfig.Username;
    FSMTPConfig.Authentication = logico("BDAUTENTICACAO");
    FSMTPConfig.SSL_TSL = logico("BDSSL_TSL");
  }
  q.Close();
  tr.Commit();
}

bool TEmail_Servidor::Conectar() {
  CarregaConfiguracao();
  FConectado = !FSMTPConfig.Host.empty();
  if (!FConectado) throw net::SmtpError("Nenhum servidor SMTP configurado (TSMTP_QOR)", "");
  return FConectado;
}

void TEmail_Servidor::Desconectar() { FConectado = false; }

net::MailMessage TEmail_Servidor::Mensagem() const {
  net::MailMessage m;
  m.from = {Remetente.empty() ? FSMTPConfig.Username : Remetente, Remetente_Nome};
  m.subject = Assunto;
  m.priority = Prioridade;
  // "a@x, ,b@y" gives two recipients, because pieces that are empty after trimming are skipped.
  // Only the last recipient gets Destinatario_Nome.
  const std::vector<std::string> enderecos = Divide(Destinatario, ",");
  for (const auto& e : enderecos) {
    const std::string endereco = Apara(e);
    if (!endereco.empty()) m.to.push_back({endereco, ""});
  }
  if (!m.to.empty()) m.to.back().name = Destinatario_Nome;
  for (const auto& c : FCC) m.cc.push_back({c.eMail, c.Nome});
  for (const auto& c : FBCC) m.bcc.push_back({c.eMail, c.Nome});
  m.html = Tipo == TContentType::ct_HTML;
  // The HTML the workers write declares windows-1252 in its own head; the text follows it.
  m.charset = m.html ? "windows-1252" : "utf-8";
  // CR LF goes between lines but not after the last: {"x","y"} becomes "x\r\ny".
  for (std::size_t i = 0; i < Corpo.size(); ++i) m.body += (i ? "\r\n" : "") + Corpo[i];
  for (const auto& a : Anexo) m.attachments.emplace_back(a);
  return m;
}

bool TEmail_Servidor::Enviar(bool AutoConnect) {
  // When AutoConnect is false, the result is false even after a successful send. Nothing is sent
  // unless Conectar ran earlier.
  bool resultado = AutoConnect ? Conectar() : false;
  if (!FConectado) return resultado;
  const net::MailMessage m = Mensagem();
  if (m.to.empty()) throw net::SmtpError("Nenhum destinatário informado", "");
  net::SmtpSettings s;
  s.host = FSMTPConfig.Host;
  s.port = FSMTPConfig.Port > 0 ? FSMTPConfig.Port : 25;
  s.user = FSMTPConfig.Username;
  s.password = FSMTPConfig.Password;
  s.login = FSMTPConfig.Authentication;
  s.startTls = FSMTPConfig.SSL_TSL;
  s.caFile = LeIniServidor().LeTexto("SERVER", "SMTP_CA_FILE", "");
  try {
    net::SendMail(s, m);
  } catch (...) {
    // Clears FConectado before rethrowing, as the success path does, so a send error leaves the
    // same state.
    if (AutoConnect) Desconectar();
    throw;
  }
  if (AutoConnect) Desconectar();
  return resultado;
}

}  // namespace qor::host
