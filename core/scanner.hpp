// The folder scanner: turns a folder into a sorted catalogue of camera files of one kind.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/catalogue.hpp"
#include "core/contract.hpp"
#include "core/rfc3339.hpp"

namespace fernsift {

inline constexpr std::array<std::string_view, 6> kJpegExtensions{"jpg",  "jpeg", "jpe",
                                                                 "jfif", "heic", "heif"};
inline constexpr std::array<std::string_view, 12> kRawExtensions{
    "arw", "sr2", "cr3", "cr2", "crw", "nef", "nrw", "raf", "dng", "pef", "rw2", "orf"};

// The built-in set in order, then (RAW only) each lowercased extra not already present.
std::vector<std::string> accepted_extensions(bool raw, std::span<const std::string> extra);

// Walks `folder` (one level, or every level when recursive; links are never followed below the
// folder itself) and lists the regular files whose lowercased extension is accepted, sorted
// stably by lowercased file name.
std::expected<Catalogue, std::string> scan_catalogue(const std::string& folder,
                                                     std::span<const std::string> accepted,
                                                     bool recursive);
// The same walk over every level below `folder`, leaving out the files of `folder` itself (a
// folder searched without its subfolders asks what they would have added).
std::expected<Catalogue, std::string> scan_subfolders_catalogue(
    const std::string& folder, std::span<const std::string> accepted);
std::expected<Catalogue, std::string> scan_source_catalogue(const std::string& path,
                                                            SourceType type,
                                                            std::span<const std::string> extra_raw,
                                                            bool recursive);
std::expected<Catalogue, std::string> scan_target_catalogue(const std::string& path,
                                                            TargetType type,
                                                            std::span<const std::string> extra_raw,
                                                            bool recursive);

// The same scans as a list of records.
std::vector<FileEntry> file_entries(const Catalogue& catalogue);
std::expected<std::vector<FileEntry>, std::string> scan_folder(
    const std::string& folder, std::span<const std::string> accepted, bool recursive);

std::expected<std::vector<FileEntry>, std::string> scan_source_folder(
    const std::string& path, SourceType type, std::span<const std::string> extra_raw,
    bool recursive);
std::expected<std::vector<FileEntry>, std::string> scan_target_folder(
    const std::string& path, TargetType type, std::span<const std::string> extra_raw,
    bool recursive);

}  // namespace fernsift
