// Mask-based file listing over std::filesystem, and whole-file reads over POSIX calls.
#include "platform/os/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/os/AsciiText.h"
#include "platform/os/WildcardMatch.h"

namespace qor::os {
namespace fs = std::filesystem;
namespace {

struct MaskPart {
  std::string folder;  // as written in the mask, with its trailing '/', or "" for the current folder
  std::string pattern;
};

std::vector<MaskPart> SplitMask(std::string_view mask) {
  std::vector<MaskPart> parts;
  while (!mask.empty()) {
    const auto semicolon = mask.find(';');
    const std::string_view piece = TrimBlanks(mask.substr(0, semicolon));
    mask = semicolon == std::string_view::npos ? std::string_view{} : mask.substr(semicolon + 1);
    if (piece.empty()) continue;
    const auto slash = piece.rfind('/');
    MaskPart part;
    if (slash != std::string_view::npos) part.folder = std::string(piece.substr(0, slash + 1));
    part.pattern = std::string(slash == std::string_view::npos ? piece : piece.substr(slash + 1));
    if (part.folder.empty() && !parts.empty()) part.folder = parts.front().folder;
    parts.push_back(std::move(part));
  }
  return parts;
}

struct PendingFolder {
  fs::path path;
  std::string relative;  // "" for the mask folder, else "sub/dir/"
};

void Collect(const MaskPart& part, unsigned attributeFilter, bool withFolder, bool recursive,
             std::set<std::string>& out) {
  std::vector<PendingFolder> pending{{part.folder.empty() ? fs::path(".") : fs::path(part.folder), ""}};
  while (!pending.empty()) {
    const PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder.path, ec);
    // A missing or unreadable folder has nothing to list, as on Windows.
    if (ec) continue;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with('.')) continue;
      std::error_code statusError;
      // Status follows symbolic links; a dangling link has no status and is neither kind.
      const bool isFile = it->is_regular_file(statusError);
      const bool isFolder = !isFile && it->is_directory(statusError);
      const std::string relative = folder.relative + name;
      const bool listed = isFile || (isFolder && (attributeFilter & kAttrDirectory) != 0);
      if (listed && MatchesWildcard(part.pattern, name)) {
        out.insert(withFolder ? part.folder + relative : relative);
      }
      // Linked folders are not entered, so a link cycle cannot make the walk endless.
      if (isFolder && recursive && !it->is_symlink(statusError)) {
        pending.push_back({it->path(), relative + "/"});
      }
    }
    // An error while iterating (folder removed meanwhile) ends that folder: what was read stays,
    // as a listing is a snapshot anyway.
  }
}

std::string ErrorText(int error) { return std::system_category().message(error); }

}  // namespace

std::vector<std::string> ListFiles(std::string_view mask, unsigned attributeFilter, bool withFolder,
                                   bool recursive) {
  std::set<std::string> found;
  for (const MaskPart& part : SplitMask(mask)) Collect(part, attributeFilter, withFolder, recursive, found);
  return {found.begin(), found.end()};
}

std::string ReadFileBytes(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot read file '{}': {}", file.string(), ErrorText(errno)));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    throw std::runtime_error(fmt::format("cannot read file '{}': {}", file.string(), ErrorText(errno)));
  }
  if (S_ISDIR(info.st_mode)) {
    throw std::runtime_error(fmt::format("cannot read file '{}': it is a folder", file.string()));
  }
  std::string content;
  if (S_ISREG(info.st_mode)) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("cannot read file '{}': {}", file.string(), ErrorText(errno)));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace qor::os
