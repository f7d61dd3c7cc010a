/*
 * Carries one pull from its argument words to an exit status. run_pull parses the words,
 * read_pull_options turns them into PullOptions and refuses bad combinations, and match_selection
 * finds the files. Then either plan_destinations works out a dry run, or execute_copy does the
 * transfer: copy_arguments writes its JSON arguments and read_report reads its JSON answer.
 * Interrupt handling is set up before the selection is read, so that an early Ctrl-C counts too.
 * Results go to standard output, errors and progress to standard error.
 */
#include "tools/pull.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <simdjson.h>

#include "core/dispatcher.hpp"
#include "core/json_writer.hpp"
#include "core/transfer/resume.hpp"
#include "tools/interrupt.hpp"
#include "tools/progress.hpp"
#include "tools/pull_output.hpp"
#include "tools/saved_settings.hpp"

namespace fernsift::cli {
namespace {

// The flag says whether the option takes a value: --to is read with args.value, --move with
// args.has.
constexpr std::array<OptionSpec, 11> kPullOnlyOptions{{
    {"to", true},
    {"move", false},
    {"strict", false},
    {"conflict", true},
    {"sidecars", false},
    {"parallel", true},
    {"dry-run", false},
    {"json", false},
    {"manifest", false},
    {"no-manifest", false},
    {"delete-moved", false},
}};

// The position in this list is cast to ConflictMode in read_pull_options, so the order must stay
// that of the enum: 'rename' is found at index 2 and becomes the mode with value 2. A name put in
// the middle would shift the meaning of those after it.
constexpr std::array<std::string_view, 4> kConflictNames{"skip", "overwrite", "rename",
                                                         "identical"};

constexpr std::string_view kPullHelp = R"(
Matches the picks against the folder to search by base name (the file name without its
extension, letter case ignored), as the Fernsift window does, and copies or moves the files
found into the output folder.

)";

// The limits in this text are written by hand: 1 to 8 is checked in read_parallel, the fallback of
// 4 is shown by print_start, and the conflict modes are those of kConflictNames. A change there
// needs a change here.
constexpr std::string_view kPullOptionsHelp = R"(
Transfer:
  --to DIR           the output folder (made when missing)
  --move             move instead of copy: a source is deleted only after its copy is checked
  --strict           check each copy against a SHA-256 of the whole content (default: a
                     quick check of size and sampled content)
  --conflict MODE    when a name is taken in the output folder: skip (default), overwrite,
                     rename (IMG_0001_1.CR3, ...), or identical (a file with the same size
                     and SHA-256 as the source counts as transferred; a different one is
                     renamed)
  --sidecars         take the XMP sidecar (IMG_0001.xmp) along with each file
  --manifest         write SHA256SUMS into the output folder also without --strict (every
                     file is then hashed while it is copied); with --strict it is the default
  --no-manifest      write no SHA256SUMS, also with --strict
  --delete-moved     with --move, delete each source once its copy is verified and on the
                     disk, instead of putting it into the Trash of its volume
  --parallel N|auto  files transferred at once, 1 to 8 (default and auto: as set in the
                     window, else 4)
  --dry-run          show what would be done (found, not found, destinations); change nothing
  --json             print one JSON document at the end instead of the text report

Progress goes to standard error: one line redrawn in place on a terminal, plain lines
otherwise. Ctrl-C cancels as the window's cancel button does: files not started are left
out, a copy in flight is removed, and no source of an unfinished move is deleted. A second
Ctrl-C stops at once.

A pick whose name several files answer to (two cards, two bodies, a counter that rolled
over) takes the file whose capture time and camera agree with the pick's; when nothing
decides, it takes none of them and lists them all.

Exit status: 0 every pick found and every file transferred or skipped by --conflict;
1 a pick not found or undecided, a file failed, or the job could not run; 2 bad arguments;
130 cancelled. A dry run exits with 0 or 1 by the picks found.
)";

