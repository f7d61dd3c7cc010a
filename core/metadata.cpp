#include "core/metadata.hpp"

#include <exiv2/exiv2.hpp>

#include <mutex>
#include <span>

#include "core/heif_exif.hpp"
#include "core/os/os.hpp"

namespace fernsift {
namespace {

// Once per process, before any image is read on a worker: the XMP toolkit is not safe to set up
// from two threads, ISO-BMFF (CR3, HEIF) is off until asked for, and the library would
// otherwise write its warnings about odd files to standard error.
void set_up_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize();
    Exiv2::enableBMFF(true);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

std::string text_of(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->count() == 0) return {};
  return it->toString();
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n", 0);
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  s = s.substr(first, last - first + 1);
  // Fixed-size EXIF fields are padded with NULs.
  if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

Exiv2::Image::AutoPtr open_image(const std::string& path) {
  set_up_library();
  auto image = Exiv2::ImageFactory::open(path);
  if (image.get() == nullptr) return image;
  image->readMetadata();
  return image;
}

// The EXIF of a HEIF picture that the library does not find itself (it reads none from the
// files libheif writes): the block found by our own box walk, decoded by the library.
Exiv2::ExifData heif_exif(const std::string& path) {
  Exiv2::ExifData exif;
  auto file = os::open_read(path);
  if (!file) return exif;
  const auto info = os::info(*file);
  if (!info || info->kind != os::Kind::regular) return exif;
  const ReadAt read = [&](uint64_t offset, size_t length) -> std::optional<std::string> {
    std::string bytes(length, '\0');
    auto got = os::read_full_at(*file, offset, std::as_writable_bytes(std::span(bytes)));
    if (!got) return std::nullopt;
    bytes.resize(*got);
    return bytes;
  };
  const auto tiff = heif_exif_tiff(read, info->size);
  if (!tiff) return exif;
  Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff->data()),
                            static_cast<uint32_t>(tiff->size()));
  return exif;
}

ShotInfo shot_of(const Exiv2::ExifData& exif) {
  ShotInfo shot;
  shot.time = parse_capture_time(text_of(exif, "Exif.Photo.DateTimeOriginal"),
                                 text_of(exif, "Exif.Photo.SubSecTimeOriginal"),
                                 text_of(exif, "Exif.Photo.OffsetTimeOriginal"));
  // The EXIF 2.3 field first, then the makers' own (older bodies write only those).
  shot.serial = trimmed(text_of(exif, "Exif.Photo.BodySerialNumber"));
  if (shot.serial.empty()) {
    if (const auto serial = Exiv2::serialNumber(exif); serial != exif.end()) {
      shot.serial = trimmed(serial->toString());
    }
  }
  if (const auto model = Exiv2::model(exif); model != exif.end()) {
    shot.model = trimmed(model->toString());
  }
  return shot;
}

}  // namespace

ShotInfo read_shot(const std::string& path) {
  try {
    const auto image = open_image(path);
    if (image.get() != nullptr && !image->exifData().empty()) return shot_of(image->exifData());
  } catch (...) {
    // Not a picture the library knows; it may still be a HEIF.
  }
  try {
    const Exiv2::ExifData exif = heif_exif(path);
    if (!exif.empty()) return shot_of(exif);
  } catch (...) {
  }
  return ShotInfo{};
}

std::optional<Preview> read_preview(const std::string& path, uint32_t min_width) {
  try {
    const auto image = open_image(path);
    if (image.get() == nullptr) return std::nullopt;
    Exiv2::PreviewManager manager(*image);
    const Exiv2::PreviewPropertiesList list =
        manager.getPreviewProperties();  // by size, small first
    if (list.empty()) return std::nullopt;
    const Exiv2::PreviewProperties* chosen = &list.back();
    for (const auto& p : list) {
      if (p.width_ >= min_width) {
        chosen = &p;
        break;
      }
    }
    const Exiv2::PreviewImage preview = manager.getPreviewImage(*chosen);
    if (preview.size() == 0) return std::nullopt;
    return Preview{preview.mimeType(),
                   std::string(reinterpret_cast<const char*>(preview.pData()), preview.size()),
                   preview.width(), preview.height()};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace fernsift
