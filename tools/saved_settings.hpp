// The window's saved preferences, for the CLI's defaults. The page keeps them in the web view's
// local storage: an SQLite file in the window's data folder, values as UTF-16 text. Read-only;
// a store that is missing or unreadable gives nothing, and the built-in default holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernsift::cli {

// The local storage file of the window: $XDG_DATA_HOME (or ~/.local/share), the application
// id, then WebKit's name for the page's origin.
std::string local_storage_path();

// The stored text of one key, as UTF-8.
std::optional<std::string> saved_preference(const std::string& store, std::string_view key);

// The parallel count as the page reads it: leading blanks and a sign allowed, then digits, the
// rest ignored ("6x" is 6), limited to 1..8; nothing when the text does not start with a number.
std::optional<uint32_t> parse_parallel_count(std::string_view text);

}  // namespace fernsift::cli
