// The selection list parser: a UTF-8 text file (or pasted text) of names or paths, one or more
// per line, turned into distinct lowercase base names in file order. A line may hold several
// names split at commas, semicolons and tabs, as clients write them in mails and spreadsheets;
// camera file names hold none of these.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace fernsift {

// A name the list gives more than once: kept at its first place, noted here.
struct ListDuplicate {
  std::string name;
  size_t line = 0;        // 1-based line of the repeat
  size_t first_line = 0;  // 1-based line of the first occurrence
};

struct ParsedList {
  std::vector<std::string> names;  // distinct, in file order
  std::vector<ListDuplicate> duplicates;
};

// The selection names of a whole file's content (a leading BOM is dropped); fails only when the
// content is not UTF-8.
std::expected<ParsedList, std::string> parse_list_details(std::string_view content);
std::expected<ParsedList, std::string> parse_list_file_details(const std::string& path);

// The distinct names alone.
std::expected<std::vector<std::string>, std::string> parse_list_text(std::string_view content);

// The final path component of one trimmed line, as a list line names it ('\' and '/' both
// separate; trailing separators and "." components are ignored; a lone root, drive or ".."
// gives the whole line).
std::string_view list_line_name(std::string_view trimmed_line) noexcept;

std::expected<std::vector<std::string>, std::string> parse_list_file(const std::string& path);

}  // namespace fernsift
