/*
 * Turns a matched selection, a plan or a finished report into lines of text or one JSON document.
 * plan_destinations works out what the job would do, using the unit and name-claim helpers of the
 * transfer core, and its result goes to print_plan or json_document. The text printers write
 * through put, one line at a time. Plan and selection belong together: entry i of the plan
 * describes entry i of selection.found, so neither may be reordered between the calls.
 */
#include "tools/pull_output.hpp"

#include <algorithm>

#include "core/json_writer.hpp"
#include "core/os/os.hpp"
#include "core/transfer/naming.hpp"
#include "tools/progress.hpp"

namespace fernsift::cli {
namespace {

void put(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

std::string_view verb(const PullOptions& o) {
  return o.operation == OperationMode::move ? "move" : "copy";
}
std::string_view past(const PullOptions& o) {
  return o.operation == OperationMode::move ? "moved" : "copied";
}

std::string count(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + ' ' + std::string(n == 1 ? one : many);
}

// The words of the JSON plan. PlannedAction::copy becomes 'new' because it stands for a file that
// gets its own name with none there before, also when the operation is a move. There is no default
// case, so a compiler can warn when an enumerator is added; the last return serves values outside
// the enum.
std::string_view action_key(PlannedAction a) {
  switch (a) {
    case PlannedAction::copy:
      return "new";
    case PlannedAction::replace:
      return "replace";
    case PlannedAction::rename:
      return "rename";
    case PlannedAction::skip:
      return "skip";
    case PlannedAction::fail:
      return "fail";
  }
  return "";
}

std::string plan_line(const PlannedName& p, const PullOptions& o) {
  switch (p.action) {
    case PlannedAction::skip:
      return "skip " + p.source + " (" + p.destination + " exists)";
    case PlannedAction::fail:
      return "fail " + p.source + ": " + p.reason;
    case PlannedAction::copy:
      return std::string(verb(o)) + ' ' + p.source + " -> " + p.destination;
    case PlannedAction::rename:
      return std::string(verb(o)) + ' ' + p.source + " -> " + p.destination +
             " (numbered: the name is taken)";
    case PlannedAction::replace:
      return std::string(verb(o)) + ' ' + p.source + " -> " + p.destination +
             " (replaces the file there)";
  }
  return {};
}

// Starts with its own separator and is empty for a complete selection, so callers add it just
// before the full stop. Two picks not found and one ambiguous give '; 2 picks not found; 1 pick
// ambiguous, not taken'.
std::string not_found_tail(const MatchedSelection& s) {
  std::string tail;
  if (!s.not_found.empty())
    tail += "; " + count(s.not_found.size(), "pick", "picks") + " not found";
  if (!s.ambiguous.empty()) {
    tail += "; " + count(s.ambiguous.size(), "pick", "picks") + " ambiguous, not taken";
  }
  return tail;
}

// Leaves the JSON object open: the caller must call end_object. json_document uses this to add the
// sidecar keys to the main file's object.
void write_planned(JsonWriter& w, const PlannedName& p) {
  w.begin_object().key("source").value(p.source).key("action").value(action_key(p.action));
  w.key("destination");
  // For a skip, destination holds the taken path, which plan_line prints; in JSON it becomes null.
  if (p.destination.empty() || p.action == PlannedAction::skip) {
    w.null();
  } else {
    w.value(p.destination);
  }
  w.key("reason");
  if (p.reason.empty()) {
    w.null();
  } else {
    w.value(p.reason);
  }
}

}  // namespace

std::string candidate_line(const Candidate& c) {
  std::string line = c.path + "  " + format_bytes(c.size);
  line += c.capture_time ? ", taken " + *c.capture_time : ", no capture time";
  if (!c.camera.empty()) line += ", " + c.camera;
  if (c.preselected) line += "  (agrees with the pick)";
  return line;
}

void write_candidates(JsonWriter& w, const std::vector<Candidate>& candidates) {
  w.begin_array();
  for (const auto& c : candidates) {
    w.begin_object().key("path").value(c.path).key("folder").value(c.folder);
    w.key("size").value(c.size).key("captureTime").value(c.capture_time);
    w.key("camera");
    if (c.camera.empty()) {
      w.null();
    } else {
      w.value(c.camera);
    }
    w.key("selected").value(c.preselected).end_object();
  }
  w.end_array();
}

// Returns one entry per found file, in the order of selection.found, whatever order the units come
// in. One NameClaims object serves the whole loop, so names are claimed unit by unit as the plan
// grows.
std::vector<PlannedFile> plan_destinations(const MatchedSelection& selection,
                                           const PullOptions& options) {
  const std::string& dir = options.to;
  NameClaims claims;
  // When the folder cannot be opened, for instance because it does not exist yet, index_output is
  // not called and planning goes on.
  if (auto folder = os::open_folder(dir)) claims.index_output(*folder);
  std::vector<CopyTask> tasks;
  tasks.reserve(selection.found.size());
  for (const auto& f : selection.found) tasks.push_back({f.file.path, f.file.filename});
  SourceFolders folders;
  UnitPlan units;
  if (options.sidecars) {
    units = plan_units(tasks, folders);
  } else {
    // Without --sidecars each file forms a unit of its own that holds just its index.
    for (size_t i = 0; i < tasks.size(); ++i) units.units.push_back(Unit{{i}, {{}}, {}});
  }

  std::vector<PlannedFile> plan(tasks.size());
  for (const auto& unit : units.units) {
    std::vector<size_t> members(unit.tasks.size());
    for (size_t k = 0; k < members.size(); ++k) members[k] = k;
    const UnitLayout layout = unit_layout(unit, tasks, members);
    // One flag for each name of the unit (stem plus rest, such as IMG_0001 plus .CR3), noted
    // before claiming. It later tells a replaced file from a new one when the stem is unchanged.
    std::vector<bool> existed;
    for (const auto& rest : layout.names.rests) {
      existed.push_back(name_taken(join_path(dir, layout.names.stem + rest)));
    }
    const UnitResolution r = claims.claim_unit(dir, layout.names, options.conflict);
    // The index rest picks the matching entry in layout.names.rests, existed and r.names, which
    // run in parallel: the unit's files come first, its companions from layout.names.pictures on.
    // With two files and one companion, the files use 0 and 1 and the companion uses 2.
    const auto planned = [&](std::string source, size_t rest) {
      PlannedName p{std::move(source), PlannedAction::copy, {}, {}};
      switch (r.kind) {
        case UnitResolution::Kind::skip:
          p.action = PlannedAction::skip;
          p.destination = join_path(dir, layout.names.stem + layout.names.rests[rest]);
          break;
        case UnitResolution::Kind::failure:
          p.action = PlannedAction::fail;
          p.reason = r.reason;
          break;
        case UnitResolution::Kind::names:
          p.destination = join_path(dir, r.names[rest]);
          // The unit is numbered as a whole: if its stem changes from IMG_0001 to IMG_0001_1, each
          // of its names counts as renamed, even one that was free. With the same stem, an
          // existing file means a replacement; otherwise the action stays copy.
          if (r.stem != layout.names.stem) {
            p.action = PlannedAction::rename;
          } else if (existed[rest]) {
            p.action = PlannedAction::replace;
          }
          break;
      }
      return p;
    };
    for (size_t m = 0; m < members.size(); ++m) {
      PlannedFile& file = plan[unit.tasks[m]];
      file.main = planned(tasks[unit.tasks[m]].sourcePath, m);
      // Companions are listed only when the unit got names; for a skip or a failure the main
      // file's line stands for the unit.
      if (r.kind != UnitResolution::Kind::names) continue;
      for (size_t j = 0; j < layout.carried.size(); ++j) {
        const auto& c = layout.carried[j];
        // A companion of the whole shot is listed with its first file.
        if (c.member != m && !(c.member == std::string::npos && m == 0)) continue;
        file.sidecars.push_back(planned(c.companion->path, layout.names.pictures + j));
      }
    }
  }
  return plan;
}

void print_selection(std::FILE* out, const MatchedSelection& s, const PullOptions& o) {
  size_t found = 0;
  for (const auto& r : s.rows) found += r.status == MatchStatus::found ? 1 : 0;
  put(out, "Found " + std::to_string(found) + " of " + std::to_string(s.pick_count) + ' ' +
               std::string(describe(o.selection.source)) + " among " +
               std::to_string(s.searched_count) + ' ' +
               std::string(describe(wanted_kind(o.selection.source))) + " in " + o.selection.from +
               '.');
  for (const auto& r : s.rows) {
    if (r.status != MatchStatus::missing) continue;
    const std::string why = near_miss_text(r);
    put(out, "Not found: " + r.pick + (why.empty() ? "" : " (" + why + ")"));
  }
  for (const size_t i : s.ambiguous) {
    const PickRow& r = s.rows[i];
    put(out, "Ambiguous, not taken: " + r.pick + " matches " +
                 count(r.candidates.size(), "file", "files") +
                 (r.pick_capture_time ? " (the pick was taken " + *r.pick_capture_time + ")" : "") +
                 ':');
    for (const auto& c : r.candidates) put(out, "  " + candidate_line(c));
  }
  // Without candidates there was no choice to explain, so no line is printed. Otherwise the chosen
  // path is named once and left out of the 'also' list.
  for (const auto& f : s.found) {
    if (f.candidates.empty()) continue;
    std::string line =
        "Decided by " +
        std::string(f.decided_by == Decision::same_shot ? "the same shot" : "capture time") + ": " +
        f.pick + " takes " + f.file.path + " (also:";
    for (const auto& c : f.candidates) {
      if (c != f.file.path) line += ' ' + c;
    }
    put(out, line + ')');
  }
  for (const auto& name : s.duplicates) put(out, "Same file as another pick: " + name);
}

void print_plan(std::FILE* out, const std::vector<PlannedFile>& plan, const PullOptions& o,
                const MatchedSelection& s) {
  // Replaced and renamed files count as moving along with new ones. The bytes come from
  // s.found[i], so they leave out sidecars, and the index fits only the plan made from this
  // selection.
  uint64_t moving = 0;
  uint64_t bytes = 0;
  uint64_t skipped = 0;
  uint64_t failing = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const auto& p = plan[i];
    put(out, plan_line(p.main, o));
    for (const auto& sidecar : p.sidecars) put(out, "  + " + plan_line(sidecar, o));
    if (p.main.action == PlannedAction::skip) {
      ++skipped;
    } else if (p.main.action == PlannedAction::fail) {
      ++failing;
    } else {
      ++moving;
      bytes += s.found[i].file.size;
    }
  }
  std::string last = "Dry run, nothing changed: would " + std::string(verb(o)) + ' ' +
                     count(moving, "file", "files") + " (" + format_bytes(bytes) + ") to " + o.to;
  if (skipped) last += ", skip " + std::to_string(skipped);
  if (failing) last += ", fail " + std::to_string(failing);
  put(out, last + not_found_tail(s) + '.');
}

void print_start(std::FILE* out, const MatchedSelection& s, const PullOptions& o) {
  // Sums all found files before any conflict is resolved, so files that end up skipped are
  // included.
  uint64_t bytes = 0;
  for (const auto& f : s.found) bytes += f.file.size;
  std::string line = o.operation == OperationMode::move ? "Moving " : "Copying ";
  line += count(s.found.size(), "file", "files") + " (" + format_bytes(bytes) + ") to " + o.to;
  line += o.verify == VerifyMode::strict ? ": strict check (SHA-256)" : ": normal check";
  switch (o.conflict) {
    case ConflictMode::skip:
      line += ", taken names skipped";
      break;
    case ConflictMode::overwrite:
      line += ", taken names replaced";
      break;
    case ConflictMode::rename:
      line += ", taken names numbered";
      break;
    case ConflictMode::identical:
      line += ", identical files kept, other taken names numbered";
      break;
  }
  if (o.sidecars) line += ", XMP sidecars too";
  // An unset count is shown as 4, the default named in the help, and the shown number is kept
  // within 1 to 8.
  const uint32_t parallel = std::clamp<uint32_t>(o.parallel.value_or(4), 1, 8);
  put(out, line + ", " + std::to_string(parallel) + " at once.");
}

void print_report(std::FILE* out, const std::optional<CopyReport>& report, const PullOptions& o,
                  const MatchedSelection& s) {
  if (!report) {
    put(out, "Nothing to " + std::string(verb(o)) + " to " + o.to + not_found_tail(s) + '.');
    return;
  }
  for (const auto& f : report->failures) put(out, "Failed: " + f.filename + ": " + f.reason);
  for (const auto& n : report->sidecarNotes) put(out, "Note: " + n.filename + ": " + n.reason);
  std::string last = report->cancelled ? "Cancelled: " : "Done: ";
  last += std::string(past(o)) + ' ' + std::to_string(report->succeeded) + " of " +
          count(report->total, "file", "files") + " to " + o.to + ", " +
          std::to_string(report->skipped) + " skipped, " + std::to_string(report->failed) +
          " failed";
  if (report->copiedNotVerified > 0) {
    last += ", " + std::to_string(report->copiedNotVerified) + " copied but not verified";
  }
  if (o.sidecars) {
    last += ", " + count(report->sidecarsCarried, "sidecar", "sidecars") + " carried";
    if (!report->sidecarsNotCarried.empty()) {
      last += ", " + std::to_string(report->sidecarsNotCarried.size()) + " left behind";
    }
  }
  // What a cancel left undone is the total minus these four tallies: of 10 files with 4 copied, 1
  // skipped, 1 failed and none unverified, 4 are not done. The comparison also keeps the unsigned
  // subtraction from wrapping.
  const uint64_t processed =
      report->succeeded + report->skipped + report->failed + report->copiedNotVerified;
  if (report->cancelled && processed < report->total) {
    last += ", " + std::to_string(report->total - processed) + " not done";
  }
  put(out, last + not_found_tail(s) + '.');
}

// The document has either a plan or a report key, never both. Its status is the number run_pull
// returns, so a script can read it from either place.
std::string json_document(const MatchedSelection& s, const PullOptions& o,
                          const std::vector<PlannedFile>* plan,
                          const std::optional<CopyReport>& report, int status,
                          std::string_view report_json) {
  JsonWriter w;
  w.begin_object().key("dryRun").value(o.dry_run);
  w.key("picks").value(static_cast<uint64_t>(s.pick_count));
  w.key("searched").value(static_cast<uint64_t>(s.searched_count));
  w.key("found").begin_array();
  for (const auto& f : s.found) {
    w.begin_object().key("pick").value(f.pick).key("source").value(f.file.path);
    w.key("size").value(f.file.size).key("candidates").begin_array();
    for (const auto& c : f.candidates) w.value(c);
    w.end_array().end_object();
  }
  w.end_array().key("ambiguous").begin_array();
  for (const size_t i : s.ambiguous) {
    const PickRow& r = s.rows[i];
    w.begin_object().key("pick").value(r.pick).key("captureTime").value(r.pick_capture_time);
    w.key("candidates");
    write_candidates(w, r.candidates);
    w.end_object();
  }
  w.end_array().key("notFound").begin_array();
  for (const auto& n : s.not_found) w.value(n);
  w.end_array().key("duplicates").begin_array();
  for (const auto& n : s.duplicates) w.value(n);
  w.end_array();
  if (plan) {
    w.key("plan").begin_array();
    for (const auto& p : *plan) {
      // This object stays open until the last end_object of the loop body, so that both sidecar
      // keys land inside it.
      write_planned(w, p.main);
      // "sidecar" is the first companion, as before more than one could travel.
      w.key("sidecar");
      if (!p.sidecars.empty()) {
        write_planned(w, p.sidecars.front());
        w.end_object();
      } else {
        w.null();
      }
      w.key("sidecars").begin_array();
      for (const auto& sidecar : p.sidecars) {
        write_planned(w, sidecar);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
  } else {
    w.key("report");
    // The engine's own text is preferred to the parsed report. It is inserted as it stands and so
    // must be valid JSON; run_pull has put it through read_report by then. Without it the parsed
    // report is written, and null means there is no report, as when no file was found or the job
    // could not run.
    if (!report_json.empty()) {
      w.raw(report_json);
    } else if (report) {
      write_json(w, *report);
    } else {
      w.null();
    }
  }
  w.key("status").value(static_cast<uint64_t>(status)).end_object();
  return std::move(w).take();
}

}  // namespace fernsift::cli
