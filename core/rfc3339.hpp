// Timestamps as the catalogue writes them: UTC, RFC 3339, the offset written "+00:00", a
// fraction of 0, 3, 6 or 9 digits as the nanoseconds need. Formatted by hand: the scan writes
// one per file, and a printf-style call per field costs more than the rest of the entry.
#pragma once

#include <ctime>
#include <string>

namespace fernsift {

// Longest text format_rfc3339 can write (a 64-bit second count gives at most a 12-digit year).
inline constexpr size_t kRfc3339Max = 48;

// Writes the text to out (at least kRfc3339Max bytes) and answers its length.
size_t format_rfc3339(const timespec& t, char* out) noexcept;
std::string format_rfc3339(const timespec& t);

}  // namespace fernsift
