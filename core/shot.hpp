// What tells two files of one base name apart: the moment the picture was taken and the camera
// body that took it, as their EXIF records them. Plain records and the comparison rules; reading
// them from files lives in core/metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernsift {

struct CaptureTime {
  int64_t local_seconds = 0;              // the wall-clock reading, counted as if it were UTC
  std::optional<int32_t> offset_minutes;  // the clock's offset from UTC, when recorded
  std::string subsec;                     // fraction digits without trailing zeros; may be empty
  bool has_subsec = false;                // a fraction was recorded (".0" counts)
  bool operator==(const CaptureTime&) const = default;
};

struct ShotInfo {
  std::optional<CaptureTime> time;
  std::string serial;  // body serial number, trimmed; empty when not recorded
  std::string model;   // camera model, trimmed; empty when not recorded
  bool operator==(const ShotInfo&) const = default;
};

// EXIF's "YYYY:MM:DD HH:MM:SS" with its sub-second digits ("" when absent) and offset ("+02:00",
// "" when absent). None when the date is missing, blank, zero or malformed; a malformed fraction
// or offset is left out.
std::optional<CaptureTime> parse_capture_time(std::string_view date_time, std::string_view subsec,
                                              std::string_view offset);

// Same second; same fraction when both record one; compared in UTC when both record an offset,
// as local readings otherwise.
bool same_capture_time(const CaptureTime& a, const CaptureTime& b) noexcept;

// Not known to be different bodies: equal serials when both record one, else equal models when
// both record one.
bool same_body(const ShotInfo& a, const ShotInfo& b) noexcept;

// Both have a capture time, the same one, from the same body.
bool same_shot(const ShotInfo& a, const ShotInfo& b) noexcept;

// The camera as a person reads it: "Canon EOS R5 #012345", the model alone, the serial alone.
std::string describe_camera(const ShotInfo& shot);

// "2026-06-01T12:00:05.12+02:00"; without an offset the local reading alone.
std::string format_capture_time(const CaptureTime& t);

}  // namespace fernsift
