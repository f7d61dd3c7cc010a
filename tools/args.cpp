/*
 * Sorts command-line words into operands, flags, named values and a help mark, which callers then
 * look up by name. parse_args walks the words once from left to right against the caller's option
 * table and returns a message at the first error, never a partial result.
 */
#include "tools/args.hpp"

#include <algorithm>

namespace fernsift::cli {

bool ParsedArgs::has(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// The view points into this object's own string, so it must not outlive the ParsedArgs.
std::optional<std::string_view> ParsedArgs::value(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::expected<ParsedArgs, std::string> parse_args(std::span<const std::string_view> words,
                                                  std::span<const OptionSpec> options) {
  ParsedArgs out;
  bool options_ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (options_ended || word == "-" || !word.starts_with("-")) {
      out.operands.emplace_back(word);
      continue;
    }
    // Only the first "--" is dropped; a later one is an operand.
    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      out.help = true;
      continue;
    }
    if (!word.starts_with("--"))
      return std::unexpected("unknown option '" + std::string(word) + "'");

    std::string_view name = word.substr(2);
    std::optional<std::string_view> inline_value;
    // Splits at the first '=': --out=a=b gives the value "a=b", and --out= gives an empty value,
    // which still counts as given.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto spec = std::find_if(options.begin(), options.end(),
                                   [&](const OptionSpec& o) { return o.name == name; });
    if (spec == options.end()) {
      return std::unexpected("unknown option '--" + std::string(name) + "'");
    }
    const bool seen = out.values.contains(name) || out.has(name);
    if (seen) return std::unexpected("option '--" + std::string(name) + "' given twice");
    if (!spec->takes_value) {
      if (inline_value) {
        return std::unexpected("option '--" + std::string(name) + "' takes no value");
      }
      out.flags.emplace_back(name);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= words.size()) {
        return std::unexpected("option '--" + std::string(name) + "' needs a value");
      }
      // The next word is taken as it stands, even if it starts with a dash, and ++i keeps it from
      // being parsed again.
      inline_value = words[++i];
    }
    out.values.emplace(std::string(name), std::string(*inline_value));
  }
  return out;
}

std::string not_one_of(std::string_view option, std::string_view value,
                       std::span<const std::string_view> allowed) {
  std::string message =
      "--" + std::string(option) + ": '" + std::string(value) + "' is not one of ";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i) message += ", ";
    message += allowed[i];
  }
  return message;
}

}  // namespace fernsift::cli
