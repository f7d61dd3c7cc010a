// Why one file's transfer or check did not succeed: the cause, the system error that came with
// it and the path concerned. The report's English reason texts are made from these in one place.
#pragma once

#include <string>

#include "core/os/os.hpp"

namespace fernsift {

enum class Cause {
  cancelled,
  open_source,         // the source could not be opened
  not_regular,         // the source is a FIFO, a device, a folder…
  same_file,           // source and destination are one file
  create_destination,  // the temporary file or the destination could not be made
  read,                // reading the source failed
  write,               // writing the copy failed
  flush,               // writing the copy to stable storage failed
  hash,                // the digest could not be computed
  source_changed,      // the source changed while it was read; the copy was withdrawn
  mismatch,            // normal check: sizes or sampled content differ
  check_read,          // normal check: reading the source or the copy back failed
  strict_mismatch,     // strict check: the read-back digest differs
  strict_open,         // strict check: the published copy could not be opened
  strict_read,         // strict check: reading the copy back from the device failed
  strict_flush,        // strict check: the copy could not be written to the device first
  strict_replaced,     // strict check: another file now stands under the copy's name
  no_free_name,        // naming gave up (its text is the detail)
};

struct Failure {
  Cause cause = Cause::read;
  os::Error error = 0;
  std::string path;    // the file concerned, where the text names it
  std::string detail;  // hash: the digest worker's own text
};

// The reason text of the report, e.g. "Failed to read file: Input/output error".
std::string reason_text(const Failure& f);

inline Failure failure(Cause cause, os::Error error = 0, std::string path = {}) {
  return Failure{cause, error, std::move(path), {}};
}

}  // namespace fernsift
