#include "core/matcher.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace fernsift {

std::vector<MatchResult> match_files(std::span<const std::string> source_basenames,
                                     std::span<const std::optional<std::string>> source_filenames,
                                     std::span<const FileEntry> target) {
  std::unordered_map<std::string_view, const FileEntry*> index;
  if (!target.empty()) {
    index.reserve(target.size());
    for (const auto& entry : target) index.insert_or_assign(entry.basename, &entry);
  }
  const size_t n = std::min(source_basenames.size(), source_filenames.size());
  std::vector<MatchResult> results;
  results.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    MatchResult r;
    r.sourceBasename = source_basenames[i];
    r.sourceFilename = source_filenames[i];
    if (auto it = index.find(source_basenames[i]); it != index.end()) {
      r.target = *it->second;
      r.matched = true;
    }
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace fernsift
