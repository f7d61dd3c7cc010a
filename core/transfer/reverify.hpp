// Checking a folder against its SHA256SUMS later: every listed file is written back, dropped
// from the cache and read again from the device, two at a time, and its SHA-256 compared with
// the manifest's. Each file ends OK, changed, missing or unreadable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json_writer.hpp"

namespace fernsift {

enum class FileCheck { ok, changed, missing, unreadable };

std::string_view to_string(FileCheck c) noexcept;

struct CheckedFile {
  std::string name;  // as the manifest lists it
  FileCheck state = FileCheck::unreadable;
  std::string detail;  // unreadable: the system's error text
};

struct FolderCheck {
  std::string folder;
  uint64_t ok = 0, changed = 0, missing = 0, unreadable = 0;
  // Entries the manifest lists that a stop left unchecked (not in `files`).
  uint64_t notChecked = 0;
  uint64_t badLines = 0;  // manifest lines that are no entry
  bool cancelled = false;
  std::vector<CheckedFile> files;  // in manifest order, the checked ones
  bool all_ok() const noexcept {
    return !cancelled && changed + missing + unreadable + notChecked + badLines == 0;
  }
};

struct FolderCheckProgress {
  uint64_t completed = 0;
  uint64_t total = 0;
  std::string currentFile;
  uint64_t bytesVerified = 0;
  uint64_t totalBytes = 0;
  uint64_t speedBps = 0;
  std::optional<uint64_t> etaSecs;
};

// Called after each file, from the checking threads (one at a time).
using FolderCheckSink = std::function<void(const FolderCheckProgress&, const CheckedFile&)>;

// Fails only when the folder cannot be opened or holds no readable SHA256SUMS (the error text).
std::expected<FolderCheck, std::string> check_folder(const std::string& folder,
                                                     std::stop_token stop,
                                                     const FolderCheckSink& progress,
                                                     unsigned parallel = 2);

void write_json(JsonWriter& w, const FolderCheckProgress& p);
void write_json(JsonWriter& w, const FolderCheck& c);

}  // namespace fernsift
