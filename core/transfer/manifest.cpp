#include "core/transfer/manifest.hpp"

#include <cerrno>
#include <unordered_map>

#include "core/digest/sha256.hpp"
#include "core/transfer/publish.hpp"

namespace fernsift {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\\" and "\n" (and "\r") back to their bytes; false for any other escape.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        return false;
    }
  }
  return true;
}

bool parse_line(std::string_view line, ManifestEntry& e) {
  const bool escaped = !line.empty() && line.front() == '\\';
  if (escaped) line.remove_prefix(1);
  // 64 hex digits, a blank, then ' ' (text) or '*' (binary), then the name.
  if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(line[2 * i]);
    const int lo = hex_value(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    e.digest[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  const std::string_view name = line.substr(66);
  if (escaped) return unescape(name, e.name);
  e.name.assign(name);
  return true;
}

}  // namespace

ParsedManifest parse_manifest(std::string_view text) {
  ParsedManifest out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    ManifestEntry e;
    if (parse_line(line, e)) {
      out.entries.push_back(std::move(e));
    } else {
      ++out.bad_lines;
    }
  }
  return out;
}

void append_manifest_line(std::string& out, const ManifestEntry& e) {
  const bool escape = e.name.find_first_of("\\\n\r") != std::string::npos;
  if (escape) out.push_back('\\');
  out += digest::to_hex(e.digest);
  out += "  ";
  if (!escape) {
    out += e.name;
  } else {
    for (char c : e.name) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out.push_back(c);
      }
    }
  }
  out.push_back('\n');
}

std::vector<ManifestEntry> merge_entries(std::vector<ManifestEntry> existing,
                                         std::span<const ManifestEntry> added) {
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(existing.size() + added.size());
  // A name listed twice in an old manifest: the last line wins, as for added names.
  std::vector<ManifestEntry> out;
  out.reserve(existing.size() + added.size());
  auto put = [&](const ManifestEntry& e) {
    if (const auto found = at.find(e.name); found != at.end()) {
      out[found->second].digest = e.digest;
      return;
    }
    out.push_back(e);
    at.emplace(out.back().name, out.size() - 1);
  };
  // Views into `out` stay valid: it never grows past what was reserved.
  for (const auto& e : existing) put(e);
  for (const auto& e : added) put(e);
  return out;
}

namespace {

std::expected<std::string, os::Error> read_manifest_text(const os::Folder& folder) {
  auto file = os::open_read_at(folder, kManifestName);
  if (!file) return std::unexpected(file.error());
  const auto info = os::info(*file);
  if (!info) return std::unexpected(info.error());
  if (info->kind != os::Kind::regular) return std::unexpected(EINVAL);
  return os::read_whole(*file);
}

}  // namespace

std::expected<ParsedManifest, os::Error> read_manifest(const os::Folder& folder) {
  auto text = read_manifest_text(folder);
  if (!text) return std::unexpected(text.error());
  return parse_manifest(*text);
}

os::Error merge_into_manifest(const os::Folder& folder, std::span<const ManifestEntry> added,
                              JobJournal* journal) {
  if (added.empty()) return 0;
  // Two jobs into one folder must not each rewrite the manifest from the same old one.
  if (os::Error e = os::lock_exclusive(folder, true); e != 0) return e;
  std::vector<ManifestEntry> existing;
  std::optional<std::string> before;
  if (auto old = read_manifest_text(folder)) {
    existing = parse_manifest(*old).entries;
    before = std::move(*old);
  } else if (old.error() != ENOENT) {
    // An unreadable manifest is not thrown away for a shorter one.
    return old.error();
  }
  const auto merged = merge_entries(std::move(existing), added);
  std::string text;
  text.reserve(merged.size() * 100);
  for (const auto& e : merged) append_manifest_line(text, e);

  auto temp = TempFile::create(folder, journal);
  if (!temp) return temp.error();
  if (os::Error e = os::write_all(temp->file(), std::as_bytes(std::span(text))); e != 0) return e;
  if (os::Error e = os::sync_data(temp->file()); e != 0) return e;
  if (os::Error e = temp->close(); e != 0) return e;
  // The manifest as it was stays beside the journal, so that the job can be undone.
  if (journal && !journal->manifest(before, text)) return EIO;
  if (os::Error e = temp->publish_replacing(kManifestName); e != 0) return e;
  return os::sync_folder(folder);
}

}  // namespace fernsift
