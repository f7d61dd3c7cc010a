// fernsift-cli: the core from a shell. `pull` runs the window's whole job for people; `invoke`
// runs one command of the window's dispatcher for scripts and tests. This file picks the mode.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.hpp"
#include "tools/args.hpp"
#include "tools/invoke.hpp"
#include "tools/match.hpp"
#include "tools/pull.hpp"
#include "tools/recovery.hpp"
#include "tools/verify.hpp"

namespace {

using namespace fernsift::cli;

constexpr std::string_view kAbout =
    R"(fernsift-cli: pull the RAW or JPEG files that belong to a selection out of a folder.

Usage:
)";

constexpr std::string_view kMore = R"(  fernsift-cli --version        print the version
  fernsift-cli --help           show this text; `fernsift-cli pull --help` for pull's options

)";

void write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// Writes the help for both cases: asked for, it goes to stdout in full; after a mistake, only the
// synopses and a hint go to stderr. The status is handed back so that main can return the call
// directly.
int usage(int status) {
  std::FILE* out = status == kExitOk ? stdout : stderr;
  write(out, kAbout);
  write(out, kPullSynopsis);
  write(out, "\n");
  write(out, kVerifySynopsis);
  write(out, kMatchSynopsis);
  write(out, kResumeSynopsis);
  write(out, kUndoSynopsis);
  write(out, "\n");
  // Cuts kInvokeUsage at its first blank line. The + 1 keeps the line break that ends the
  // synopsis; the + 2 further down skips both breaks, so the remainder starts with its first word.
  write(out, kInvokeUsage.substr(0, kInvokeUsage.find("\n\n") + 1));
  write(out, kMore);
  if (status != kExitOk) {
    write(out, "Try 'fernsift-cli --help'.\n");
    return status;
  }
  write(out, kInvokeUsage.substr(kInvokeUsage.find("\n\n") + 2));
  write(out, "\ninvoke's commands:\n");
  for (const auto& c : fernsift::commands()) {
    write(out, "  ");
    write(out, c.name);
    write(out, "\n");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name, but only if there is one: with argc 0 the range is empty instead of
  // running backwards.
  const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view first = words.empty() ? "" : words[0];
  if (first == "--help" || first == "-h") return usage(kExitOk);
  if (first == "--version") {
    std::printf("fernsift-cli %s\n", FERNSIFT_VERSION);
    return kExitOk;
  }
  // A match on a name proves that `words` is not empty, so subspan(1) is valid here and in the
  // branches below; it is empty when nothing follows the name.
  if (first == "pull") return run_pull(std::span(words).subspan(1));
  if (first == "verify") return run_verify(std::span(words).subspan(1));
  if (first == "match") return run_match_command(std::span(words).subspan(1));
  if (first == "resume") return run_resume(std::span(words).subspan(1));
  if (first == "undo") return run_undo(std::span(words).subspan(1));
  if (first == "invoke" && words.size() == 2) return run_invoke(words[1]);
  // No words at all, or `invoke` without exactly one command, is a usage mistake and not an
  // unknown command, so those cases print the usage alone. For example, `invoke a b` has three
  // words, falls past the branch above and exits with status 2.
  if (!first.empty() && first != "invoke") {
    std::fprintf(stderr, "fernsift-cli: unknown command '%.*s'\n", static_cast<int>(first.size()),
                 first.data());
  }
  return usage(kExitUsage);
}
