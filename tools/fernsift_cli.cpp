// fernsift-cli: the scriptable face of the core. Runs one command through the same dispatcher
// as the window, printing each event as a JSON line and the answer as the last line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "core/cancel.hpp"
#include "core/dispatcher.hpp"
#include "core/json_writer.hpp"

namespace {

constexpr std::string_view kHelp = R"(Usage:
  fernsift-cli invoke COMMAND   run one command; its argument object is read as JSON
                                from standard input (empty input means {})
  fernsift-cli --help           show this text

Output: one line per event, {"event":NAME,"payload":VALUE}, as the command sends it,
then one last line: {"result":VALUE} (exit status 0) or {"error":TEXT} (exit status 1).
An unknown command exits with status 2. While a command runs, Ctrl-C (SIGINT) raises the
cancellation flag, as cancel_copy does, instead of ending the process.

Commands:
)";

// Reads all of standard input, leaving simdjson's padding free after the text so the parser
// can use the buffer in place.
std::string read_stdin() {
  std::string out;
  size_t used = 0;
  size_t capacity = 1 << 20;
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    // One byte more than the file holds, so the read that meets the end still has room: a 10-byte
    // file gets capacity 11, the first read takes 10, the second asks for 1 and returns 0, and the
    // buffer never doubles.
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  for (;;) {
    // A full buffer has to grow before the next read: asking read for 0 bytes returns 0, which
    // would pass for the end of the input.
    if (used == capacity) capacity *= 2;
    ssize_t n = 0;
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

void on_sigint(int) { fernsift::raise_cancellation(); }

// Three separate stdio calls make up one line, so a caller that shares stdout with other threads
// must hold the output lock. The flush matters on a pipe, where stdout is fully buffered and
// events would otherwise arrive late.
void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage(int status) {
  std::string text(kHelp);
  // The names come from the dispatcher, so a command added there shows up here without touching
  // kHelp.
  for (const auto& c : fernsift::commands()) {
    text += "  ";
    text += c.name;
    text += '\n';
  }
  std::fputs(text.c_str(), status == 0 ? stdout : stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") return usage(0);
  if (argc != 3 || first != "invoke") return usage(2);

  // Looked up before standard input is read, so a misspelt command fails at once instead of
  // waiting for its argument.
  const fernsift::Command* command = fernsift::find_command(argv[2]);
  if (!command) {
    std::fprintf(stderr, "fernsift-cli: unknown command '%s'\n", argv[2]);
    return 2;
  }

  std::string input = read_stdin();
  if (input.find_first_not_of(" \t\r\n") == std::string::npos) input = "{}";

  // Installed only after the input is in, so Ctrl-C while the program still waits for its argument
  // keeps its former effect. SA_RESTART lets an interrupted read or write resume instead of
  // failing with EINTR.
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);

  std::mutex out_mutex;
  const fernsift::EventSink sink = [&out_mutex](std::string_view event, std::string_view payload) {
    std::string line = R"({"event":)";
    fernsift::append_json_string(line, event);
    line += R"(,"payload":)";
    // The payload is pasted in as it stands and must already be JSON, while the event name is
    // plain text and gets quoted: name x with payload [1] gives {"event":"x","payload":[1]}.
    line += payload;
    line += '}';
    std::lock_guard lock(out_mutex);
    write_line(line);
  };

  const auto outcome = fernsift::run_command(*command, input, sink, /*padded=*/true);
  std::lock_guard lock(out_mutex);
  if (outcome) {
    std::fputs(R"({"result":)", stdout);
    std::fwrite(outcome->data(), 1, outcome->size(), stdout);
    std::fputs("}\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  write_line(R"({"error":)" + fernsift::json_quote(outcome.error()) + "}");
  return 1;
}
