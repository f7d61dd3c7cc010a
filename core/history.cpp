/*
 * Stores each report through a temporary file that is published under its final name once
 * complete, then trims the folder to the newest kKeptReports. Reading uses the same sorted listing
 * from its end. Name order stands in for age, so finished_at needs a form whose text order is its
 * time order.
 */
#include "core/history.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <span>
#include <vector>

#include "core/state.hpp"
#include "core/transfer/publish.hpp"

namespace fernsift {
namespace {

constexpr std::string_view kSuffix = ".json";

bool is_report(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.size() > kSuffix.size() &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// Kept reports, oldest first (names begin with the time the job ended).
std::vector<std::string> report_names(const os::Folder& folder) {
  std::vector<std::string> out;
  auto entries = os::list_folder(folder);
  // A folder that cannot be listed counts as empty, so nothing is trimmed and last_report finds
  // nothing.
  if (!entries) return out;
  for (auto& e : *entries) {
    if (e.kind == os::Kind::regular && is_report(e.name)) out.push_back(std::move(e.name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::string, os::Error> read_whole(const os::Folder& folder, std::string_view name) {
  auto file = os::open_read_at(folder, name);
  if (!file) return std::unexpected(file.error());
  return os::read_whole(*file);
}

}  // namespace

os::Error keep_report(std::string_view report_json, std::string_view finished_at) {
  const auto path = state_folder("reports");
  if (!path) return ENOENT;
  auto folder = os::open_folder(*path);
  if (!folder) return folder.error();

  static std::atomic<uint64_t> counter{0};
  std::string name(finished_at);
  // A '/' in the time would be taken as a folder separator.
  std::replace(name.begin(), name.end(), '/', '_');
  // Process id and counter keep jobs apart that end at the same time, in one process or in
  // several.
  name += ' ' + std::to_string(os::process_id()) + '-' + std::to_string(counter.fetch_add(1));
  name += kSuffix;

  auto temp = TempFile::create(*folder, nullptr);
  if (!temp) return temp.error();
  if (os::Error e = os::write_all(temp->file(), std::as_bytes(std::span(report_json))); e != 0) {
    return e;
  }
  // Closing first brings out late write errors before the report gets its final name.
  if (os::Error e = temp->close(); e != 0) return e;
  if (os::Error e = temp->publish(name); e != 0) return e;

  const auto names = report_names(*folder);
  // With 52 names, 0 and 1 are removed. Adding on the left avoids the wrap that size() -
  // kKeptReports would have with fewer names.
  for (size_t i = 0; i + kKeptReports < names.size(); ++i) os::remove(*folder, names[i]);
  return 0;
}

std::optional<std::string> last_report() {
  const auto path = state_folder("reports");
  if (!path) return std::nullopt;
  auto folder = os::open_folder(*path);
  if (!folder) return std::nullopt;
  // The newest that can be read.
  auto names = report_names(*folder);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (auto text = read_whole(*folder, *it)) return std::move(*text);
  }
  return std::nullopt;
}

}  // namespace fernsift