// Gives a number from 1 to 8, an empty optional for auto, or an error text. The empty optional is
// also what an option not given leaves behind, so auto falls back to the saved setting in
// run_pull.
std::expected<std::optional<uint32_t>, std::string> read_parallel(std::string_view v) {
  if (v == "auto") return std::nullopt;
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that is no digit, so the end check refuses '4x', which
  // would otherwise pass as 4. An empty word, '-1' or a number too big for 32 bits gives an error
  // code; 0 and 9 fail the range check.
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 8) {
    return std::unexpected("--parallel: '" + std::string(v) + "' is not 1 to 8 or auto");
  }
  return n;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "fernsift-cli pull: %s\nUsage:\n%.*s\nTry 'fernsift-cli pull --help'.\n",
               message.c_str(), static_cast<int>(kPullSynopsis.size()), kPullSynopsis.data());
  return kExitUsage;
}

// CopyReport from the answer of execute_copy.
std::optional<CopyReport> read_report(const std::string& json) {
  // The parser owns the parsed document, and the arrays and string views taken from it are valid
  // only while it lives. Names and reasons are therefore copied into std::string before returning.
  simdjson::dom::parser parser;
  simdjson::dom::object o;
  if (parser.parse(json).get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  CopyReport r;
  // These five tallies and the failures list are required: if one is missing or of the wrong type,
  // the whole report counts as unreadable and run_pull ends with kExitIncomplete.
  bool ok = o["total"].get_uint64().get(r.total) == simdjson::SUCCESS &&
            o["succeeded"].get_uint64().get(r.succeeded) == simdjson::SUCCESS &&
            o["failed"].get_uint64().get(r.failed) == simdjson::SUCCESS &&
            o["skipped"].get_uint64().get(r.skipped) == simdjson::SUCCESS &&
            o["cancelled"].get_bool().get(r.cancelled) == simdjson::SUCCESS;
  // Tallies a report of an older core did not have.
  if (o["copiedNotVerified"].get_uint64().get(r.copiedNotVerified) != simdjson::SUCCESS) {
    r.copiedNotVerified = 0;
  }
  if (o["notProcessed"].get_uint64().get(r.notProcessed) != simdjson::SUCCESS) r.notProcessed = 0;
  simdjson::dom::array failures;
  ok = ok && o["failures"].get_array().get(failures) == simdjson::SUCCESS;
  if (!ok) return std::nullopt;
  const auto read_list = [](simdjson::dom::array list, std::vector<CopyFailure>& into) {
    for (auto f : list) {
      std::string_view name;
      std::string_view reason;
      if (f["filename"].get_string().get(name) || f["reason"].get_string().get(reason)) {
        return false;
      }
      into.push_back({std::string(name), std::string(reason)});
    }
    return true;
  };
  if (!read_list(failures, r.failures)) return std::nullopt;
  // The companions' fields came later: absent means none.
  if (o["sidecarsCarried"].get_uint64().get(r.sidecarsCarried) != simdjson::SUCCESS) {
    r.sidecarsCarried = 0;
  }
  simdjson::dom::array list;
  // A missing list is accepted and leaves the vector empty, but a list that is there must be well
  // formed: read_list runs only after get has succeeded, and one entry without both strings
  // rejects the report.
  if (o["sidecarsNotCarried"].get_array().get(list) == simdjson::SUCCESS &&
      !read_list(list, r.sidecarsNotCarried)) {
    return std::nullopt;
  }
  if (o["sidecarNotes"].get_array().get(list) == simdjson::SUCCESS &&
      !read_list(list, r.sidecarNotes)) {
    return std::nullopt;
  }
  return r;
}

// Builds the JSON arguments of execute_copy. Parallel count, manifest and moved sources are
// written only when set, which leaves the default to the command. The false of --no-manifest is
// still sent, because the optional then holds a value.
std::string copy_arguments(const MatchedSelection& s, const PullOptions& o) {
  JsonWriter w;
  w.begin_object().key("files").begin_array();
  for (const auto& f : s.found) {
    w.begin_object().key("sourcePath").value(f.file.path);
    w.key("destinationFilename").value(f.file.filename).end_object();
  }
  w.end_array();
  // The report names the output folder by its absolute path.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(o.to, ec);
  w.key("outputDir").value(ec ? o.to : absolute.string());
  w.key("verifyMode").value(to_string(o.verify));
  w.key("operationMode").value(to_string(o.operation));
  w.key("conflictMode").value(to_string(o.conflict));
  w.key("copySidecarXmp").value(o.sidecars);
  if (o.parallel) w.key("parallelCount").value(static_cast<uint64_t>(*o.parallel));
  if (o.manifest) w.key("writeManifest").value(*o.manifest);
  if (o.delete_moved) w.key("movedSources").value(to_string(MovedSources::remove));
  w.end_object();
  return std::move(w).take();
}

// A pick not found, or one whose file is not known (never copied on a guess), leaves the
// selection incomplete.
int selection_status(const MatchedSelection& s) {
  return s.not_found.empty() && s.ambiguous.empty() ? kExitOk : kExitIncomplete;
}

// The common end of a dry run, an empty selection and a finished job. A non-null plan means a dry
// run; with neither plan nor report, print_report says there was nothing to do. The status is
// passed through, so the JSON document carries the number that run_pull returns.
int finish(const MatchedSelection& s, const PullOptions& o, const std::vector<PlannedFile>* plan,
           const std::optional<CopyReport>& report, int status, std::string_view report_json = {}) {
  if (o.json) {
    std::puts(json_document(s, o, plan, report, status, report_json).c_str());
  } else if (plan) {
    print_plan(stdout, *plan, o, s);
  } else {
    print_report(stdout, report, o, s);
  }
  std::fflush(stdout);
  return status;
}

}  // namespace

