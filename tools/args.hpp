// Command-line words turned into options: a small parser shared by the subcommands. It knows
// only the option names a subcommand declares; what the values mean is read afterwards, and
// every mistake comes back as one message for the usage error (exit status 2).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernsift::cli {

// Exit statuses shared by the subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitIncomplete = 1;  // a failure, or a result that is not whole
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCancelled = 130;

struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool takes_value = false;
};

struct ParsedArgs {
  std::map<std::string, std::string, std::less<>> values;  // options given with a value
  std::vector<std::string> flags;                          // options given without one
  std::vector<std::string> operands;                       // words that are not options
  bool help = false;                                       // --help or -h was given

  bool has(std::string_view flag) const;
  std::optional<std::string_view> value(std::string_view name) const;
};

// Reads `words` (the arguments after the subcommand's name) against the declared options.
// "--name VALUE" and "--name=VALUE" both work; "--" ends the options. An option given twice, an
// unknown option, a value missing or given to a flag are errors (the message names the word).
std::expected<ParsedArgs, std::string> parse_args(std::span<const std::string_view> words,
                                                  std::span<const OptionSpec> options);

// The message when `name` is one of a closed set of values, e.g. "--conflict: 'x' is not one
// of skip, overwrite, rename".
std::string not_one_of(std::string_view option, std::string_view value,
                       std::span<const std::string_view> allowed);

}  // namespace fernsift::cli
