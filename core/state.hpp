// Where Fernsift keeps what outlives one run: $XDG_STATE_HOME/fernsift, else
// ~/.local/state/fernsift. Created on first use.
#pragma once

#include <optional>
#include <string>

namespace fernsift {

// The folder, created if missing; nullopt when neither variable leads anywhere usable.
std::optional<std::string> state_folder(std::string_view sub = {});

}  // namespace fernsift
