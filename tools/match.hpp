// `fernsift-cli match`: the window's match list in a shell. Every pick with its status (found,
// ambiguous, not found), the file(s) it takes and why, every candidate of an undecided pick with
// its folder, size, capture time and camera, and the near misses of picks found nowhere.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tools/selection.hpp"

namespace fernsift::cli {

extern const std::string_view kMatchSynopsis;

// The text report, one block per pick.
std::string match_text(const MatchedSelection& s, const SelectionOptions& o);
// The same as one JSON document.
std::string match_json(const MatchedSelection& s);

// Exit status: 0 every pick found, 1 a pick ambiguous or not found (or a folder unreadable),
// 2 bad arguments.
int run_match_command(std::span<const std::string_view> words);

}  // namespace fernsift::cli
