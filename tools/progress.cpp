/*
 * Turns the progress events of a job into text for people. ProgressDisplay receives events,
 * read_progress turns a payload into a ProgressSample or rejects it, and progress_line lays the
 * sample out within a given width. The display then either redraws one terminal line at a limited
 * rate or writes a line per event. One mutex covers the parser, the drawing state and the output,
 * since the parser's memory is reused from event to event.
 */
#include "tools/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace fernsift::cli {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// A field that is missing, negative or not an integer reads as 0, so an incomplete payload still
// gives a sample.
uint64_t field_u64(simdjson::dom::object o, std::string_view key) {
  uint64_t v = 0;
  if (o[key].get_uint64().get(v) != simdjson::SUCCESS) return 0;
  return v;
}

// At most `columns` code points of `text`, never cutting a UTF-8 sequence.
std::string_view first_columns(std::string_view text, size_t columns) {
  size_t points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut falls only
    // where a new character starts. Of the bytes 6E C3 A9 ("né"), one column keeps 6E and two keep
    // all three.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (points == columns) return text.substr(0, i);
    ++points;
  }
  return text;
}

size_t columns_of(std::string_view text) {
  size_t points = 0;
  for (const char c : text) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return points;
}

}  // namespace

std::string format_bytes(uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in TB with a growing number. For 1048576 the loop
  // divides twice and gives "1.0 MB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string format_duration(uint64_t seconds) {
  char buf[48];
  const auto h = seconds / 3600;
  // Whole minutes with the hours taken out: 3725 seconds are 62 minutes, which leaves 2 beside the
  // 1 hour.
  const auto m = seconds / 60 % 60;
  const auto s = seconds % 60;
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  }
  return buf;
}

std::optional<ProgressSample> read_progress(simdjson::dom::parser& parser, std::string_view event,
                                            std::string_view payload) {
  const bool verifying = event == "verify-progress";
  if (!verifying && event != "copy-progress") return std::nullopt;
  simdjson::dom::object o;
  // parse makes its own padded copy by default, so the payload needs no spare bytes after it.
  if (parser.parse(payload.data(), payload.size()).get_object().get(o) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  ProgressSample s;
  s.verifying = verifying;
  s.completed = field_u64(o, "completed");
  s.total = field_u64(o, "total");
  s.bytes = field_u64(o, verifying ? "bytesVerified" : "bytesCopied");
  s.total_bytes = field_u64(o, "totalBytes");
  s.speed_bps = field_u64(o, "speedBps");
  uint64_t eta = 0;
  // Left unset when absent or not a number, which keeps an unknown time apart from 0 seconds left.
  if (o["etaSecs"].get_uint64().get(eta) == simdjson::SUCCESS) s.eta_secs = eta;
  std::string_view file;
  // The view points into the parser's memory and dies with the next parse, so the sample stores a
  // copy.
  if (o["currentFile"].get_string().get(file) == simdjson::SUCCESS) s.current_file = file;
  return s;
}

std::string progress_line(const ProgressSample& s, std::string_view verb, size_t width) {
  std::string line = s.verifying ? "check" : std::string(verb);
  line += ' ' + std::to_string(s.completed) + '/' + std::to_string(s.total) + " files  ";
  line += format_bytes(s.bytes) + " of " + format_bytes(s.total_bytes);
  if (s.speed_bps > 0) line += "  " + format_bytes(s.speed_bps) + "/s";
  if (s.eta_secs) line += "  " + format_duration(*s.eta_secs) + " left";
  const size_t used = columns_of(line);
  // Requires room for the two spaces and at least 3 columns of the name. At width 80 with 60 used,
  // the name gets 18. An unlimited width of npos passes the test and cuts nothing.
  if (!s.current_file.empty() && used + 4 < width) {
    line += "  ";
    line += first_columns(s.current_file, width - used - 2);
  }
  return std::string(first_columns(line, width));
}

size_t terminal_width(std::FILE* out) {
  winsize ws{};
  // Falls back to 80 both when `out` is not a terminal and when the terminal reports 0 columns.
  if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal, std::string_view verb)
    : out_(out), terminal_(terminal), verb_(verb) {}

void ProgressDisplay::on_event(std::string_view event, std::string_view payload) {
  std::lock_guard lock(mutex_);
  const auto sample = read_progress(parser_, event, payload);
  if (!sample) return;
  if (!terminal_) {
    const std::string line = progress_line(*sample, verb_, std::string::npos) + '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    return;
  }
  // A terminal: redraw at a pace the eye can follow, and always the last file of a phase.
  const auto now = std::chrono::steady_clock::now();
  // An event dropped here leaves last_draw_ alone, so a rapid stream still redraws once the
  // interval has passed. The first event and one with completed equal to total are drawn whatever
  // the time.
  if (drawn_ && now - last_draw_ < kRedrawEvery && sample->completed < sample->total) return;
  last_draw_ = now;
  // One column short of the width: a line that fills it wraps on some terminals.
  const std::string line = "\r\033[K" + progress_line(*sample, verb_, terminal_width(out_) - 1);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  drawn_ = true;
}

void ProgressDisplay::finish() {
  std::lock_guard lock(mutex_);
  if (terminal_ && drawn_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
  // Starts afresh: an event that comes after this is drawn at once, whatever the last drawing
  // time.
  drawn_ = false;
}

}  // namespace fernsift::cli
