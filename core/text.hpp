// Text helpers shared by the catalogue and the transfer engine: UTF-8 checks, the full Unicode
// lowercase mapping, White_Space trimming, and the stem/extension split of a file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fernsift {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Full Unicode lowercase mapping (root locale: final sigma, U+0130 -> "i̇"). Input must be UTF-8.
std::string to_lower(std::string_view utf8);

// The text in Unicode Normalization Form C (composed). Input must be UTF-8.
std::string to_nfc(std::string_view utf8);

// The form names are compared in: NFC, then the full lowercase mapping, so that a name written
// decomposed (as some systems store "é") equals the same name written composed.
std::string name_key(std::string_view utf8);

// The text without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view utf8) noexcept;

// A file name split at its last dot. No dot, or a dot only at the front, means no extension.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;  // without the dot; may be empty ("photo.")
};
NameParts split_name(std::string_view name) noexcept;

}  // namespace fernsift