const std::string_view kPullSynopsis =
    "  fernsift-cli pull (--picks DIR | --raw-picks DIR | --list FILE) --from DIR [--subfolders]\n"
    "                    --to DIR [--move] [--strict]\n"
    "                    [--conflict skip|overwrite|rename|identical]\n"
    "                    [--sidecars] [--manifest | --no-manifest] [--delete-moved]\n"
    "                    [--parallel 1-8|auto] [--dry-run] [--json]";

// Checks run from top to bottom and the first problem is the one reported. --delete-moved is
// checked against o.operation, so it must come after --move is read.
std::expected<PullOptions, std::string> read_pull_options(const ParsedArgs& args) {
  if (!args.operands.empty()) return std::unexpected("unexpected word '" + args.operands[0] + "'");
  PullOptions o;
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  o.selection = std::move(*selection);
  const auto to = args.value("to");
  if (!to || to->empty()) return std::unexpected("--to is needed: the output folder");
  o.to = std::string(*to);
  if (args.has("move")) o.operation = OperationMode::move;
  if (args.has("strict")) o.verify = VerifyMode::strict;
  if (const auto c = args.value("conflict")) {
    const auto it = std::find(kConflictNames.begin(), kConflictNames.end(), *c);
    if (it == kConflictNames.end())
      return std::unexpected(not_one_of("conflict", *c, kConflictNames));
    o.conflict = static_cast<ConflictMode>(it - kConflictNames.begin());
  }
  o.sidecars = args.has("sidecars");
  if (args.has("manifest") && args.has("no-manifest")) {
    return std::unexpected(std::string("--manifest and --no-manifest exclude each other"));
  }
  if (args.has("manifest")) o.manifest = true;
  if (args.has("no-manifest")) o.manifest = false;
  o.delete_moved = args.has("delete-moved");
  if (o.delete_moved && o.operation != OperationMode::move) {
    return std::unexpected(std::string("--delete-moved needs --move"));
  }
  if (const auto p = args.value("parallel")) {
    auto parallel = read_parallel(*p);
    if (!parallel) return std::unexpected(parallel.error());
    o.parallel = *parallel;
  }
  o.dry_run = args.has("dry-run");
  o.json = args.has("json");
  return o;
}

// A job into the same output folder that was interrupted is worth a word before another starts:
// it can still be finished (or discarded), and undone.
void note_interrupted_jobs(const std::string& to) {
  for (const auto& j : interrupted_jobs()) {
    std::error_code ec;
    // Compares the folders themselves, so a relative path or a symbolic link to the same folder
    // matches too. On an error, such as an output folder not made yet, it returns false and the
    // job is passed over.
    if (!std::filesystem::equivalent(j.outputDir, to, ec)) continue;
    std::fprintf(stderr,
                 "fernsift-cli pull: an earlier job into %s was interrupted (%llu of %llu files "
                 "published); finish it with 'fernsift-cli resume %s' or discard it with "
                 "'fernsift-cli resume --discard %s'\n",
                 j.outputDir.c_str(), static_cast<unsigned long long>(j.published),
                 static_cast<unsigned long long>(j.total), j.id.c_str(), j.id.c_str());
  }
}

