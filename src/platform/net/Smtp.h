// Sending one e-mail over SMTP with libcurl: the message composed here (headers, RFC 2047 names,
// quoted-printable text in the charset it declares, attachments in multipart/mixed), STARTTLS
// required and verified when asked for, a login only when asked for. Stateless; callable from any
// thread, each call with its own connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::net {

struct SmtpSettings {
  std::string host;
  int port = 25;
  std::string user;
  std::string password;        // never logged, never in an error text
  bool login = false;          // AUTH with user and password; none otherwise
  bool startTls = false;       // STARTTLS required (no plain-text fall-back), certificate and host verified
  std::string caFile;          // trusted CAs for the server's certificate; empty: the system's bundle
  std::chrono::seconds connectTimeout{30};    // connecting: TCP, greeting, STARTTLS and login
  std::chrono::seconds transferTimeout{120};  // the whole send, connection included
};

struct MailAddress {
  std::string address;
  std::string name;  // display name, UTF-8; may be empty
};

enum class MailPriority { Highest, High, Normal, Low, Lowest };

struct MailMessage {
  MailAddress from;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::vector<MailAddress> bcc;  // envelope only: never in a header
  std::string subject;           // UTF-8
  MailPriority priority = MailPriority::Normal;
  bool html = false;             // text/html, else text/plain
  std::string charset = "utf-8"; // the body's charset as sent (e.g. "windows-1252"); converted from UTF-8
  std::string body;              // UTF-8, lines ended by CR LF
  std::vector<std::filesystem::path> attachments;  // each sent as a file part named after the path
};

// A failed send: curl's own text, then the server's last reply when that was a refusal ("452
// 4.5.3 Too many recipients").
class SmtpError : public std::runtime_error {
 public:
  SmtpError(const std::string& message, std::string serverReply)
      : std::runtime_error(message), serverReply_(std::move(serverReply)) {}
  const std::string& ServerReply() const { return serverReply_; }

 private:
  std::string serverReply_;
};

// The message as it goes on the wire after DATA (CR LF line ends, no dot-stuffing). Header values
// lose any CR and LF. Throws std::runtime_error when an attachment cannot be read or the body
// cannot be converted to its charset.
std::string ComposeMessage(const MailMessage& message);

// Sends the message over one SMTP connection to every To, Cc and Bcc address. Throws SmtpError,
// also when the message cannot be composed (nothing is sent then).
void SendMail(const SmtpSettings& settings, const MailMessage& message);

}  // namespace qor::net
