// Small camera files for tests: real JPEG, TIFF (as a TIFF-based RAW such as CR2, NEF or DNG is)
// and HEIF pictures made by ImageMagick, their EXIF written by exiftool, then named as the test
// wants. One exiftool run writes them all; a TIFF's preview goes in with libexiv2, as exiftool
// makes no thumbnail directory (IFD1) in a TIFF.
#pragma once

#include <exiv2/exiv2.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "support/temp_tree.hpp"

namespace fernsift::testing {

enum class Picture { jpeg, tiff, heif };

struct CameraFile {
  std::string path;  // relative to the tree
  Picture picture = Picture::jpeg;
  std::string taken;  // "2026:06:01 12:00:05"; empty: no EXIF capture time
  std::string subsec = "";
  std::string offset = "";
  std::string serial = "";
  std::string model = "";
  bool thumbnail = false;  // embed a small preview picture
};

inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("fixture command failed: " + command);
  }
}

inline void write_camera_files(TempTree& tree, const std::vector<CameraFile>& files) {
  const std::filesystem::path work = tree.root() / ".fixtures";
  std::filesystem::create_directories(work);
  const char* exts[] = {"jpg", "tif", "heic"};
  for (int k = 0; k < 3; ++k) {
    const auto base = work / ("base." + std::string(exts[k]));
    if (!std::filesystem::exists(base)) {
      run_or_throw("convert -size 48x32 xc:'#4a7' " + shell_quote(base.string()));
    }
  }
  const auto thumb = work / "thumb.jpg";
  if (!std::filesystem::exists(thumb)) {
    run_or_throw("convert -size 160x120 xc:'#c44' " + shell_quote(thumb.string()));
  }
  std::ofstream args(work / "args.txt");
  std::vector<std::filesystem::path> staged;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::string ext = exts[static_cast<int>(f.picture)];
    const auto stage = work / (std::to_string(i) + "." + ext);
    std::filesystem::copy_file(work / ("base." + ext), stage,
                               std::filesystem::copy_options::overwrite_existing);
    staged.push_back(stage);
    args << "-overwrite_original\n";
    if (!f.taken.empty()) args << "-DateTimeOriginal=" << f.taken << "\n";
    if (!f.subsec.empty()) args << "-SubSecTimeOriginal=" << f.subsec << "\n";
    if (!f.offset.empty()) args << "-OffsetTimeOriginal=" << f.offset << "\n";
    if (!f.serial.empty()) args << "-SerialNumber=" << f.serial << "\n";
    if (!f.model.empty()) args << "-Model=" << f.model << "\n";
    if (f.thumbnail && f.picture == Picture::jpeg)
      args << "-ThumbnailImage<=" << thumb.string() << "\n";
    args << stage.string() << "\n-execute\n";
  }
  args.close();
  if (!files.empty()) run_or_throw("exiftool -@ " + shell_quote((work / "args.txt").string()));
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].thumbnail || files[i].picture != Picture::tiff) continue;
    auto image = Exiv2::ImageFactory::open(staged[i].string());
    image->readMetadata();
    Exiv2::ExifThumb(image->exifData()).setJpegThumbnail(thumb.string());
    image->writeMetadata();
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const auto target = tree.root() / files[i].path;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::rename(staged[i], target);
  }
}

}  // namespace fernsift::testing
