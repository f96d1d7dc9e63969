// Reading the file version of Windows executables built byte by byte, including damaged ones.
#include "platform/os/FileVersion.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/os/PeImageBuilder.h"
#include "platform/os/TempFolder.h"

namespace qor::os {
namespace {

// One table row: name is both the file name and the failure label, and an empty expected string
// means no version is found.
struct VersionCase {
  const char* name;
  test::PeImageOptions options;
  const char* expected;
};

// Starts from the default options and applies one change, so each row differs from the default
// image in a single way; the capture-less lambdas in the table convert to this function pointer.
test::PeImageOptions With(void (*change)(test::PeImageOptions&)) {
  test::PeImageOptions o;
  change(o);
  return o;
}

TEST(ReadFileVersion, Table) {
  const VersionCase cases[] = {
      {"pe32", {}, "3.1.4.15"},
      {"pe32_plus", With([](test::PeImageOptions& o) { o.pe32Plus = true; }), "3.1.4.15"},
      {"version_after_other_type", With([](test::PeImageOptions& o) { o.resourceTypes = {3, 14, 16}; }), "3.1.4.15"},
      {"words_in_order", With([](test::PeImageOptions& o) {
         // Extreme values in every slot show that the four 16-bit words are read unsigned and in
         // order.
         o.fileVersion[0] = 65535;
         o.fileVersion[1] = 0;
         o.fileVersion[2] = 7;
         o.fileVersion[3] = 65534;
       }),
       "65535.0.7.65534"},
      {"only_icons", With([](test::PeImageOptions& o) { o.resourceTypes = {3}; }), ""},
      {"no_resources", With([](test::PeImageOptions& o) { o.resourceDirectory = false; }), ""},
      {"bad_signature", With([](test::PeImageOptions& o) { o.signature = 0xFEEF04BE; }), ""},
      {"other_key", With([](test::PeImageOptions& o) { o.key = u"VS_VERSION_INFX"; }), ""},
  };
  test::TempFolder folder;
  for (const auto& c : cases) {
    const auto file = folder.Write(std::string(c.name) + ".exe", test::BuildPeImage(c.options));
    EXPECT_EQ(ReadFileVersion(file), c.expected) << c.name;
  }
}

TEST(ReadFileVersion, EveryTruncationGivesNothing) {
  test::TempFolder folder;
  for (bool pe32Plus : {false, true}) {
    test::PeImageOptions options;
    options.pe32Plus = pe32Plus;
    const std::string image = test::BuildPeImage(options);
    const auto file = folder.Path() / "cortado.exe";
    // Every prefix, from 0 bytes up to one byte short of the whole image, must give no version for
    // both PE32 and PE32+; the same file is rewritten each time.
    for (std::size_t length = 0; length < image.size(); ++length) {
      folder.Write("cortado.exe", std::string_view(image).substr(0, length));
      ASSERT_EQ(ReadFileVersion(file), "") << "length " << length << " pe32Plus " << pe32Plus;
    }
  }
}

// Each byte set to values that break sizes and offsets (0, all ones, high bit): the reader must
// stay inside the file and return either nothing or some version, never crash.
TEST(ReadFileVersion, CorruptedBytesAreSurvived) {
  test::TempFolder folder;
  const std::string image = test::BuildPeImage({});
  const auto file = folder.Path() / "corrompido.exe";
  int versionsStillFound = 0;
  // Each byte is replaced in turn by four values, one image per change, so the reader runs four
  // times per byte of the image.
  for (std::size_t at = 0; at < image.size(); ++at) {
    for (unsigned char value : {0x00, 0xFF, 0x80, 0x7F}) {
      std::string damaged = image;
      damaged[at] = static_cast<char>(value);
      folder.Write("corrompido.exe", damaged);
      const std::string version = ReadFileVersion(file);
      if (!version.empty()) ++versionsStillFound;
    }
  }
  // Most bytes (padding, unused header fields) do not matter, so the version survives there.
  EXPECT_GT(versionsStillFound, 0);
}

// /bin/true is a system program but not a PE image, and the 4096 'M' bytes start with "MM" rather
// than "MZ"; a missing path, a folder, an empty file and a bare "MZ" also give nothing.
TEST(ReadFileVersion, NonPeFilesGiveNothing) {
  test::TempFolder folder;
  EXPECT_EQ(ReadFileVersion("/bin/true"), "");
  EXPECT_EQ(ReadFileVersion(folder.Path() / "nao-existe.exe"), "");
  EXPECT_EQ(ReadFileVersion(folder.Path()), "");
  EXPECT_EQ(ReadFileVersion(folder.Write("vazio.exe", "")), "");
  EXPECT_EQ(ReadFileVersion(folder.Write("mz.exe", "MZ")), "");
  EXPECT_EQ(ReadFileVersion(folder.Write("texto.exe", std::string(4096, 'M'))), "");
}

}  // namespace
}  // namespace qor::os
