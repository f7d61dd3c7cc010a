// The window's size and position as the user left them, kept in a small text file in the
// user's configuration folder and applied at the next start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fernsift::shell {

struct WindowGeometry {
  int width = 0;  // logical pixels
  int height = 0;
  std::optional<int> x;  // position on the screen, when the system tells it
  std::optional<int> y;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

// "width=620\nheight=860\nx=10\ny=20\nmaximized=0\n". Unknown lines are ignored.
std::string format_geometry(const WindowGeometry& g);

// The geometry a stored text describes, with its size raised to at least min_width by
// min_height; nothing when the text lacks a usable size.
std::optional<WindowGeometry> parse_geometry(std::string_view text, int min_width, int min_height);

// The file that keeps it: <config dir>/<app id>/window.
std::string geometry_path(std::string_view config_dir, std::string_view app_id);

std::optional<WindowGeometry> load_geometry(const std::string& path, int min_width, int min_height);

// Writes through a temporary file renamed over the old one; a failure keeps the old file.
bool store_geometry(const std::string& path, const WindowGeometry& g);

}  // namespace fernsift::shell
