/*
 * Builds the state path from the environment and creates it before returning it; every failure
 * comes back as nullopt.
 */
#include "core/state.hpp"

#include <cstdlib>

#include "core/os/os.hpp"

namespace fernsift {

std::optional<std::string> state_folder(std::string_view sub) {
  std::string base;
  // A relative or empty value counts as unset, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return std::nullopt;
  }
  std::string path = base + "/fernsift";
  if (!sub.empty()) {
    path += '/';
    path += sub;
  }
  if (os::make_folders(path, 0700) != 0) return std::nullopt;
  return path;
}

}  // namespace fernsift
