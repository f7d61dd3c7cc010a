// The EXIF block of a HEIF picture found by our own box walk: a real file written by libheif
// (through ImageMagick) with EXIF by exiftool, and the same file cut short or with any one byte
// changed, which must never read outside what holds it.
#include "core/heif_exif.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/camera_files.hpp"

namespace fernsift {
namespace {

using testing::CameraFile;
using testing::Picture;
using testing::TempTree;

std::string heif_bytes(bool with_time) {
  TempTree tree;
  write_camera_files(tree, {{"a.heic", Picture::heif, with_time ? "2026:06:01 12:00:05" : ""}});
  std::ifstream in(tree.path("a.heic"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::string> exif_of(const std::string& file) {
  const ReadAt read = [&](uint64_t offset, size_t length) -> std::optional<std::string> {
    if (offset > file.size()) return std::string();
    return file.substr(static_cast<size_t>(offset), length);
  };
  return heif_exif_tiff(read, file.size());
}

TEST(HeifExif, FindsTheTiffBlockOfTheExifItem) {
  const std::string file = heif_bytes(true);
  const auto tiff = exif_of(file);
  ASSERT_TRUE(tiff);
  EXPECT_TRUE(tiff->starts_with(std::string_view("II*\0", 4)) ||
              tiff->starts_with(std::string_view("MM\0*", 4)));
  EXPECT_NE(tiff->find("2026:06:01 12:00:05"), std::string::npos);
}

TEST(HeifExif, NothingForOtherFilesOrAFailingRead) {
  EXPECT_FALSE(exif_of(""));
  EXPECT_FALSE(exif_of(std::string("\xFF\xD8\xFF\xE0", 4) + std::string(64, 'x')));
  std::string cr3 = heif_bytes(true);
  cr3.replace(8, 4, "crx ");  // another ISO-BMFF brand
  EXPECT_FALSE(exif_of(cr3));
  const ReadAt failing = [](uint64_t, size_t) -> std::optional<std::string> {
    return std::nullopt;
  };
  EXPECT_FALSE(heif_exif_tiff(failing, 4096));
}

TEST(HeifExif, CutOrChangedFilesNeverReadOutOfBounds) {
  const std::string file = heif_bytes(true);
  for (size_t n = 0; n < file.size(); ++n) {
    const auto got = exif_of(file.substr(0, n));
    if (got) {
      EXPECT_LE(got->size(), n);
    }
  }
  for (size_t at = 0; at < file.size(); ++at) {
    for (const char value : {'\x00', '\x01', '\x7F', '\xFF'}) {
      std::string changed = file;
      changed[at] = value;
      const auto got = exif_of(changed);
      if (got) {
        EXPECT_LE(got->size(), file.size());
      }
    }
  }
}

}  // namespace
}  // namespace fernsift
