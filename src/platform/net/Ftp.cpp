// FTP over libcurl: each operation is one request on the session's curl handle (reset between
// requests, which keeps its live connection), with the current folder as the URL's path.
#include "platform/net/Ftp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <system_error>

#include "platform/net/Curl.h"

namespace qor::net {
namespace {

// A folder as this client keeps it: relative to the login folder unless absolute.
struct FolderPath {
  bool absolute = false;
  std::vector<std::string> parts;
};

// A folder as error texts show it.
std::string Shown(const std::string& folder) { return folder.empty() ? "the login folder" : "\"" + folder + "\""; }

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

FolderPath Resolve(FolderPath base, std::string_view change) {
  if (change.starts_with('/')) base = FolderPath{true, {}};
  std::size_t start = 0;
  while (start <= change.size()) {
    std::size_t slash = change.find('/', start);
    if (slash == std::string_view::npos) slash = change.size();
    const std::string_view part = change.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      base.parts.emplace_back(part);
    } else if (!base.parts.empty() && base.parts.back() != "..") {
      base.parts.pop_back();
    } else if (!base.absolute) {
      base.parts.emplace_back("..");  // above the login folder: only the server knows what is there
    }
  }
  return base;
}

FolderPath ParseFolder(std::string_view text) { return Resolve(FolderPath{}, text); }

std::string FolderText(const FolderPath& folder) {
  std::string text = folder.absolute ? "/" : "";
  for (std::size_t i = 0; i < folder.parts.size(); ++i) {
    if (i > 0) text += '/';
    text += folder.parts[i];
  }
  return text;
}

std::string PercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The URL path of a folder, ending in "/". A leading "%2F" makes curl change to the absolute path;
// without it curl starts from the login folder.
std::string FolderUrlPath(const FolderPath& folder) {
  std::string path = folder.absolute ? "/%2F" : "/";
  for (const auto& part : folder.parts) path += PercentEncoded(part) + "/";
  if (folder.absolute && folder.parts.empty()) path += "/";
  return path;
}

// "a/b/name" split into its folder and its name; the name may not be empty.
std::pair<std::string, std::string> SplitRemote(const std::string& remote) {
  const std::size_t slash = remote.rfind('/');
  std::pair<std::string, std::string> split;
  if (slash == std::string::npos) {
    split.second = remote;
  } else {
    split.first = slash == 0 ? "/" : remote.substr(0, slash);
    split.second = remote.substr(slash + 1);
  }
  if (split.second.empty() || split.second == "." || split.second == "..") {
    throw FtpError("no file name in the FTP path \"" + remote + "\"", "");
  }
  return split;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = lf + 1;
  }
  return lines;
}

void Check(CURLcode code) {
  if (code != CURLE_OK) throw FtpError(std::string("cannot set up the FTP request: ") + curl_easy_strerror(code), "");
}

long Seconds(std::chrono::seconds value) {
  return static_cast<long>(std::max<std::chrono::seconds::rep>(1, value.count()));
}

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// A local file opened only when first needed, closed (and checked) at the end.
class LocalFile {
 public:
  LocalFile(std::filesystem::path path, const char* mode) : path_(std::move(path)), mode_(mode) {}
  ~LocalFile() {
    if (file_ != nullptr) std::fclose(file_);  // only after a failure, which is reported already
  }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  void Write(std::string_view bytes) {
    Open();
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      throw FtpError("cannot write " + path_.string() + ": " + ErrnoText(errno), "");
    }
  }

  void Finish() {
    Open();
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) throw FtpError("cannot write " + path_.string() + ": " + ErrnoText(errno), "");
  }

 private:
  void Open() {
    if (file_ != nullptr) return;
    file_ = std::fopen(path_.c_str(), mode_);
    if (file_ == nullptr) throw FtpError("cannot open " + path_.string() + ": " + ErrnoText(errno), "");
  }

  std::filesystem::path path_;
  const char* mode_;
  std::FILE* file_ = nullptr;
};

}  // namespace

struct FtpClient::Session {
  Session() : handle(curl_easy_init(), curl_easy_cleanup) {
    if (!handle) throw FtpError("cannot create a curl handle", "");
  }
  std::unique_ptr<CURL, void (*)(CURL*)> handle;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  ServerReplies replies;
};

// One request on the session. The callbacks may not let an exception through curl: they keep it
// here and the request rethrows it once curl returns.
struct FtpClient::Request {
  std::string what;  // "list \"sub\"": names the request in an error text
  std::string url;
  bool noBody = false;
  bool listOnly = false;
  std::string customRequest;  // replaces LIST/NLST for a directory listing
  std::string postQuote;      // a command sent after the request, in the URL's folder
  bool fileTime = false;
  std::int64_t resumeFrom = 0;
  std::function<void(std::string_view)> sink;          // downloaded bytes
  std::function<std::size_t(char*, std::size_t)> source;  // bytes to upload, 0 at the end
  std::int64_t uploadSize = -1;
  std::time_t fileTimeResult = -1;
  std::exception_ptr failure;
};

