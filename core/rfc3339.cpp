/*
 * Writes a timespec as UTC text using integer arithmetic alone. The seconds are split into a day
 * count and a second of the day, the day count becomes a date, and the parts are written left to
 * right, each put_digits call answering where the next part starts. The buffer gets no terminating
 * zero; the returned length marks the end.
 */
#include "core/rfc3339.hpp"

#include <cstdint>

namespace fernsift {
namespace {

// Writes exactly `digits` decimal digits of v (zero-padded) and answers the end.
char* put_digits(char* out, uint64_t v, int digits) noexcept {
  // Filled from the right; digits of v beyond the width are lost, so callers pass a width that
  // fits.
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + digits;
}

int digit_count(uint64_t v) noexcept {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day count from 1970-01-01 (Howard Hinnant's
// civil_from_days), valid over the whole range a 64-bit second count gives.
CivilDate civil_from_days(int64_t z) noexcept {
  // Counts days from 1 March of year 0, which puts the leap day last in its year. Day 0 gives
  // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1 January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

size_t format_rfc3339(const timespec& t, char* const start) noexcept {
  const int64_t sec = t.tv_sec;
  int64_t days = sec / 86400;
  int64_t of_day = sec % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 becomes day -1, second
  // 86399.
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);

  char* out = start;
  // Years outside 0000-9999 carry a sign and at least four digits.
  if (date.year >= 0 && date.year <= 9999) {
    out = put_digits(out, static_cast<uint64_t>(date.year), 4);
  } else {
    *out++ = date.year < 0 ? '-' : '+';
    const uint64_t magnitude = date.year < 0 ? uint64_t{0} - static_cast<uint64_t>(date.year)
                                             : static_cast<uint64_t>(date.year);
    // Year 12345 gives "+12345", year -5 gives "-0005".
    const int n = digit_count(magnitude);
    out = put_digits(out, magnitude, n < 4 ? 4 : n);
  }
  *out++ = '-';
  out = put_digits(out, date.month, 2);
  *out++ = '-';
  out = put_digits(out, date.day, 2);
  *out++ = 'T';
  const auto s = static_cast<uint64_t>(of_day);
  out = put_digits(out, s / 3600, 2);
  *out++ = ':';
  out = put_digits(out, s / 60 % 60, 2);
  *out++ = ':';
  out = put_digits(out, s % 60, 2);

  const auto ns = static_cast<uint64_t>(t.tv_nsec);
  if (ns != 0) {
    *out++ = '.';
    // The shortest exact width wins: 500000000 gives ".500", 250000 gives ".000250", 1500 gives
    // ".000001500".
    if (ns % 1000000 == 0) {
      out = put_digits(out, ns / 1000000, 3);
    } else if (ns % 1000 == 0) {
      out = put_digits(out, ns / 1000, 6);
    } else {
      out = put_digits(out, ns, 9);
    }
  }
  for (const char c : {'+', '0', '0', ':', '0', '0'}) *out++ = c;
  return static_cast<size_t>(out - start);
}

std::string format_rfc3339(const timespec& t) {
  char buf[kRfc3339Max];
  return std::string(buf, format_rfc3339(t, buf));
}

}  // namespace fernsift
