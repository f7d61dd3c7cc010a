// A shot as one unit: the companions found beside a picture (XMP sidecars under the stem or the
// whole name, raw editors' per-file settings, the sidecars of duplicate versions) and the index
// of sidecar-shaped names of a folder that says which picture a name would attach to. The
// transfer groups tasks into units with these, names each unit together and carries its
// companions along.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/contract.hpp"

namespace fernsift {

// What a sidecar-shaped name attaches to. Every name ending in .xmp, .pp3 or .dop (any letter
// case) is sidecar-shaped:
//   STEM.xmp          every picture whose stem is STEM (the stem is compared exactly)
//   NAME.EXT.xmp      the picture NAME.EXT (EXT in any letter case); also .pp3 and .dop
//   STEM_NN.EXT.xmp   (NN two or more digits) also the picture STEM.EXT, as the sidecar of a
//                     duplicate version, unless a picture STEM_NN.EXT stands beside it
struct Attachment {
  std::optional<std::string> stem;        // STEM.xmp: the stem it belongs to
  std::optional<std::string> picture;     // key of the picture it names: see picture_key
  std::optional<std::string> version_of;  // duplicate version: key of the original picture
  std::string version_picture;            // duplicate version: STEM_NN.EXT, its own picture
};

// Parses one name; nullopt when it is not sidecar-shaped.
std::optional<Attachment> attachment_of(std::string_view name);

// "stem" + '/' + the extension in lower case: how a picture is looked up by what attaches to
// it. No extension gives "stem" alone ('/' never occurs in a name).
std::string picture_key(std::string_view stem, std::optional<std::string_view> extension);

// The sidecar-shaped names of one folder, by what they attach to.
class AttachIndex {
 public:
  void add(std::string_view name);
  // Names attaching to the picture with this stem and extension. `exists` answers whether a
  // name stands in the folder (the own picture of a duplicate-version sidecar).
  std::vector<std::string> attached(std::string_view stem,
                                    std::optional<std::string_view> extension,
                                    const std::function<bool(std::string_view)>& exists) const;
  // Whether any name attaches by stem (STEM.xmp in any letter case).
  bool stem_attached(std::string_view stem) const;

 private:
  struct Version {
    std::string name;
    std::string own_picture;
  };
  std::unordered_map<std::string, std::vector<std::string>> by_stem_;
  std::unordered_map<std::string, std::vector<std::string>> by_picture_;
  std::unordered_map<std::string, std::vector<Version>> versions_;
};

// One companion of a picture in its source folder.
struct Companion {
  std::string path;      // source folder + name
  std::string name;      // as it stands there
  std::string rest;      // name minus the picture's stem (".xmp", ".CR3.xmp", "_01.CR3.xmp")
  bool by_stem = false;  // STEM.xmp: shared by every picture of the stem
  // Another file of the shot: the JPEG/HEIF twin of a RAW, or the RAW of a JPEG/HEIF (shared,
  // like a stem sidecar, and named as a picture).
  bool twin = false;
  bool operator==(const Companion&) const = default;
};

// Indexes of source folders, listed once each and kept for the job. A folder that cannot be
// listed is probed name by name for the usual spellings instead.
class SourceFolders {
 public:
  // `sidecars`: find sidecars; `twins`: find the other files of a shot (the folders' pictures
  // are indexed too).
  explicit SourceFolders(bool sidecars = true, bool twins = false)
      : sidecars_(sidecars), twins_(twins) {}

  // The companions of the file at `source`, in name order (twins last, when asked for).
  std::vector<Companion> companions(const std::string& source);

 private:
  struct Folder {
    bool listed = false;
    AttachIndex index;
    // JPEG/HEIF and RAW files by their stem (twins only).
    std::unordered_map<std::string, std::vector<std::string>> pictures;
  };
  std::vector<Companion> twins_of(const std::string& dir, const Folder& f, std::string_view name);
  bool sidecars_ = true;
  bool twins_ = false;
  const Folder& folder(const std::string& path);
  std::mutex mutex_;
  std::map<std::string, Folder> folders_;
};

// Splits a path into its folder ("." for a bare name, "/" for the root) and final name.
std::pair<std::string, std::string> split_path(std::string_view path);

// A unit: the tasks of one shot that travel together, with the companions they carry. Tasks
// whose sources share a folder, a stem and a stem sidecar, and whose destinations share a stem,
// are one unit; every other task is a unit of its own.
struct Unit {
  std::vector<size_t> tasks;  // indexes into the job's files, in list order
  // Per task: its own companions; the shared ones (by stem) are in `shared`.
  std::vector<std::vector<Companion>> own;
  std::vector<Companion> shared;
};

struct UnitPlan {
  std::vector<Unit> units;  // in order of their first task
  // Companions that travel with another task than this one: {name, why}.
  std::vector<CopyFailure> notes;
};

// Groups the tasks into units and gives each companion to exactly one unit (the first in list
// order that would carry it; a later one gets a note instead).
UnitPlan plan_units(const std::vector<CopyTask>& tasks, SourceFolders& folders);

}  // namespace fernsift
