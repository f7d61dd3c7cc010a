// A whole matching as the window and the CLI run it: every candidate of each name, the shots
// of names with several read from the files, near misses, and for a search that left its
// subfolders out, the names found only there.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/catalogue.hpp"
#include "core/matcher.hpp"

namespace fernsift {

struct MatchRun {
  std::vector<MatchOutcome> rows;
  // The search folder walked with its subfolders, when a missing name was looked for there;
  // the near candidates of kind subfolder index into it.
  std::shared_ptr<const Catalogue> subfolders;
};

// `target_keys` are the base names of the searched files, `target_path` their paths; `searched`
// (when the search is a scanned folder) lets missing names be looked for in its subfolders.
MatchRun run_match(std::span<const std::string_view> source_basenames, size_t source_filename_count,
                   const SourcePathOf& source_path, std::span<const std::string_view> target_keys,
                   const TargetPathOf& target_path, const Catalogue* searched,
                   const MetadataProgress& progress = nullptr);

}  // namespace fernsift
