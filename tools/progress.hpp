// Progress of a running job for people: the job's progress events turned into one line that is
// redrawn in place on a terminal, or into plain lines, one per event, when the output is a
// file or a pipe. Also the size, rate and duration texts the CLI's reports share.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace fernsift::cli {

// 1536 -> "1.5 KB"; 1024-based units, one decimal from KB on (as the window shows sizes).
std::string format_bytes(uint64_t bytes);
// 65 -> "1:05", 3725 -> "1:02:05".
std::string format_duration(uint64_t seconds);

struct ProgressSample {
  bool verifying = false;  // the check phase of a strict job
  uint64_t completed = 0;
  uint64_t total = 0;
  uint64_t bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t speed_bps = 0;
  std::optional<uint64_t> eta_secs;
  std::string current_file;
};

// "copy-progress" and "verify-progress" payloads; nothing for other events or unreadable ones.
std::optional<ProgressSample> read_progress(simdjson::dom::parser& parser, std::string_view event,
                                            std::string_view payload);

// The line shown for one sample, without the current file when `width` leaves no room for it;
// `verb` names the transfer ("copy" or "move"). Never wider than `width` characters.
std::string progress_line(const ProgressSample& s, std::string_view verb, size_t width);

class ProgressDisplay {
 public:
  // `terminal`: redraw one line in place; otherwise write one line per event.
  ProgressDisplay(std::FILE* out, bool terminal, std::string_view verb);

  // Any thread. Events that are not progress are ignored.
  void on_event(std::string_view event, std::string_view payload);
  // Clears the redrawn line so that the report can follow on a clean line.
  void finish();

 private:
  std::mutex mutex_;
  std::FILE* out_;
  bool terminal_;
  std::string verb_;
  simdjson::dom::parser parser_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

// Columns of the terminal behind `out`, or 80.
size_t terminal_width(std::FILE* out);

}  // namespace fernsift::cli