int run_pull(std::span<const std::string_view> words) {
  std::vector<OptionSpec> specs(kSelectionOptions.begin(), kSelectionOptions.end());
  specs.insert(specs.end(), kPullOnlyOptions.begin(), kPullOnlyOptions.end());
  const auto parsed = parse_args(words, specs);
  if (!parsed) return usage_error(parsed.error());
  if (parsed->help) {
    std::printf("Usage:\n%.*s\n%.*s%.*s%.*s", static_cast<int>(kPullSynopsis.size()),
                kPullSynopsis.data(), static_cast<int>(kPullHelp.size()), kPullHelp.data(),
                static_cast<int>(kSelectionHelp.size()), kSelectionHelp.data(),
                static_cast<int>(kPullOptionsHelp.size()), kPullOptionsHelp.data());
    return kExitOk;
  }
  auto options = read_pull_options(*parsed);
  if (!options) return usage_error(options.error());
  PullOptions o = *options;
  // Order of preference: a number on the command line, then the saved count, then none, in which
  // case copy_arguments leaves parallelCount out.
  if (!o.parallel) {
    if (const auto saved = saved_preference(local_storage_path(), "fernsift-parallel-count")) {
      o.parallel = parse_parallel_count(*saved);
    }
  }

  // Before any thread: the signals are blocked for every thread the job starts.
  InterruptWatcher interrupts;
  // The job's stop exists before anything is read: a Ctrl-C from now on stops the job, whenever
  // it comes.
  const Command& copy = *find_command("execute_copy");
  const auto job = enroll_if_job(copy);
  const auto selection = match_selection(o.selection);
  if (!selection) {
    std::fprintf(stderr, "fernsift-cli pull: %s\n", selection.error().c_str());
    return kExitIncomplete;
  }
  const MatchedSelection& s = *selection;
  if (interrupts.interrupted()) {  // Ctrl-C while the folders were read
    std::fputs("fernsift-cli pull: cancelled\n", stderr);
    return kExitCancelled;
  }
  // With --json, standard output must hold one JSON document and nothing else, so the text lines
  // are left out here and before the start.
  if (!o.json) print_selection(stdout, s, o);

  if (o.dry_run) {
    const auto plan = plan_destinations(s, o);
    return finish(s, o, &plan, std::nullopt, selection_status(s));
  }
  if (s.found.empty()) return finish(s, o, nullptr, std::nullopt, selection_status(s));
  note_interrupted_jobs(o.to);
  if (!o.json) print_start(stdout, s, o);
  // Standard output may be buffered while progress goes to standard error. Flushing first keeps
  // the start line ahead of the progress when both end up in one place.
  std::fflush(stdout);

  ProgressDisplay progress(stderr, isatty(STDERR_FILENO) == 1,
                           o.operation == OperationMode::move ? "move" : "copy");
  const EventSink sink = [&](std::string_view event, std::string_view payload) {
    progress.on_event(event, payload);
  };
  const auto outcome = run_command(copy, copy_arguments(s, o), sink, false, job);
  // Comes before the error lines below, as they share standard error with a progress line that may
  // still be open on a terminal.
  progress.finish();
  if (!outcome) {
    // The engine's message may not name the folder.
    std::fprintf(stderr, "fernsift-cli pull: output folder %s: %s\n", o.to.c_str(),
                 outcome.error().c_str());
    // Scripts still get their document when the job could not run: report is null and status is
    // kExitIncomplete.
    if (o.json) std::puts(json_document(s, o, nullptr, std::nullopt, kExitIncomplete).c_str());
    return kExitIncomplete;
  }
  const auto report = read_report(*outcome);
  if (!report) {
    std::fprintf(stderr, "fernsift-cli pull: unreadable report: %s\n", outcome->c_str());
    return kExitIncomplete;
  }
  // Later lines outrank earlier ones. With one pick missing, two failed files and a Ctrl-C, the
  // status goes from kExitIncomplete to kExitCancelled.
  int status = selection_status(s);
  if (report->failed > 0) status = kExitIncomplete;
  if (report->cancelled) status = kExitCancelled;
  return finish(s, o, nullptr, report, status, *outcome);
}

}  // namespace fernsift::cli
