// The EXIF block of a HEIF picture, found by walking its ISO-BMFF boxes: the file's 'meta' box
// names an item of type 'Exif' (iinf) and where its bytes lie (iloc, in the file or in the
// box's own 'idat'). The file is outside input: every length is checked against what holds it,
// boxes are walked in loops with fixed bounds, and what is read is capped in size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace fernsift {

// Reads `length` bytes at `offset`: fewer at the end of the file, nullopt when reading fails.
using ReadAt = std::function<std::optional<std::string>(uint64_t offset, size_t length)>;

inline constexpr size_t kMaxHeifMetaBytes = 4 << 20;
inline constexpr size_t kMaxHeifExifBytes = 4 << 20;

// The TIFF block (from its "II*\0" or "MM\0*" header on) of the Exif item of a HEIF file of
// `file_size` bytes whose first box is 'ftyp' with a HEIF brand; nullopt for anything else.
std::optional<std::string> heif_exif_tiff(const ReadAt& read, uint64_t file_size);

}  // namespace fernsift
