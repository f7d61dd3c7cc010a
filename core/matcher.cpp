#include "core/matcher.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace fernsift {

std::vector<size_t> match_indices(std::span<const std::string_view> source_basenames,
                                  size_t source_filename_count,
                                  std::span<const std::string_view> target_basenames) {
  std::unordered_map<std::string_view, size_t> index;
  if (!target_basenames.empty()) {
    index.reserve(target_basenames.size());
    // Later entries replace earlier ones: the last of equal base names wins.
    for (size_t i = 0; i < target_basenames.size(); ++i) {
      index.insert_or_assign(target_basenames[i], i);
    }
  }
  const size_t n = std::min(source_basenames.size(), source_filename_count);
  std::vector<size_t> out(n, kNoMatch);
  for (size_t i = 0; i < n; ++i) {
    if (auto it = index.find(source_basenames[i]); it != index.end()) out[i] = it->second;
  }
  return out;
}

std::vector<MatchResult> match_files(std::span<const std::string> source_basenames,
                                     std::span<const std::optional<std::string>> source_filenames,
                                     std::span<const FileEntry> target) {
  const std::vector<std::string_view> names(source_basenames.begin(), source_basenames.end());
  std::vector<std::string_view> keys;
  keys.reserve(target.size());
  for (const auto& e : target) keys.push_back(e.basename);
  const auto found = match_indices(names, source_filenames.size(), keys);
  std::vector<MatchResult> results;
  results.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    MatchResult r{source_basenames[i], source_filenames[i], std::nullopt, found[i] != kNoMatch};
    if (r.matched) r.target = target[found[i]];
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace fernsift
