// UTF-8 work is done by hand on the hot ASCII path; ICU handles everything beyond ASCII.
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

// ICU's UTF-8 macros expand to C-style casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace fernsift {
namespace {

// An empty string counts as ASCII, so the callers' fast paths also take care of empty input.
bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes the code point at s[i]; returns it and advances i, or returns a negative value and
// advances i by one byte for an ill-formed sequence.
UChar32 next_code_point(std::string_view s, int32_t& i) noexcept {
  UChar32 c = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  if (is_ascii(bytes)) return true;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    // Stops at the first ill-formed sequence; a lone lead byte 0xC3 at the end is enough to fail.
    if (next_code_point(bytes, i) < 0) return false;
  }
  return true;
}

// Valid input is copied unchanged. Otherwise the loop copies each well-formed sequence byte for
// byte and puts a replacement in place of each failed decode, so the result is valid UTF-8.
std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    const int32_t start = i;
    if (next_code_point(bytes, i) < 0) {
      // U+FFFD takes three bytes, so the text can grow: "a", 0xFF, "b" is three bytes in and five
      // out. The reserve above is a guess, not a limit.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

// Beyond ASCII the text goes from UTF-8 to UTF-16, is mapped there and comes back: "É" (C3 89)
// becomes U+00C9, then U+00E9, then C3 A9. If a conversion fails, the input is returned as it
// came.
std::string to_lower(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_len = 0;
  const auto in_len = static_cast<int32_t>(utf8.size());
  // Called without a buffer, ICU only reports the length needed and leaves an overflow error in
  // status. The status must be reset before the next call, because ICU functions do nothing when
  // handed a failed one. The other measuring calls here follow the same pattern.
  u_strFromUTF8(nullptr, 0, &wide_len, utf8.data(), in_len, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<size_t>(wide_len) + 1);
  u_strFromUTF8WithSub(wide.data(), wide_len + 1, &wide_len, utf8.data(), in_len, 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return std::string(utf8);

  // Lowercasing can grow the text (U+0130 becomes two code units); ask, then map.
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(nullptr, 0, wide.data(), wide_len, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> lower(static_cast<size_t>(lower_len) + 1);
  u_strToLower(lower.data(), lower_len + 1, wide.data(), wide_len, "", &status);
  if (U_FAILURE(status)) return std::string(utf8);

  status = U_ZERO_ERROR;
  int32_t out_len = 0;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(out_len), '\0');
  u_strToUTF8(out.data(), out_len, &out_len, lower.data(), lower_len, &status);
  // The buffer is exactly out_len bytes, with no room for ICU's terminator, so a complete result
  // normally comes with the not-terminated warning. std::string keeps its own terminator.
  if (status != U_ZERO_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) {
    return std::string(utf8);
  }
  return out;
}

namespace {

// Ill-formed input becomes U+FFFD rather than an error. The vector's size is the exact number of
// code units.
std::vector<UChar> to_utf16(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  const auto in_len = static_cast<int32_t>(utf8.size());
  u_strFromUTF8(nullptr, 0, &len, utf8.data(), in_len, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<size_t>(len) + 1);
  u_strFromUTF8WithSub(wide.data(), len + 1, &len, utf8.data(), in_len, 0xFFFD, nullptr, &status);
  // Drops the slot that was reserved for the terminator; a failed conversion gives an empty
  // vector.
  wide.resize(U_FAILURE(status) ? 0 : static_cast<size_t>(len));
  return wide;
}

}  // namespace

std::string to_nfc(std::string_view utf8) {
  if (is_ascii(utf8)) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return std::string(utf8);
  const std::vector<UChar> wide = to_utf16(utf8);
  const auto wide_len = static_cast<int32_t>(wide.size());
  // Only a definite yes skips the work; "maybe" is normalized like "no". An empty vector from a
  // failed conversion also passes as yes, so the original text is returned.
  if (unorm2_quickCheck(nfc, wide.data(), wide_len, &status) == UNORM_YES && U_SUCCESS(status)) {
    return std::string(utf8);
  }
  status = U_ZERO_ERROR;
  // Measures first, as composing changes the length: "e" followed by U+0301 is two code units and
  // composes to the single U+00E9.
  const int32_t composed_len = unorm2_normalize(nfc, wide.data(), wide_len, nullptr, 0, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> composed(static_cast<size_t>(composed_len) + 1);
  unorm2_normalize(nfc, wide.data(), wide_len, composed.data(), composed_len + 1, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, composed.data(), composed_len, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(out_len), '\0');
  u_strToUTF8(out.data(), out_len, &out_len, composed.data(), composed_len, &status);
  if (status != U_ZERO_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) {
    return std::string(utf8);
  }
  return out;
}

// Composes before lowercasing, so "E" + U+0301 + ".JPG" and "É.JPG" both give "é.jpg". ASCII is
// already composed and skips that step.
std::string name_key(std::string_view utf8) {
  if (is_ascii(utf8)) return to_lower(utf8);
  return to_lower(to_nfc(utf8));
}

// The result is a view into the caller's bytes and lives only as long as they do. Trimming stops
// at an ill-formed sequence, which is kept.
std::string_view trim_white_space(std::string_view s) noexcept {
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    const UChar32 c = next_code_point(s, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  // `begin` is the lower bound for stepping back, so the two scans cannot cross; text that is all
  // white space ends with begin == end and gives an empty view.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Both parts are views into `name`. "a.tar.gz" gives "a.tar" and "gz", ".hidden" has no extension,
// and "photo." has an empty one, so the last two cases stay distinct.
NameParts split_name(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace fernsift
