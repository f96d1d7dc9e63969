// SMTP sending over libcurl: the MIME message composed here, handed to curl's SMTP upload with
// STARTTLS, verification and login set as the settings ask.
#include "platform/net/Smtp.h"

#include <curl/curl.h>
#include <iconv.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

#include "platform/net/Curl.h"
#include "platform/os/Base64.h"
#include "platform/os/Files.h"

namespace qor::net {
namespace {

constexpr std::size_t kMaxHeaderLine = 76;  // lines holding encoded-words may not be longer
constexpr std::size_t kMaxEncodedWord = 75;
constexpr std::string_view kWordPrefix = "=?UTF-8?B?";
constexpr std::string_view kWordSuffix = "?=";
constexpr std::size_t kMaxQuotedPrintableLine = 76;
constexpr std::size_t kBase64LineLength = 76;

std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

bool IsPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool IsUtf8Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence starting `text` as far as it is well formed; at least 1.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t expected = 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    expected = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    expected = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    expected = 4;
  std::size_t length = 1;
  while (length < expected && length < text.size() && IsUtf8Continuation(static_cast<unsigned char>(text[length]))) {
    ++length;
  }
  return length;
}

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("cannot draw random bytes for the mail message");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

// One header field, folded before a token that would carry its line past 76 characters.
class HeaderField {
 public:
  explicit HeaderField(std::string_view name) : text_(name), column_(name.size() + 1) { text_ += ':'; }

  // Appends " token", on a continuation line when it does not fit on the current one.
  void Add(std::string_view token) {
    if (lineHasToken_ && column_ + 1 + token.size() > kMaxHeaderLine) {
      text_ += "\r\n";
      column_ = 0;
    }
    text_ += ' ';
    text_ += token;
    column_ += 1 + token.size();
    lineHasToken_ = true;
  }

  // UTF-8 text as RFC 2047 B encoded-words, each holding whole characters and sized to the room
  // left on its line.
  void AddEncoded(std::string_view utf8) {
    constexpr std::size_t kOverhead = kWordPrefix.size() + kWordSuffix.size();
    constexpr std::size_t kMinWord = kOverhead + 8;  // room for one 4-byte character
    std::size_t pos = 0;
    while (pos < utf8.size()) {
      std::size_t room = kMaxHeaderLine - std::min(kMaxHeaderLine, column_ + 1);
      if (room < kMinWord) room = kMaxHeaderLine - 1;  // Add() will fold
      room = std::min(room, kMaxEncodedWord);
      const std::size_t maxBytes = (room - kOverhead) / 4 * 3;
      std::size_t end = std::min(utf8.size(), pos + maxBytes);
      while (end > pos && end < utf8.size() && IsUtf8Continuation(static_cast<unsigned char>(utf8[end]))) --end;
      if (end == pos) end = std::min(utf8.size(), pos + maxBytes);  // no boundary: not UTF-8 anyway
      std::string word(kWordPrefix);
      word += os::Base64Encode(utf8.substr(pos, end - pos));
      word += kWordSuffix;
      Add(word);
      pos = end;
    }
  }

  std::string Finish() const { return text_ + "\r\n"; }

