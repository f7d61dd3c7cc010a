// Files of the output folder that a job takes away — a file replaced under overwrite (kept under
// a name of ours until its replacement stands), a sidecar of a replaced picture — go to the Trash
// of the output's volume, recorded under the name they had; only a volume without a usable trash
// deletes them, and the caller notes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/os/os.hpp"
#include "core/transfer/copy_file.hpp"
#include "core/trash.hpp"

namespace fernsift {

struct Disposed {
  bool gone = false;
  std::optional<Trashed> trashed;
  std::string no_trash;  // deleted for good: why no trash took it
};

// Takes `name` out of the output folder while it is still `expected`; the trash records it as
// `original_name`. `what` names it in the journal ("replaced", "stale"). Without a trash that
// takes it, it is deleted only when `may_delete`.
Disposed dispose_from_output(const Output& output, std::string_view name, const os::Info& expected,
                             std::string_view original_name, std::string_view what,
                             bool may_delete = true);

// A replaced file kept as `backup` is no longer needed: into the trash as `final_name`, the name
// it stood under (deleted without a trash). Nothing when `backup` is empty.
Disposed dispose_backup(const Output& output, std::string_view backup, std::string_view final_name);

}  // namespace fernsift
