// Walks a PE file's headers and resource tree down to VS_FIXEDFILEINFO. Every read goes through
// a bounds-checked reader, so damaged files give "" instead of reading past their end.
#include "platform/os/FileVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <vector>

namespace qor::os {
namespace {

// Signatures and offsets follow the PE/COFF layout: the DOS header's "MZ", the PE signature, the
// optional-header magics for PE32 and PE32+, the resource entry's index among the data directories
// and the RT_VERSION type id.
constexpr std::uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kRtVersion = 16;
// Set in a resource entry's name, it marks a name string rather than a numeric id; set in its
// OffsetToData, it marks a subdirectory rather than a data entry.
constexpr std::uint32_t kHighBit = 0x80000000;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::size_t kSectionHeaderSize = 40;

// Random access to a file's bytes; a read outside the file fails instead of returning garbage.
class FileBytes {
 public:
  // When the open fails or the path is not a regular file, size_ stays 0, so every read of one
  // byte or more fails and the walk ends with "".
  explicit FileBytes(const std::filesystem::path& file) : fd_(open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (fd_ >= 0 && fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) size_ = static_cast<std::uint64_t>(info.st_size);
  }
  ~FileBytes() {
    if (fd_ >= 0) close(fd_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  bool Read(std::uint64_t offset, void* out, std::size_t count) const {
    // Compared as `count > size_ - offset` rather than `offset + count > size_`, so a huge offset
    // from a damaged header cannot wrap around and pass.
    if (offset > size_ || count > size_ - offset) return false;
    auto* cursor = static_cast<unsigned char*>(out);
    // pread may return fewer bytes than asked, so the loop continues until all are read; EINTR
    // retries, and 0 (the file shrank) fails.
    while (count > 0) {
      const ssize_t n = pread(fd_, cursor, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      cursor += n;
      offset += static_cast<std::uint64_t>(n);
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::uint16_t> U16(std::uint64_t offset) const {
    std::array<unsigned char, 2> b{};
    if (!Read(offset, b.data(), b.size())) return std::nullopt;
    // Little-endian, as PE fields are: bytes 4D 5A give 0x5A4D.
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }

  std::optional<std::uint32_t> U32(std::uint64_t offset) const {
    std::array<unsigned char, 4> b{};
    if (!Read(offset, b.data(), b.size())) return std::nullopt;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

std::uint16_t LoadU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t LoadU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Aggregate order matters: ReadHeaders fills these from a section header's fields at offsets 12,
// 8, 20 and 16 in this order.
struct Section {
  std::uint32_t virtualAddress;
  std::uint32_t virtualSize;
  std::uint32_t rawPointer;
  std::uint32_t rawSize;
};

// A PE image seen through its section table: resource addresses are RVAs, not file offsets.
class PeImage {
 public:
  // Keeps a reference, so the FileBytes must outlive the image.
  PeImage(const FileBytes& bytes, std::vector<Section> sections) : bytes_(bytes), sections_(std::move(sections)) {}

  // Reads `count` bytes at `rva`, which must lie within one section's data present in the file.
  bool ReadRva(std::uint32_t rva, void* out, std::size_t count) const {
    for (const Section& s : sections_) {
      if (rva < s.virtualAddress) continue;
      const std::uint64_t inSection = rva - s.virtualAddress;
      // Bounded by the section's data in the file, so an RVA inside the section but past its raw
      // data finds no bytes; the first section that holds the whole range is used.
      if (inSection + count > s.rawSize) continue;
      return bytes_.Read(std::uint64_t{s.rawPointer} + inSection, out, count);
    }
    return false;
  }

  std::optional<std::uint32_t> RvaU32(std::uint64_t rva) const {
    std::array<unsigned char, 4> b{};
    // Takes a 64-bit RVA so callers can add root and offsets without wrapping; anything past 32
    // bits fails.
    if (rva > UINT32_MAX || !ReadRva(static_cast<std::uint32_t>(rva), b.data(), b.size())) return std::nullopt;
    return LoadU32(b.data());
  }

 private:
  const FileBytes& bytes_;
  std::vector<Section> sections_;
};

struct Headers {
  std::uint32_t resourceRva = 0;
  std::vector<Section> sections;
};

std::optional<Headers> ReadHeaders(const FileBytes& file) {
  if (file.U16(0) != kDosMagic) return std::nullopt;
  // Offset 0x3C of the DOS header holds the PE header's file offset; the COFF header starts 4
  // bytes after the signature.
  const auto peOffset = file.U32(0x3C);
  if (!peOffset || file.U32(*peOffset) != kPeSignature) return std::nullopt;
  const std::uint64_t coff = std::uint64_t{*peOffset} + 4;
  const auto sectionCount = file.U16(coff + 2);
  const auto optionalSize = file.U16(coff + 16);
  if (!sectionCount || !optionalSize) return std::nullopt;
  // The optional header follows the 20-byte COFF header; its size field later locates the section
  // table.
  const std::uint64_t optional = coff + 20;
  const auto magic = file.U16(optional);
  std::uint32_t countField = 0;
  std::uint32_t directories = 0;
  if (magic == kPe32Magic) {
    countField = 92;
    directories = 96;
  } else if (magic == kPe32PlusMagic) {
    countField = 108;
    directories = 112;
  } else {
    return std::nullopt;
  }
  const auto directoryCount = file.U32(optional + countField);
  const std::uint32_t resourceEntry = directories + kResourceDirectoryIndex * 8;
  // The directory count must exceed 2 so the resource entry exists, and the entry must fit in the
  // optional header: for PE32 it sits at 96 + 2 * 8 = 112, so optionalSize must be at least 120.
  if (!directoryCount || *directoryCount <= kResourceDirectoryIndex || resourceEntry + 8 > *optionalSize) {
    return std::nullopt;
  }
  const auto resourceRva = file.U32(optional + resourceEntry);
  // A zero RVA means the file has no resources.
  if (!resourceRva || *resourceRva == 0) return std::nullopt;

  std::vector<unsigned char> table(std::size_t{*sectionCount} * kSectionHeaderSize);
  // The section table follows the optional header, 40 bytes per section, read in one
  // bounds-checked call.
  if (!file.Read(optional + *optionalSize, table.data(), table.size())) return std::nullopt;
  Headers headers{*resourceRva, {}};
  for (std::size_t i = 0; i < *sectionCount; ++i) {
    const unsigned char* h = table.data() + i * kSectionHeaderSize;
    headers.sections.push_back({LoadU32(h + 12), LoadU32(h + 8), LoadU32(h + 20), LoadU32(h + 16)});
  }
  return headers;
}

// The OffsetToData field of one entry of the resource directory at `directory` (relative to the
// resource root): the entry with numeric id `wantedId`, or the first entry when none is asked for.
std::optional<std::uint32_t> PickEntry(const PeImage& image, std::uint32_t root, std::uint32_t directory,
                                       std::optional<std::uint32_t> wantedId) {
  std::array<unsigned char, 16> head{};
  const std::uint64_t at = std::uint64_t{root} + directory;
  // The 16-byte directory header holds the counts of named and of id entries at offsets 12 and 14;
  // each entry is 8 bytes: name or id, then OffsetToData.
  if (at + head.size() > UINT32_MAX || !image.ReadRva(static_cast<std::uint32_t>(at), head.data(), head.size())) {
    return std::nullopt;
  }
  const std::uint32_t named = LoadU16(head.data() + 12);
  const std::uint32_t total = named + LoadU16(head.data() + 14);
  // An empty directory has no entry to pick.
  if (total == 0) return std::nullopt;
  std::vector<unsigned char> entries(std::size_t{total} * 8);
  const std::uint64_t entriesAt = at + head.size();
  if (entriesAt + entries.size() > UINT32_MAX ||
      !image.ReadRva(static_cast<std::uint32_t>(entriesAt), entries.data(), entries.size())) {
    return std::nullopt;
  }
  // Without a wanted id the first entry is taken, named or not.
  if (!wantedId) return LoadU32(entries.data() + 4);
  // Named entries come first; numeric ids follow them.
  for (std::uint32_t i = named; i < total; ++i) {
    const unsigned char* e = entries.data() + std::size_t{i} * 8;
    const std::uint32_t name = LoadU32(e);
    // The high-bit test keeps name-string offsets from matching a numeric id.
    if ((name & kHighBit) == 0 && name == *wantedId) return LoadU32(e + 4);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> SubDirectory(std::optional<std::uint32_t> offsetToData) {
  // A value with the high bit clear is a data entry, not a subdirectory; clearing the bit leaves
  // the offset from the root, e.g. 0x80000018 gives 0x18.
  if (!offsetToData || (*offsetToData & kHighBit) == 0) return std::nullopt;
  return *offsetToData & ~kHighBit;
}

// VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO\0", padding to 4 bytes, then
// VS_FIXEDFILEINFO: dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS, ...
// The whole VS_FIXEDFILEINFO must be present, so a cut-off resource is not trusted.
constexpr std::size_t kFixedInfoOffset = 40;
// Thirteen 32-bit fields; with the 40-byte lead (6 header bytes plus 32 bytes of the 16-unit key,
// then 2 bytes padding) 92 bytes must be readable.
constexpr std::size_t kFixedInfoSize = 52;
constexpr std::size_t kVersionBytesNeeded = kFixedInfoOffset + kFixedInfoSize;

bool HasVersionInfoKey(const unsigned char* block) {
  constexpr std::string_view kKey("VS_VERSION_INFO", 16);  // with its terminating NUL
  for (std::size_t i = 0; i < kKey.size(); ++i) {
    // Each UTF-16 unit after the three leading 16-bit fields must equal the ASCII character, the
    // terminating NUL included.
    if (LoadU16(block + 6 + i * 2) != static_cast<unsigned char>(kKey[i])) return false;
  }
  return true;
}

}  // namespace

std::string ReadFileVersion(const std::filesystem::path& file) {
  const FileBytes bytes(file);
  auto headers = ReadHeaders(bytes);
  if (!headers) return {};
  const std::uint32_t root = headers->resourceRva;
  // The sections move into the image, so headers->sections is empty after this line.
  const PeImage image(bytes, std::move(headers->sections));

  // Three levels: resource type, then name, then language; the first name and language are used.
  const auto names = SubDirectory(PickEntry(image, root, 0, kRtVersion));
  if (!names) return {};
  const auto languages = SubDirectory(PickEntry(image, root, *names, std::nullopt));
  if (!languages) return {};
  const auto dataEntry = PickEntry(image, root, *languages, std::nullopt);
  // The leaf must be a data entry; a set high bit would be yet another directory.
  if (!dataEntry || (*dataEntry & kHighBit) != 0) return {};

  // The data entry holds the data's RVA at +0 and its size at +4; that RVA is from the image base,
  // not from the resource root, so it is read directly below.
  const auto dataRva = image.RvaU32(std::uint64_t{root} + *dataEntry);
  const auto dataSize = image.RvaU32(std::uint64_t{root} + *dataEntry + 4);
  if (!dataRva || !dataSize || *dataSize < kVersionBytesNeeded) return {};
  std::array<unsigned char, kVersionBytesNeeded> block{};
  if (!image.ReadRva(*dataRva, block.data(), block.size())) return {};
  // Both the key and the VS_FIXEDFILEINFO signature must match before any version number is taken.
  if (!HasVersionInfoKey(block.data()) || LoadU32(block.data() + kFixedInfoOffset) != kFixedInfoSignature) return {};
  const std::uint32_t ms = LoadU32(block.data() + kFixedInfoOffset + 8);
  const std::uint32_t ls = LoadU32(block.data() + kFixedInfoOffset + 12);
  return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

}  // namespace qor::os
