/*
 * Turns a window geometry into key=value lines and back, and moves that text to and from disk.
 * Storing formats the geometry, writes it beside the target under a name ending in .new and
 * renames it into place. Loading reads at most 4096 bytes and hands them to the parser, which
 * skips lines it cannot use and gives nothing without a positive width and height. No state is
 * kept between calls.
 */
#include "shell/window_state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fernsift::shell {
namespace {

// Sizes beyond any screen are a damaged file, not a wish.
constexpr int kLargest = 100'000;

std::optional<int> number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "12" passes, while "12px", "+12", an empty text and a value
  // too large for int are refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < -kLargest || value > kLargest) return std::nullopt;
  return value;
}

}  // namespace

std::string format_geometry(const WindowGeometry& g) {
  std::ostringstream out;
  out << "width=" << g.width << "\nheight=" << g.height << '\n';
  if (g.x && g.y) out << "x=" << *g.x << "\ny=" << *g.y << '\n';
  out << "maximized=" << (g.maximized ? 1 : 0) << '\n';
  return out.str();
}

std::optional<WindowGeometry> parse_geometry(std::string_view text, int min_width, int min_height) {
  WindowGeometry g;
  std::optional<int> width, height;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const auto value = number(line.substr(eq + 1));
    if (!value) continue;
    if (key == "width") width = value;
    if (key == "height") height = value;
    if (key == "x") g.x = value;
    if (key == "y") g.y = value;
    if (key == "maximized") g.maximized = *value != 0;
  }
  // Checked before the minimum is applied: width=0 gives nothing, while width=5 with a minimum of
  // 300 becomes 300.
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  g.width = std::max(*width, min_width);
  g.height = std::max(*height, min_height);
  // Half a position is no position: x without y drops both.
  if (!g.x || !g.y) g.x = g.y = std::nullopt;
  return g;
}

std::string geometry_path(std::string_view config_dir, std::string_view app_id) {
  return (std::filesystem::path(config_dir) / app_id / "window").string();
}

std::optional<WindowGeometry> load_geometry(const std::string& path, int min_width,
                                            int min_height) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  // A file shorter than the buffer sets the fail bit, so gcount() tells how much text there is,
  // not the stream's state.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return parse_geometry(text, min_width, min_height);
}

bool store_geometry(const std::string& path, const WindowGeometry& g) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string temp = path + ".new";
  {
    // The inner scope closes the file before the rename below.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << format_geometry(g);
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
  return !ec;
}

}  // namespace fernsift::shell
