/*
 * Turns a Failure into the one line of text shown for it. The cause picks the wording, and the
 * rest comes from whichever field that cause fills: the error number, the path or the detail.
 */
#include "core/transfer/failure.hpp"

namespace fernsift {
namespace {

std::string with_error(std::string_view prefix, os::Error error) {
  std::string out(prefix);
  out += os::error_text(error);
  return out;
}

}  // namespace

std::string reason_text(const Failure& f) {
  switch (f.cause) {
    case Cause::cancelled:
      return "Cancelled";
    case Cause::open_source:
      return with_error("Failed to open source file: ", f.error);
    case Cause::not_regular:
      return "Not a regular file: " + f.path;
    case Cause::same_file:
      return "Source and destination are the same file";
    case Cause::create_destination:
      return with_error("Failed to create destination file: ", f.error);
    case Cause::read:
      return with_error("Failed to read file: ", f.error);
    case Cause::write:
      return with_error("Failed to write file: ", f.error);
    case Cause::flush:
      return with_error("Failed to flush file: ", f.error);
    case Cause::hash:
      // The detail is the digest pipe's own text, so a failed update reads "Hash computation
      // failed: SHA-256 update failed".
      return "Hash computation failed: " + f.detail;
    case Cause::source_changed:
      return "Source changed during transfer: " + f.path;
    case Cause::mismatch:
      return "Verification failed (size or data mismatch)";
    case Cause::check_read:
      return with_error("Verification failed: read error: ", f.error);
    case Cause::strict_mismatch:
      return "Strict verify: data mismatch";
    case Cause::strict_open:
      return with_error("Strict verify: open error: ", f.error);
    case Cause::strict_read:
      return with_error("Strict verify: read error: ", f.error);
    case Cause::strict_flush:
      return with_error("Strict verify: flush error: ", f.error);
    case Cause::no_free_name:
      // The detail is the whole message: the copy code fills it from the name of a resolution that
      // gave no path, so that text must read on its own.
      return f.detail;
    case Cause::strict_replaced:
      return "Strict verify: the copy was replaced by another file: " + f.path;
  }
  // Reached only by a cause without a case above.
  return "Unknown failure";
}

}  // namespace fernsift