namespace {

std::size_t OnDownload(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<std::pair<std::function<void(std::string_view)>*, std::exception_ptr*>*>(user);
  try {
    (*sink->first)(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    *sink->second = std::current_exception();
    return 0;  // curl ends the transfer with a write error; the kept exception says why
  }
}

std::size_t OnUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<std::pair<std::function<std::size_t(char*, std::size_t)>*, std::exception_ptr*>*>(user);
  try {
    return (*source->first)(buffer, size * count);
  } catch (...) {
    *source->second = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace

FtpClient::FtpClient() = default;

FtpClient::~FtpClient() = default;

void FtpClient::Connect() {
  Disconnect();
  try {
    InitCurlOnce();
  } catch (const std::runtime_error& error) {
    throw FtpError(error.what(), "");  // callers of this client handle one kind of failure
  }
  currentDir_.clear();
  session_ = std::make_unique<Session>();
  Request request;
  request.what = "log in";
  request.url = FolderUrl("");
  request.noBody = true;  // the login (USER, PASS, PWD) and nothing more
  try {
    Perform(request);
  } catch (...) {
    session_.reset();
    throw;
  }
}

void FtpClient::Disconnect() { session_.reset(); }

void FtpClient::ChangeDir(const std::string& folder) {
  const std::string target = FolderText(Resolve(ParseFolder(currentDir_), folder));
  Request request;
  request.what = "change to " + Shown(target);
  request.url = FolderUrl(target);
  request.noBody = true;  // only the CWD
  Perform(request);
  currentDir_ = target;
}

std::vector<std::string> FtpClient::List(const std::string& specifier, bool details) {
  if (HasLineBreak(specifier)) throw FtpError("invalid FTP listing specifier", "");
  Request request;
  request.what = "list " + Shown(currentDir_);
  request.url = FolderUrl(currentDir_);
  request.listOnly = !details;
  if (!specifier.empty()) request.customRequest = std::string(details ? "LIST " : "NLST ") + specifier;
  std::string text;
  request.sink = [&text](std::string_view bytes) { text.append(bytes); };
  Perform(request);
  return Lines(text);
}

void FtpClient::Get(const std::string& remote, const std::filesystem::path& local, bool canOverwrite, bool resume) {
  std::error_code error;
  const bool exists = std::filesystem::exists(local, error);
  if (exists && !canOverwrite && !resume) throw FtpError("the local file " + local.string() + " already exists", "");
  Request request;
  request.what = "download \"" + remote + "\"";
  request.url = FileUrl(remote);
  const bool append = exists && resume;
  if (append) request.resumeFrom = static_cast<std::int64_t>(std::filesystem::file_size(local));
  LocalFile file(local, append ? "ab" : "wb");
  request.sink = [&file](std::string_view bytes) { file.Write(bytes); };
  Perform(request);
  file.Finish();
}

std::string FtpClient::GetString(const std::string& remote) {
  Request request;
  request.what = "download \"" + remote + "\"";
  request.url = FileUrl(remote);
  std::string data;
  request.sink = [&data](std::string_view bytes) { data.append(bytes); };
  Perform(request);
  return data;
}

void FtpClient::Put(const std::filesystem::path& local, const std::string& remote) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(local.c_str(), "rb"), std::fclose);
  if (!file) throw FtpError("cannot open " + local.string() + ": " + ErrnoText(errno), "");
  Request request;
  request.what = "upload \"" + remote + "\"";
  request.url = FileUrl(remote);
  std::error_code sizeError;
  const auto size = std::filesystem::file_size(local, sizeError);
  if (!sizeError) request.uploadSize = static_cast<std::int64_t>(size);
  request.source = [&file, &local](char* buffer, std::size_t room) {
    const std::size_t n = std::fread(buffer, 1, room, file.get());
    if (n == 0 && std::ferror(file.get())) throw FtpError("cannot read " + local.string(), "");
    return n;
  };
  Perform(request);
}

void FtpClient::PutString(std::string_view data, const std::string& remote) {
  Request request;
  request.what = "upload \"" + remote + "\"";
  request.url = FileUrl(remote);
  request.uploadSize = static_cast<std::int64_t>(data.size());
  std::size_t offset = 0;
  request.source = [data, &offset](char* buffer, std::size_t room) {
    const std::size_t n = std::min(room, data.size() - offset);
    std::copy_n(data.data() + offset, n, buffer);
    offset += n;
    return n;
  };
  Perform(request);
}

void FtpClient::Delete(const std::string& remote) {
  const auto [folder, name] = SplitRemote(remote);
  if (HasLineBreak(name)) throw FtpError("invalid FTP file name", "");
  Request request;
  request.what = "delete \"" + remote + "\"";
  request.url = FolderUrl(FolderText(Resolve(ParseFolder(currentDir_), folder)));
  request.noBody = true;  // CWD to the folder, then the DELE
  request.postQuote = "DELE " + name;
  Perform(request);
}

std::time_t FtpClient::ModificationTime(const std::string& remote) {
  Request request;
  request.what = "read the time of \"" + remote + "\"";
  request.url = FileUrl(remote);
  request.noBody = true;
  request.fileTime = true;
  Perform(request);
  return request.fileTimeResult < 0 ? 0 : request.fileTimeResult;  // curl's -1: the server gave none
}

std::string FtpClient::FolderUrl(const std::string& folder) const {
  const bool ipv6 = host_.find(':') != std::string::npos && !host_.starts_with('[');
  return "ftp://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) +
         FolderUrlPath(ParseFolder(folder));
}

std::string FtpClient::FileUrl(const std::string& remote) const {
  const auto [folder, name] = SplitRemote(remote);
  return FolderUrl(FolderText(Resolve(ParseFolder(currentDir_), folder))) + PercentEncoded(name);
}

void FtpClient::Perform(Request& request) {
  if (!session_) throw FtpError("not connected to an FTP server (" + request.what + ")", "");
  if (host_.empty() || HasLineBreak(host_)) throw FtpError("no valid FTP server set", "");
  CURL* h = session_->handle.get();
  curl_easy_reset(h);  // the live connection stays; options of the previous request go
  session_->errorBuffer[0] = '\0';
  session_->replies.Clear();
  std::pair sink(&request.sink, &request.failure);
  std::pair source(&request.source, &request.failure);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> postQuote(nullptr, curl_slist_free_all);

  Check(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  Check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp"));
  Check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  Check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, session_->errorBuffer));
  CaptureServerReplies(h, &session_->replies);
  Check(curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str()));
  Check(curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str()));
  Check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, Seconds(connectTimeout_)));
  Check(curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, Seconds(connectTimeout_)));
  Check(curl_easy_setopt(h, CURLOPT_ACCEPTTIMEOUT_MS, Seconds(connectTimeout_) * 1000L));
  Check(curl_easy_setopt(h, CURLOPT_TIMEOUT, Seconds(transferTimeout_)));
  // One CWD per folder change instead of one per path level.
  Check(curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD)));
  if (!passive_) Check(curl_easy_setopt(h, CURLOPT_FTPPORT, "-"));  // PORT/EPRT on the control connection's address
  if (transferType_ == FtpTransferType::Ascii) Check(curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, 1L));
  if (request.noBody) Check(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  if (request.listOnly) Check(curl_easy_setopt(h, CURLOPT_DIRLISTONLY, 1L));
  if (!request.customRequest.empty()) Check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.customRequest.c_str()));
  if (!request.postQuote.empty()) {
    postQuote.reset(curl_slist_append(nullptr, request.postQuote.c_str()));
    if (!postQuote) throw FtpError("out of memory preparing an FTP command", "");
    Check(curl_easy_setopt(h, CURLOPT_POSTQUOTE, postQuote.get()));
  }
  if (request.fileTime) Check(curl_easy_setopt(h, CURLOPT_FILETIME, 1L));
  if (request.resumeFrom > 0) {
    Check(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.resumeFrom)));
  }
  // Always set: curl would otherwise print what a request without a body reports ("Last-Modified:").
  if (!request.sink) request.sink = [](std::string_view) {};
  Check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnDownload));
  Check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink));
  if (request.source) {
    Check(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
    Check(curl_easy_setopt(h, CURLOPT_READFUNCTION, OnUpload));
    Check(curl_easy_setopt(h, CURLOPT_READDATA, &source));
    if (request.uploadSize >= 0) {
      Check(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.uploadSize)));
    }
  }

  const CURLcode code = curl_easy_perform(h);
  if (request.failure) std::rethrow_exception(request.failure);
  if (code == CURLE_OK) {
    if (request.fileTime) {
      curl_off_t time = -1;
      Check(curl_easy_getinfo(h, CURLINFO_FILETIME_T, &time));
      request.fileTimeResult = static_cast<std::time_t>(time);
    }
    return;
  }
  // curl's texts and the server's replies never hold the password: it only travels in a command.
  std::string text = "cannot " + request.what + " on " + host_ + ":" + std::to_string(port_) + ": " +
                     (session_->errorBuffer[0] != '\0' ? std::string(session_->errorBuffer)
                                                       : std::string(curl_easy_strerror(code)));
  std::string reply = session_->replies.Last();
  // Only a refusal (4xx, 5xx) explains the failure; a greeting or a "150 opening" would mislead.
  const bool refusal = !reply.empty() && (reply[0] == '4' || reply[0] == '5');
  if (refusal) text += ": " + reply;
  throw FtpError(text, refusal ? std::move(reply) : std::string());
}

}  // namespace qor::net
