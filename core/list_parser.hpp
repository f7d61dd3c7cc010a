// The selection list parser: a UTF-8 text file of names or paths, one per line, turned into
// lowercase base names in file order.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace fernsift {

// The selection names of a whole file's content (BOM already allowed for); fails only when the
// content is not UTF-8.
std::expected<std::vector<std::string>, std::string> parse_list_text(std::string_view content);

// The final path component of one trimmed line, as a list line names it ('\' and '/' both
// separate; trailing separators and "." components are ignored; a lone root, drive or ".."
// gives the whole line).
std::string_view list_line_name(std::string_view trimmed_line) noexcept;

std::expected<std::vector<std::string>, std::string> parse_list_file(const std::string& path);

}  // namespace fernsift