 private:
  std::string text_;
  std::size_t column_;
  bool lineHasToken_ = false;
};

// Unstructured text such as the subject: words folded at blanks when plain printable ASCII,
// else encoded-words. "=?" and over-long words force the encoding so no reader misparses them.
void AddText(HeaderField& field, std::string_view utf8) {
  bool plain = IsPrintableAscii(utf8) && utf8.find("=?") == std::string_view::npos;
  std::vector<std::string_view> words;
  for (std::size_t pos = 0; plain && pos <= utf8.size();) {
    const std::size_t blank = std::min(utf8.find(' ', pos), utf8.size());
    words.push_back(utf8.substr(pos, blank - pos));
    if (words.back().size() > 60) plain = false;
    pos = blank + 1;
  }
  if (!plain) return field.AddEncoded(utf8);
  for (std::string_view word : words) field.Add(word);
}

std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// "name" <address>, the name encoded when it is not plain ASCII; a trailing separator when more follow.
void AddMailbox(HeaderField& field, const MailAddress& mailbox, std::string_view separator) {
  const std::string name = WithoutLineBreaks(mailbox.name);
  const std::string address = WithoutLineBreaks(mailbox.address);
  if (name.empty()) return field.Add(address + std::string(separator));
  if (IsPrintableAscii(name) && name.find("=?") == std::string::npos) {
    field.Add(QuotedString(name));
  } else {
    field.AddEncoded(name);
  }
  field.Add("<" + address + ">" + std::string(separator));
}

std::string AddressField(std::string_view name, const std::vector<MailAddress>& list) {
  HeaderField field(name);
  for (std::size_t i = 0; i < list.size(); ++i) AddMailbox(field, list[i], i + 1 < list.size() ? "," : "");
  return field.Finish();
}

// RFC 5322 date in local time, spelled out here so no locale can change it.
std::string DateValue(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&now, &tm);
  const long offsetMinutes = tm.tm_gmtoff / 60;
  const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offsetMinutes < 0 ? '-' : '+',
                absolute / 60, absolute % 60);
  return text;
}

std::string MessageId(const MailAddress& from, std::time_t now) {
  std::string domain;
  const std::string address = WithoutLineBreaks(from.address);
  const std::size_t at = address.rfind('@');
  if (at != std::string::npos) {
    for (char c : address.substr(at + 1)) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') domain += c;
    }
  }
  if (domain.empty()) domain = "localhost";
  return "<" + RandomHex(16) + "." + std::to_string(now) + "@" + domain + ">";
}

std::string PriorityFields(MailPriority priority) {
  switch (priority) {
    case MailPriority::Highest:
      return "X-Priority: 1 (Highest)\r\nImportance: High\r\n";
    case MailPriority::High:
      return "X-Priority: 2 (High)\r\nImportance: High\r\n";
    case MailPriority::Normal:
      break;
    case MailPriority::Low:
      return "X-Priority: 4 (Low)\r\nImportance: Low\r\n";
    case MailPriority::Lowest:
      return "X-Priority: 5 (Lowest)\r\nImportance: Low\r\n";
  }
  return "X-Priority: 3 (Normal)\r\nImportance: Normal\r\n";
}

bool IsUtf8Charset(std::string_view charset) {
  std::string lower;
  for (char c : charset) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.empty() || lower == "utf-8" || lower == "utf8";
}

// The charset as it goes into the Content-Type parameter: a MIME token, nothing that could end it.
std::string CharsetToken(const std::string& charset) {
  if (charset.empty()) return "utf-8";
  for (char c : charset) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':') {
      throw std::runtime_error("invalid mail charset name \"" + WithoutLineBreaks(charset) + "\"");
    }
  }
  return charset;
}

// UTF-8 text in `charset`; a character the charset lacks (or a malformed sequence) becomes '?'.
std::string ConvertFromUtf8(std::string_view text, const std::string& charset) {
  if (IsUtf8Charset(charset)) return std::string(text);
  iconv_t converter = iconv_open(charset.c_str(), "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("cannot convert the mail text to charset \"" + charset + "\"");
  }
  const std::unique_ptr<void, int (*)(iconv_t)> closer(converter, iconv_close);
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(text.data());  // iconv's signature; it does not write the input
  std::size_t inLeft = text.size();
  for (bool flushing = false;;) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t result = flushing ? iconv(converter, nullptr, nullptr, &outPtr, &outLeft)
                                        : iconv(converter, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (result == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      if (flushing || (errno != EILSEQ && errno != EINVAL)) {
        throw std::runtime_error("cannot convert the mail text to charset \"" + charset + "\"");
      }
      const std::size_t skip = Utf8SequenceLength(std::string_view(in, inLeft));
      out += '?';
      in += skip;
      inLeft -= skip;
      continue;
    }
    if (flushing) return out;
    if (inLeft == 0) flushing = true;  // stateful charsets may still owe a shift sequence
  }
}

