// The SHA256SUMS file of an output folder: one line per file, in the format `sha256sum -c`
// reads ("HEX  NAME", names relative to the folder; a leading backslash marks a name with "\\"
// and "\n" escapes). A job merges its files into the folder's manifest: entries of the same name
// are replaced, the rest kept, and the new file replaces the old one in one rename once it is on
// the device.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.hpp"
#include "core/os/os.hpp"
#include "core/transfer/journal.hpp"

namespace fernsift {

inline constexpr std::string_view kManifestName = "SHA256SUMS";

struct ManifestEntry {
  std::string name;  // relative to the manifest's folder
  Sha256Bytes digest{};
  bool operator==(const ManifestEntry&) const = default;
};

struct ParsedManifest {
  std::vector<ManifestEntry> entries;
  size_t bad_lines = 0;  // lines that are not entries (blank lines aside)
};

ParsedManifest parse_manifest(std::string_view text);

// One line, newline included.
void append_manifest_line(std::string& out, const ManifestEntry& e);

// `existing` with `added` merged in: an added name replaces the entry of that name in place, new
// names follow in their order; a name added twice keeps its last digest.
std::vector<ManifestEntry> merge_entries(std::vector<ManifestEntry> existing,
                                         std::span<const ManifestEntry> added);

// Reads the manifest of `folder`: ENOENT when it has none.
std::expected<ParsedManifest, os::Error> read_manifest(const os::Folder& folder);

// Merges `added` into the folder's manifest (made when missing): written to a temporary file,
// forced to the device, renamed over the old one, and the folder synced. Jobs writing into one
// folder at once take turns. 0 or the error that stopped it (the old manifest then stands).
os::Error merge_into_manifest(const os::Folder& folder, std::span<const ManifestEntry> added,
                              JobJournal* journal);

}  // namespace fernsift
