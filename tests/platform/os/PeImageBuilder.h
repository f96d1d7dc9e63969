// Test helper: writes minimal Windows PE files (PE32 or PE32+) with one .rsrc section whose
// resource tree holds a VS_VERSIONINFO, so version reading is tested on real file bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::os::test {

struct PeImageOptions {
  bool pe32Plus = false;
  std::vector<std::uint32_t> resourceTypes{16};  // ids at the top of the resource tree; 16 is RT_VERSION
  bool resourceDirectory = true;                 // false: the data directory has no resource entry
  std::uint16_t fileVersion[4] = {3, 1, 4, 15};
  std::uint32_t signature = 0xFEEF04BD;
  std::u16string key = u"VS_VERSION_INFO";
};

inline void Put16(std::string& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() < at + 2) bytes.resize(at + 2);
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

inline void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}

constexpr std::uint32_t kResourceRva = 0x1000;
constexpr std::uint32_t kHeadersSize = 0x200;

// Resource section: type directory -> name directory -> language directory -> data entry ->
// VS_VERSIONINFO. Offsets inside the tree are relative to the section start.
inline std::string ResourceSection(const PeImageOptions& o) {
  const std::uint32_t typeCount = static_cast<std::uint32_t>(o.resourceTypes.size());
  const std::uint32_t names = 16 + 8 * typeCount;
  const std::uint32_t languages = names + 24;
  const std::uint32_t dataEntry = languages + 24;
  const std::uint32_t versionInfo = dataEntry + 16;
  std::string s;
  Put16(s, 14, typeCount);
  for (std::uint32_t i = 0; i < typeCount; ++i) {
    Put32(s, 16 + 8 * i, o.resourceTypes[i]);
    Put32(s, 20 + 8 * i, 0x80000000 | names);
  }
  Put16(s, names + 14, 1);
  Put32(s, names + 16, 1);
  Put32(s, names + 20, 0x80000000 | languages);
  Put16(s, languages + 14, 1);
  Put32(s, languages + 16, 0x0416);
  Put32(s, languages + 20, dataEntry);
  Put32(s, dataEntry, kResourceRva + versionInfo);
  Put32(s, dataEntry + 4, 92);
  Put32(s, dataEntry + 8, 0);
  Put32(s, dataEntry + 12, 0);
  // VS_VERSIONINFO header, key (with NUL), padding to 4 bytes, then the 52-byte VS_FIXEDFILEINFO.
  Put16(s, versionInfo, 92);
  Put16(s, versionInfo + 2, 52);
  Put16(s, versionInfo + 4, 0);
  for (std::size_t i = 0; i <= o.key.size() && i < 16; ++i) {
    Put16(s, versionInfo + 6 + 2 * i, i < o.key.size() ? o.key[i] : 0);
  }
  const std::uint32_t fixed = versionInfo + 40;
  Put32(s, fixed, o.signature);
  Put32(s, fixed + 4, 0x00010000);
  Put32(s, fixed + 8, (std::uint32_t{o.fileVersion[0]} << 16) | o.fileVersion[1]);
  Put32(s, fixed + 12, (std::uint32_t{o.fileVersion[2]} << 16) | o.fileVersion[3]);
  Put32(s, fixed + 16, 0x00090008);  // product version, different on purpose: it must not be reported
  Put32(s, fixed + 20, 0x00070006);
  Put32(s, fixed + 48, 0);
  return s;
}

inline std::string BuildPeImage(const PeImageOptions& o) {
  const std::string resources = ResourceSection(o);
  const std::uint32_t optionalSize = o.pe32Plus ? 240 : 224;
  std::string f(kHeadersSize, '\0');
  Put16(f, 0, 0x5A4D);  // "MZ"
  Put32(f, 0x3C, 0x40);
  Put32(f, 0x40, 0x00004550);  // "PE\0\0"
  const std::size_t coff = 0x44;
  Put16(f, coff, o.pe32Plus ? 0x8664 : 0x014C);
  Put16(f, coff + 2, 1);
  Put16(f, coff + 16, optionalSize);
  Put16(f, coff + 18, 0x0102);
  const std::size_t opt = coff + 20;
  Put16(f, opt, o.pe32Plus ? 0x20B : 0x10B);
  Put32(f, opt + 32, 0x1000);  // section alignment
  Put32(f, opt + 36, 0x200);   // file alignment
  Put32(f, opt + 56, 0x2000);  // size of image
  Put32(f, opt + 60, kHeadersSize);
  Put16(f, opt + 68, 2);  // GUI subsystem
  const std::size_t countField = opt + (o.pe32Plus ? 108 : 92);
  Put32(f, countField, 16);
  if (o.resourceDirectory) {
    Put32(f, countField + 4 + 2 * 8, kResourceRva);
    Put32(f, countField + 4 + 2 * 8 + 4, static_cast<std::uint32_t>(resources.size()));
  }
  const std::size_t section = opt + optionalSize;
  f.replace(section, 5, ".rsrc");
  Put32(f, section + 8, static_cast<std::uint32_t>(resources.size()));
  Put32(f, section + 12, kResourceRva);
  Put32(f, section + 16, static_cast<std::uint32_t>(resources.size()));
  Put32(f, section + 20, kHeadersSize);
  Put32(f, section + 36, 0x40000040);  // initialized data, readable
  return f + resources;
}

}  // namespace qor::os::test