// One line of quoted-printable text: soft breaks keep encoded lines within 76 characters and never
// split an escape; blanks at the end of the line are escaped so transports cannot strip them.
void EncodeQuotedPrintableLine(std::string_view line, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    char token[3] = {static_cast<char>(c), 0, 0};
    std::size_t length = 1;
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
    if (!literal) {
      token[0] = '=';
      token[1] = kHex[c >> 4];
      token[2] = kHex[c & 0x0F];
      length = 3;
    }
    // The "=" of a soft break needs one column unless this token ends the line.
    const std::size_t limit = last ? kMaxQuotedPrintableLine : kMaxQuotedPrintableLine - 1;
    if (column + length > limit) {
      out += "=\r\n";
      column = 0;
    }
    out.append(token, length);
    column += length;
  }
}

// Quoted-printable with CR LF (or a bare LF) as hard line breaks; a lone CR is escaped.
std::string QuotedPrintable(std::string_view bytes) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) {
      EncodeQuotedPrintableLine(bytes.substr(start), out);
      return out;
    }
    const std::size_t end = (lf > start && bytes[lf - 1] == '\r') ? lf - 1 : lf;
    EncodeQuotedPrintableLine(bytes.substr(start, end - start), out);
    out += "\r\n";
    start = lf + 1;
  }
}

std::string Base64Lines(std::string_view bytes) {
  const std::string encoded = os::Base64Encode(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < encoded.size(); pos += kBase64LineLength) {
    out += encoded.substr(pos, kBase64LineLength);
    out += "\r\n";
  }
  return out;
}

std::string MediaTypeOf(const std::filesystem::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".pdf", "application/pdf"}, {".xml", "application/xml"}, {".zip", "application/zip"}, {".txt", "text/plain"},
      {".csv", "text/csv"},        {".htm", "text/html"},       {".html", "text/html"},      {".png", "image/png"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}};
  std::string extension = file.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [suffix, type] : kTypes) {
    if (extension == suffix) return std::string(type);
  }
  return "application/octet-stream";
}

// RFC 2231 value: UTF-8 bytes, everything but attribute characters percent-escaped.
std::string ExtendedParameterValue(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kSafe = "!#$&+-.^_`|~";
  std::string out = "UTF-8''";
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) && c < 0x80) {
      out += ch;
    } else if (kSafe.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string AttachmentPart(const std::filesystem::path& file) {
  const std::string bytes = os::ReadFileBytes(file);
  const std::string name = WithoutLineBreaks(file.filename().string());
  std::string part = "Content-Type: " + MediaTypeOf(file);
  if (IsPrintableAscii(name)) {
    part += "; name=" + QuotedString(name) + "\r\n";
    part += "Content-Disposition: attachment; filename=" + QuotedString(name) + "\r\n";
  } else {
    part += "\r\nContent-Disposition: attachment;\r\n filename*=" + ExtendedParameterValue(name) + "\r\n";
  }
  part += "Content-Transfer-Encoding: base64\r\n\r\n";
  part += Base64Lines(bytes);
  return part;
}

std::string TextPart(const MailMessage& message) {
  const std::string charset = CharsetToken(message.charset);
  std::string part = std::string("Content-Type: ") + (message.html ? "text/html" : "text/plain") +
                     "; charset=" + charset + "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  part += QuotedPrintable(ConvertFromUtf8(message.body, charset));
  return part;
}

}  // namespace

