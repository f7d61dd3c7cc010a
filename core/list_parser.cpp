/*
 * Turns list text into distinct name keys. The file functions read the content and hand it to
 * parse_list_details, which cuts it into lines, the lines into parts, and each part down to its
 * last path component and then its stem. A map from key to first line decides whether a name is
 * new or a repeat. The functions that answer names alone run the same parser and drop the
 * duplicates.
 */
#include "core/list_parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "core/fd.hpp"
#include "core/text.hpp"

namespace fernsift {
namespace {

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// Reads the whole file; answers the errno of the first failure.
std::expected<std::string, int> read_all(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  std::string out;
  // The size is a hint for the allocation; the loop reads until read() answers 0, so a file that
  // grows or reports size 0 still comes in whole.
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string_view list_line_name(std::string_view line) noexcept {
  std::string_view rest = line;
  // A leading drive ("C:") is a prefix, never the name.
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);
  }
  std::string_view last;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_separator(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !is_separator(rest[i])) ++i;
    const std::string_view component = rest.substr(start, i - start);
    // For "C:\shoot\.\IMG_1.CR3\" the components are "shoot", ".", "IMG_1.CR3"; the "." does not
    // replace last, and the trailing separator adds nothing.
    if (!component.empty() && component != ".") last = component;
  }
  if (last.empty() || last == "..") return line;
  return last;
}

namespace {

bool is_list_separator(char c) noexcept { return c == ',' || c == ';' || c == '\t'; }

}  // namespace

std::expected<ParsedList, std::string> parse_list_details(std::string_view content) {
  // Left in place, the BOM would become part of the first name, or hide a '#' at the start of the
  // first line.
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  if (!is_valid_utf8(content)) return std::unexpected("File encoding is not UTF-8");
  ParsedList out;
  std::unordered_map<std::string, size_t> first_line;  // name -> line
  size_t pos = 0;
  size_t line_number = 0;
  // With <=, empty content still gets one pass over an empty line. At the end, pos becomes size()
  // + 1 and stops the loop.
  while (pos <= content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = trim_white_space(content.substr(pos, end - pos));
    pos = end + 1;
    ++line_number;
    // '#' marks a comment at the start of the trimmed line; further along it belongs to a name.
    if (line.empty() || line.front() == '#') continue;
    size_t part_start = 0;
    // Works like the outer loop: "a, b;" gives "a", "b" and an empty part, which is skipped.
    while (part_start <= line.size()) {
      size_t part_end = part_start;
      while (part_end < line.size() && !is_list_separator(line[part_end])) ++part_end;
      const std::string_view part =
          trim_white_space(line.substr(part_start, part_end - part_start));
      part_start = part_end + 1;
      if (part.empty()) continue;
      // The key is made from the stem, so entries that differ just in their extension fall
      // together.
      std::string name = name_key(split_name(list_line_name(part)).stem);
      if (name.empty()) continue;
      // The map takes a copy of name, which leaves name itself free to be moved out in either
      // branch.
      const auto [at, added] = first_line.try_emplace(name, line_number);
      if (added) {
        out.names.push_back(std::move(name));
      } else {
        out.duplicates.push_back({std::move(name), line_number, at->second});
      }
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> parse_list_text(std::string_view content) {
  auto parsed = parse_list_details(content);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->names);
}

std::expected<ParsedList, std::string> parse_list_file_details(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::unexpected("File not found: " + path);
  // Checked before opening, since opening a FIFO for reading could block until a writer appears.
  if (!S_ISREG(st.st_mode)) return std::unexpected("Specified path is not a file: " + path);
  // Running out of memory on a huge file, for example, becomes an error text here instead of an
  // exception for the caller.
  try {
    auto content = read_all(path);
    if (!content)
      return std::unexpected("Failed to read file: " + path + ": " +
                             std::string(std::strerror(content.error())));
    return parse_list_details(*content);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("File read process terminated unexpectedly: ") + e.what());
  }
}

std::expected<std::vector<std::string>, std::string> parse_list_file(const std::string& path) {
  auto parsed = parse_list_file_details(path);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->names);
}

}  // namespace fernsift
