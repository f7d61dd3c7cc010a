// fernsift: the desktop program. Opens the one window with the embedded page, wires the page to
// the core's commands through the bridge, and runs until the window is closed. Paths given as
// arguments are handed to the page to open; the program has no options.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "shell/bridge.hpp"
#include "shell/host.hpp"
#include "shell/launch.hpp"

namespace {

constexpr int kStartFailure = 101;

int start_failure(const std::string& reason) {
  const std::string line = "アプリケーションの起動に失敗しました: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kStartFailure;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fernsift::shell;
  // A load's large blocks (catalogues, answers of megabytes) are mapped and unmapped on their
  // own, so what a finished load frees goes back to the system. Left to itself, the allocator
  // raises this threshold after the first such block is freed and keeps the later ones in its
  // heaps, where the memory stays with the program.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Paths to open (the desktop's "Open with"): the page picks them up as it starts.
  std::error_code ec;
  const auto launch = read_launch_paths(std::span(argv, static_cast<size_t>(argc)).subspan(1),
                                        std::filesystem::current_path(ec).string());
  const std::string start_script = launch.empty() ? "" : launch_script(launch_paths_json(launch));
  const WindowOptions options{
      .app_id = FERNSIFT_APP_ID,
      .title = "Fernsift",
      .width = 620,
      .height = 860,
      .min_width = 520,
      .min_height = 500,
      .start_script = start_script,
  };

  Bridge bridge;
  auto host = create_host(
      options, HostHandlers{
                   .on_message = [&](std::string m,
                                     Reply r) { bridge.on_message(std::move(m), std::move(r)); },
                   .on_drag = [&](const DragEvent& e) { bridge.on_drag(e); },
               });
  if (!host) return start_failure(host.error());
  bridge.attach(**host);
  if (auto ran = (*host)->run(); !ran) return start_failure(ran.error());

  // The window is closed. A command still running on a worker is abandoned with the process;
  // waiting for it, or tearing down under it, is not an option.
  if (bridge.running_workers() > 0) {
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}