std::string ComposeMessage(const MailMessage& message) {
  const std::time_t now = std::time(nullptr);
  std::string text = "Date: " + DateValue(now) + "\r\n";
  {
    HeaderField from("From");
    AddMailbox(from, message.from, "");
    text += from.Finish();
  }
  if (!message.to.empty()) text += AddressField("To", message.to);
  if (!message.cc.empty()) text += AddressField("Cc", message.cc);
  {
    HeaderField subject("Subject");
    AddText(subject, WithoutLineBreaks(message.subject));
    text += subject.Finish();
  }
  text += "Message-ID: " + MessageId(message.from, now) + "\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += PriorityFields(message.priority);
  if (message.attachments.empty()) {
    text += TextPart(message);
    if (!text.ends_with("\r\n")) text += "\r\n";  // SMTP data always ends with a line break
    return text;
  }
  // "=_" can occur neither in quoted-printable nor in Base64 text, so no part can hold the boundary.
  const std::string boundary = "=_qor_" + RandomHex(16);
  text += "Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\"\r\n\r\n";
  text += "This is a multi-part message in MIME format.\r\n";
  text += "\r\n--" + boundary + "\r\n" + TextPart(message);
  for (const auto& file : message.attachments) text += "\r\n--" + boundary + "\r\n" + AttachmentPart(file);
  text += "\r\n--" + boundary + "--\r\n";
  return text;
}

namespace {


struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::copy_n(upload->data.data() + upload->offset, n, buffer);
  upload->offset += n;
  return n;
}

void Check(CURLcode code) {
  if (code != CURLE_OK)
    throw SmtpError(std::string("cannot set up the SMTP transfer: ") + curl_easy_strerror(code), "");
}

long Seconds(std::chrono::seconds value) {
  return static_cast<long>(std::max<std::chrono::seconds::rep>(1, value.count()));
}

std::string SmtpUrl(const SmtpSettings& settings) {
  const std::string host = WithoutLineBreaks(settings.host);
  if (host.empty()) throw SmtpError("no SMTP server set", "");
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return "smtp://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(settings.port);
}

}  // namespace

void SendMail(const SmtpSettings& settings, const MailMessage& message) {
  try {
    InitCurlOnce();
  } catch (const std::runtime_error& error) {
    throw SmtpError(error.what(), "");  // callers of SendMail handle one kind of failure
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> recipients(nullptr, curl_slist_free_all);
  for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
    for (const auto& mailbox : *list) {
      const std::string address = "<" + WithoutLineBreaks(mailbox.address) + ">";
      curl_slist* grown = curl_slist_append(recipients.get(), address.c_str());
      if (grown == nullptr) throw SmtpError("out of memory listing the mail recipients", "");
      recipients.release();
      recipients.reset(grown);
    }
  }
  if (!recipients) throw SmtpError("the mail message has no recipient", "");

  std::string text;
  try {
    text = ComposeMessage(message);
  } catch (const std::runtime_error& error) {
    throw SmtpError(error.what(), "");  // callers of SendMail handle one kind of failure
  }
  const std::string url = SmtpUrl(settings);
  const std::string from = "<" + WithoutLineBreaks(message.from.address) + ">";
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw SmtpError("cannot create a curl handle", "");
  CURL* h = curl.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  ServerReplies replies;
  Upload upload{text};

  Check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  Check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  Check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer));
  CaptureServerReplies(h, &replies);
  Check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, Seconds(settings.connectTimeout)));
  Check(curl_easy_setopt(h, CURLOPT_TIMEOUT, Seconds(settings.transferTimeout)));
  Check(curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str()));
  Check(curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get()));
  Check(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
  Check(curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload));
  Check(curl_easy_setopt(h, CURLOPT_READDATA, &upload));
  Check(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size())));
  if (settings.startTls) {
    Check(curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)));
    Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!settings.caFile.empty()) Check(curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str()));
  }
  if (settings.login) {
    Check(curl_easy_setopt(h, CURLOPT_USERNAME, settings.user.c_str()));
    Check(curl_easy_setopt(h, CURLOPT_PASSWORD, settings.password.c_str()));
  }

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) return;
  // curl's texts and the server's replies never hold the password: it only travels in commands.
  std::string what = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
  std::string reply = replies.Last();
  // Only a refusal (4xx, 5xx) explains the failure; the greeting before a failed TLS handshake
  // would only mislead.
  const bool recusa = !reply.empty() && (reply[0] == '4' || reply[0] == '5');
  if (recusa) what += ": " + reply;
  throw SmtpError(what, recusa ? std::move(reply) : std::string());
}

}  // namespace qor::net
