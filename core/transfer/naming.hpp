// Destination names in the output folder under the conflict mode (skip, overwrite, numbered
// rename), the XMP sidecar beside a source, and the job-wide register of names already chosen so
// that two files of one job never land on the same name.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/contract.hpp"
#include "core/os/os.hpp"
#include "core/transfer/shot.hpp"

namespace fernsift {

inline constexpr int kRenameLimit = 9999;

struct Resolution {
  enum class Kind { path, skip, failure };
  Kind kind = Kind::failure;
  std::string name;  // path: the chosen file name; failure: the reason text
  std::string path;  // path: the output folder joined with name
};

// dir + "/" + name; no second slash when dir already ends in one.
std::string join_path(std::string_view dir, std::string_view name);

// The final component of a path ("" for none).
std::string_view final_component(std::string_view path) noexcept;

// A name is taken when anything answers to it: an entry found by following links, or a link
// that leads nowhere (which a create would otherwise follow out of the folder).
bool name_taken(const std::string& path);

// True for one plain file name: not empty, not "." or "..", no '/' and no NUL.
bool is_plain_file_name(std::string_view name) noexcept;

// Names this job has already given out count as taken; see NameClaims.
using ClaimedName = std::function<bool(std::string_view name)>;

// Chooses the destination for `name` in `output_dir`. Read-only; one metadata query per
// candidate. A name in `claimed` is taken in every mode, and under overwrite it is renamed
// instead of replaced: a job never replaces what it wrote itself.
Resolution resolve_destination(std::string_view output_dir, std::string_view name,
                               ConflictMode mode, const ClaimedName& claimed = nullptr);

struct Sidecar {
  std::string path;
  std::string name;  // stem + ".xmp" or ".XMP", as looked up
};

// The XMP sidecar beside a source: stem.xmp, else stem.XMP.
std::optional<Sidecar> find_sidecar(std::string_view source);

// The names of one unit: every name is a stem followed by one of the rests; the pictures'
// rests come first (".CR3"), then their companions' (".xmp", ".CR3.xmp", "_01.CR3.xmp").
struct UnitNames {
  std::string stem;
  std::vector<std::string> rests;
  size_t pictures = 1;
  // Companions that are pictures too (the other files of a shot): positions in `rests`.
  std::vector<size_t> more_pictures;
};

// A unit laid out for naming: the names of the tasks at `members` (positions in the unit's
// tasks) and of every companion they carry. `carried[j]` is named by rest `pictures + j`.
struct UnitLayout {
  struct Carried {
    size_t member;  // position in `members`; npos for a companion shared by the whole shot
    const Companion* companion;
  };
  UnitNames names;
  std::vector<Carried> carried;
};
UnitLayout unit_layout(const Unit& unit, const std::vector<CopyTask>& files,
                       const std::vector<size_t>& members);

struct UnitResolution {
  enum class Kind { names, skip, failure };
  Kind kind = Kind::failure;
  std::string stem;                // names: the stem chosen
  std::vector<std::string> names;  // names: stem + each rest, in the order of the rests
  // skip: the name that made the stem taken; failure: the reason text.
  std::string reason;
  // names, overwrite: names already in the output folder that would attach to the unit's
  // pictures but are not among the unit's names (the replaced picture's other sidecars).
  std::vector<std::string> stale;
};

// Answers whether an entry is a source of the job (overwrite never replaces one).
using IsSource = std::function<bool(const os::Info&)>;

// The names one job has chosen in its output folder. Choosing and recording happen under one
// lock, so files named at the same moment never receive the same destination.
class NameClaims {
 public:
  Resolution claim(std::string_view output_dir, std::string_view name, ConflictMode mode);
  // Gives a name back when nothing was published under it.
  void release(const std::string& name);

  // Reads the sidecar-shaped names of the output folder once, so that a sidecar in any letter
  // case or of a duplicate version makes its picture's stem taken.
  void index_output(const os::Folder& folder);

  // Names a whole unit. A stem is free when none of the unit's names is taken and nothing in
  // the output folder (found at indexing, or chosen by this job since) would attach to one of
  // its pictures. Skip: the unit is skipped when its stem is not free. Overwrite: the stem is
  // kept and its names replaced, unless one of them (or a name attaching to them) was written
  // by this job or is a source of it; then, as under rename, the lowest free numbered stem.
  // A unit with a stem sidecar (STEM.xmp) never takes a stem under which this job has put a
  // picture of another unit: the sidecar would attach to that picture too. The names overwrite
  // will remove (`stale`) are claimed with the unit.
  UnitResolution claim_unit(std::string_view output_dir, const UnitNames& unit, ConflictMode mode,
                            const IsSource& is_source = nullptr);

  // Takes names that already stand in the output folder for a unit found there with the same
  // content (conflict mode identical). Fails, taking nothing, when this job has chosen one of
  // them already: what it wrote itself is never taken for a file that was there before.
  bool claim_existing(const std::vector<std::string>& names);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> names_;
  AttachIndex output_;
  // The pictures this job has named, by stem.
  std::unordered_map<std::string, std::vector<std::string>> pictures_;
};

}  // namespace fernsift
