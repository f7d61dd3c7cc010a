#include "core/match_run.hpp"

#include <algorithm>
#include <thread>

#include "core/metadata.hpp"
#include "core/scanner.hpp"

namespace fernsift {

MatchRun run_match(std::span<const std::string_view> source_basenames, size_t source_filename_count,
                   const SourcePathOf& source_path, std::span<const std::string_view> target_keys,
                   const TargetPathOf& target_path, const Catalogue* searched,
                   const MetadataProgress& progress) {
  MatchRun run;
  run.rows = find_candidates(source_basenames, source_filename_count, target_keys);
  // Reading metadata waits on the disk more than on the processor: a few more readers than
  // cores keep a card busy.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency()) * 2;
  decide_ambiguous(run.rows, source_path, target_path, &read_shot, threads, progress);
  find_near_misses(run.rows, source_basenames, target_keys);

  const bool any_missing = std::any_of(run.rows.begin(), run.rows.end(), [](const auto& r) {
    return r.status == MatchStatus::missing;
  });
  if (any_missing && searched && !searched->recursive()) {
    // Files of the top folder were searched already: only the subfolders are walked.
    auto deep = scan_subfolders_catalogue(searched->root(), searched->extensions());
    if (deep) {
      run.subfolders = std::make_shared<const Catalogue>(std::move(*deep));
      const Catalogue& below = *run.subfolders;
      std::vector<std::string_view> keys(below.size());
      for (size_t i = 0; i < below.size(); ++i) keys[i] = below.basename(i);
      find_in_subfolders(run.rows, source_basenames, keys);
    }
  }
  return run;
}

}  // namespace fernsift
