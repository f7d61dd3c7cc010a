/*
 * Parses the capture time of a shot, decides whether two files show the same shot, and formats
 * times and cameras as text. A time is held as seconds of the camera's local clock, counted as if
 * that clock were UTC, with the fraction and the offset kept apart because either may be unknown.
 * The comparisons use a detail only when both sides have it, but a shot without a time matches
 * nothing.
 */
#include "core/shot.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace fernsift {
namespace {

// Empty text is not a number, so an absent fraction stays unknown.
bool digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that digits accepted, and few enough digits for an int; callers pass two or four.
int number(std::string_view s) noexcept {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) || s.front() == '\0'))
    s.remove_prefix(1);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == '\0'))
    s.remove_suffix(1);
  return s;
}

bool equal_folded(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<CaptureTime> parse_capture_time(std::string_view date_time, std::string_view subsec,
                                              std::string_view offset) {
  date_time = trim(date_time);
  // "YYYY:MM:DD HH:MM:SS"; some writers use '-' in the date or 'T' between the halves.
  if (date_time.size() < 19) return std::nullopt;
  // Fields are taken by position and the separators are not checked, which is what lets the other
  // spellings through. Text after the 19th character is ignored.
  const std::string_view y = date_time.substr(0, 4), mo = date_time.substr(5, 2),
                         d = date_time.substr(8, 2), h = date_time.substr(11, 2),
                         mi = date_time.substr(14, 2), s = date_time.substr(17, 2);
  if (!digits(y) || !digits(mo) || !digits(d) || !digits(h) || !digits(mi) || !digits(s)) {
    return std::nullopt;
  }
  const int year = number(y), month = number(mo), day = number(d);
  const int hour = number(h), minute = number(mi), second = number(s);
  // Second 60 is let through for a leap second; it counts as second 0 of the next minute.
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month lacks, such as 30 February, which the range check above passes.
  if (!ymd.ok()) return std::nullopt;
  CaptureTime t;
  t.local_seconds = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 +
                    minute * 60 + second;

  subsec = trim(subsec);
  // Trailing zeros go, so "50" and "5" compare equal. "00" leaves an empty subsec with has_subsec
  // set: a fraction known to be zero, unlike a missing one.
  if (digits(subsec)) {
    t.has_subsec = true;
    t.subsec = std::string(subsec);
    while (!t.subsec.empty() && t.subsec.back() == '0') t.subsec.pop_back();
  }
  offset = trim(offset);
  if (offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && offset[3] == ':' &&
      digits(offset.substr(1, 2)) && digits(offset.substr(4, 2))) {
    // "-05:30" gives -330. An offset beyond 14 hours is dropped, but the time itself is kept.
    const int minutes = number(offset.substr(1, 2)) * 60 + number(offset.substr(4, 2));
    if (minutes <= 14 * 60) t.offset_minutes = offset[0] == '-' ? -minutes : minutes;
  }
  return t;
}

bool same_capture_time(const CaptureTime& a, const CaptureTime& b) noexcept {
  int64_t sa = a.local_seconds;
  int64_t sb = b.local_seconds;
  // With both offsets known, 12:00 at +02:00 equals 10:00 at +00:00. If either is missing, the
  // local clocks are compared as they are.
  if (a.offset_minutes && b.offset_minutes) {
    sa -= int64_t{*a.offset_minutes} * 60;
    sb -= int64_t{*b.offset_minutes} * 60;
  }
  if (sa != sb) return false;
  // Not transitive: .1 and .2 each match a time without a fraction, yet not each other. Do not use
  // this as a key for grouping.
  return !(a.has_subsec && b.has_subsec) || a.subsec == b.subsec;
}

bool same_body(const ShotInfo& a, const ShotInfo& b) noexcept {
  // Two known serials settle it, whatever the models say. Models are compared only when a serial
  // is missing, and with neither pair complete the bodies are taken to agree.
  if (!a.serial.empty() && !b.serial.empty()) return a.serial == b.serial;
  if (!a.model.empty() && !b.model.empty()) return equal_folded(a.model, b.model);
  return true;
}

bool same_shot(const ShotInfo& a, const ShotInfo& b) noexcept {
  return a.time && b.time && same_capture_time(*a.time, *b.time) && same_body(a, b);
}

std::string describe_camera(const ShotInfo& shot) {
  if (shot.serial.empty()) return shot.model;
  if (shot.model.empty()) return "#" + shot.serial;
  return shot.model + " #" + shot.serial;
}

std::string format_capture_time(const CaptureTime& t) {
  // Rounds down for times before 1970, so -1 is day -1 with 86399 seconds left and rest is never
  // negative.
  const int64_t days =
      t.local_seconds >= 0 ? t.local_seconds / 86400 : (t.local_seconds - 86399) / 86400;
  const int64_t rest = t.local_seconds - days * 86400;
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days(std::chrono::days(static_cast<int>(days)))};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), static_cast<int>(rest / 3600),
                        static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (!t.subsec.empty()) out += '.' + t.subsec;
  if (t.offset_minutes) {
    const int m = *t.offset_minutes;
    // The sign is written separately, since -30 / 60 is 0 and would lose it; -30 gives "-00:30".
    const int a = m < 0 ? -m : m;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", m < 0 ? '-' : '+', a / 60, a % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace fernsift
