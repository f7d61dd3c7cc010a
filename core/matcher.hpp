// The file matcher: pairs each selection name with the catalogue entry of the same base name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/contract.hpp"

namespace fernsift {

inline constexpr size_t kNoMatch = static_cast<size_t>(-1);

// For each position of the shorter selection list, the index into `target_basenames` of the
// entry with the same base name, or kNoMatch.
std::vector<size_t> match_indices(std::span<const std::string_view> source_basenames,
                                  size_t source_filename_count,
                                  std::span<const std::string_view> target_basenames);

// One result per position of the shorter of the two selection lists. Base names compare byte
// for byte; among catalogue entries sharing a base name the last one wins.
std::vector<MatchResult> match_files(std::span<const std::string> source_basenames,
                                     std::span<const std::optional<std::string>> source_filenames,
                                     std::span<const FileEntry> target);

}  // namespace fernsift
