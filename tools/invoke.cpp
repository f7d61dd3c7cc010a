/*
 * Runs one dispatcher command for a script and writes its events and its answer to standard output
 * as JSON lines. run_invoke finds the command, reads the whole argument, starts the signal
 * watcher, enrolls the job and then streams the command through two callbacks, one for events and
 * one for pieces of the answer. Both callbacks and the closing lines share one mutex, which keeps
 * their writes to stdout apart.
 */
#include "tools/invoke.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include <simdjson.h>

#include "core/dispatcher.hpp"
#include "core/jobs.hpp"
#include "core/json_writer.hpp"
#include "tools/args.hpp"
#include "tools/interrupt.hpp"

namespace fernsift::cli {
namespace {

// Reads all of standard input, leaving simdjson's padding free after the text so the parser
// can use the buffer in place.
std::string read_stdin() {
  std::string out;
  size_t used = 0;
  size_t capacity = 1 << 20;
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  for (;;) {
    if (used == capacity) capacity *= 2;
    ssize_t n = 0;
    // resize_and_overwrite keeps the bytes already read, leaves the added space unfilled, and
    // takes the lambda's return value as the new size. A read that is interrupted or finds the end
    // therefore returns `used` and loses nothing.
    out.resize_and_overwrite(capacity + simdjson::SIMDJSON_PADDING, [&](char* p, size_t) {
      n = read(STDIN_FILENO, p + used, capacity - used);
      return used + static_cast<size_t>(n > 0 ? n : 0);
    });
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  out.reserve(used + simdjson::SIMDJSON_PADDING);
  return out;
}

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// The first blank line is a seam: the general usage text prints what stands before it among the
// synopses and what follows it only in the full help. Keep exactly one synopsis block above it.
const std::string_view kInvokeUsage =
    R"(  fernsift-cli invoke COMMAND   run one command; its argument object is read as JSON
                                from standard input (empty input means {})

invoke writes one line per event, {"event":NAME,"payload":VALUE}, as the command sends it,
then one last line: {"result":VALUE} (exit status 0) or {"error":TEXT} (exit status 1).
An unknown command exits with status 2. While a command runs, Ctrl-C (SIGINT) cancels the
running job, as cancel_copy does, instead of ending the process; a second Ctrl-C ends it.
)";

int run_invoke(std::string_view command_name) {
  const Command* command = find_command(command_name);
  if (!command) {
    std::fprintf(stderr, "fernsift-cli: unknown command '%.*s'\n",
                 static_cast<int>(command_name.size()), command_name.data());
    return kExitUsage;
  }

  std::string input = read_stdin();
  if (input.find_first_not_of(" \t\r\n") == std::string::npos) input = "{}";

  // Made after the input is read, so a Ctrl-C before that is not taken by the watcher, and before
  // the command runs, so threads the command starts inherit the blocked signals.
  InterruptWatcher interrupts;
  // A job's stop is enrolled before anything runs: a signal from now on stops it.
  const auto job = enroll_if_job(*command);
  std::mutex out_mutex;
  const EventSink sink = [&](std::string_view event, std::string_view payload) {
    std::string line = R"({"event":)";
    append_json_string(line, event);
    line += R"(,"payload":)";
    line += payload;
    line += '}';
    {
      // The line is built before the lock is taken, so threads wait for each other only while
      // writing.
      std::lock_guard lock(out_mutex);
      write_line(line);
    }
  };

  // The answer is written as it comes: a scan of a million files need not be held whole.
  bool started = false;
  const AnswerSink answer = [&](std::string_view piece) {
    std::lock_guard lock(out_mutex);
    // Only the first piece opens the object; later pieces continue the same JSON value, and the
    // closing brace is written after the command returns.
    if (!started) std::fputs(R"({"result":)", stdout);
    started = true;
    std::fwrite(piece.data(), 1, piece.size(), stdout);
  };
  const auto outcome = stream_command(*command, input, sink, answer, /*padded=*/true, job);
  std::lock_guard lock(out_mutex);
  if (outcome) {
    if (!started) std::fputs(R"({"result":)", stdout);
    std::fputs("}\n", stdout);
    std::fflush(stdout);
    return kExitOk;
  }
  write_line(R"({"error":)" + json_quote(outcome.error()) + "}");
  return kExitIncomplete;
}

}  // namespace fernsift::cli
