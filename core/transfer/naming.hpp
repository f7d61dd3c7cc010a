// Destination names in the output folder under the conflict mode (skip, overwrite, numbered
// rename), the XMP sidecar beside a source, and the job-wide register of names already chosen so
// that two files of one job never land on the same name.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/contract.hpp"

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

// The names one job has chosen in its output folder. Choosing and recording happen under one
// lock, so files named at the same moment never receive the same destination.
class NameClaims {
 public:
  Resolution claim(std::string_view output_dir, std::string_view name, ConflictMode mode);
  // Gives a name back when nothing was published under it.
  void release(const std::string& name);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> names_;
};

}  // namespace fernsift
