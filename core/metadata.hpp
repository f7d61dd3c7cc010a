// Reading what a camera file says about itself, through libexiv2: the shot (capture time,
// body) and the embedded preview picture. Every failure reads as "nothing recorded": a file
// that cannot be opened or parsed has no capture time and no preview, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/shot.hpp"

namespace fernsift {

// DateTimeOriginal with SubSecTimeOriginal and OffsetTimeOriginal, the body's serial number and
// model. Safe to call from several threads at once.
ShotInfo read_shot(const std::string& path);

struct Preview {
  std::string mime_type;  // "image/jpeg", ...
  std::string bytes;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The smallest embedded preview at least `min_width` pixels wide, else the largest there is.
std::optional<Preview> read_preview(const std::string& path, uint32_t min_width);

}  // namespace fernsift
