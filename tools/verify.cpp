/*
 * Checks a folder against its checksum manifest and reports the outcome. run_verify parses the
 * words, enrols a job for its stop token and calls check_folder, whose callback prints each file's
 * line as its result arrives. The totals returned at the end make the summary line and choose the
 * exit status.
 */
#include "tools/verify.hpp"

#include <cstdio>
#include <string>

#include "core/jobs.hpp"
#include "core/transfer/reverify.hpp"
#include "tools/args.hpp"
#include "tools/interrupt.hpp"

namespace fernsift::cli {
namespace {

constexpr std::string_view kVerifyHelp = R"(
Reads every file listed in FOLDER/SHA256SUMS back from the device (written back and dropped from
the cache first, so the disk is read, not memory), two at a time, and prints one line per file:
NAME: OK, NAME: CHANGED, NAME: MISSING or NAME: UNREADABLE (the reason), then a summary.

Exit status: 0 every file OK; 1 any file changed, missing or unreadable (or a line of the
manifest unreadable); 2 no SHA256SUMS in FOLDER or wrong arguments; 130 cancelled (Ctrl-C).
)";

// Writes by length and not through a format, so a percent sign in a file name is printed as it
// stands.
void put(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "fernsift-cli verify: %s\nUsage:\n%.*s\nTry 'fernsift-cli verify --help'.\n",
               message.c_str(), static_cast<int>(kVerifySynopsis.size()), kVerifySynopsis.data());
  return kExitUsage;
}

// The detail is shown only for an unreadable file. The return after the switch covers a value
// outside the enumeration.
std::string line_for(const CheckedFile& c) {
  switch (c.state) {
    case FileCheck::ok:
      return c.name + ": OK";
    case FileCheck::changed:
      return c.name + ": CHANGED";
    case FileCheck::missing:
      return c.name + ": MISSING";
    case FileCheck::unreadable:
      return c.name + ": UNREADABLE (" + c.detail + ")";
  }
  return c.name;
}

}  // namespace

const std::string_view kVerifySynopsis =
    "  fernsift-cli verify FOLDER    check the files listed in FOLDER/SHA256SUMS\n";

int run_verify(std::span<const std::string_view> words) {
  const auto parsed = parse_args(words, {});
  if (!parsed) return usage_error(parsed.error());
  if (parsed->help) {
    std::printf("Usage:\n%.*s%.*s", static_cast<int>(kVerifySynopsis.size()),
                kVerifySynopsis.data(), static_cast<int>(kVerifyHelp.size()), kVerifyHelp.data());
    return kExitOk;
  }
  if (parsed->operands.size() != 1) return usage_error("expected one FOLDER");
  const std::string folder = parsed->operands[0];

  // Before any thread: Ctrl-C stops the check through the job's stop.
  InterruptWatcher interrupts;
  // Kept in a variable because its token has to stay valid for the whole check.
  const auto job = enroll_job();
  const auto checked =
      check_folder(folder, job->token(), [](const FolderCheckProgress&, const CheckedFile& c) {
        put(stdout, line_for(c));
        // Output to a pipe or file is normally buffered in blocks; flushing after each line lets a
        // reader follow the check as it runs.
        std::fflush(stdout);
      });
  // This is the check as a whole failing, which shares the status of wrong arguments; a bad file
  // is counted in the result instead.
  if (!checked) {
    std::fprintf(stderr, "fernsift-cli verify: %s\n", checked.error().c_str());
    return kExitUsage;
  }
  const FolderCheck& c = *checked;
  // With five files, one of them altered, this reads "Checked: 4 OK, 1 changed, 0 missing, 0
  // unreadable in DIR."; the two counts below appear only when not zero.
  std::string last = c.cancelled ? "Cancelled: " : "Checked: ";
  last += std::to_string(c.ok) + " OK, " + std::to_string(c.changed) + " changed, " +
          std::to_string(c.missing) + " missing, " + std::to_string(c.unreadable) + " unreadable";
  if (c.notChecked) last += ", " + std::to_string(c.notChecked) + " not checked";
  if (c.badLines) last += ", " + std::to_string(c.badLines) + " unreadable manifest lines";
  put(stdout, last + " in " + folder + '.');
  // Tested before the totals, so a cancelled check reports the cancelled status even if the files
  // it reached were all OK.
  if (c.cancelled) return kExitCancelled;
  return c.all_ok() ? kExitOk : kExitIncomplete;
}

}  // namespace fernsift::cli
