/*
 * Reports which files a set of picks would take, without copying anything. run_match_command
 * parses the words into selection options, has match_selection do the matching, and hands the
 * result to match_text or match_json, which only format it. Both walk the same rows, where a row
 * is one pick with its status, its candidates and, if nothing was found, its near misses. The exit
 * status is read from the result's own lists and not from the report.
 */
#include "tools/match.hpp"

#include <cstdio>
#include <vector>

#include "core/json_writer.hpp"
#include "tools/progress.hpp"
#include "tools/pull_output.hpp"

namespace fernsift::cli {
namespace {

// The raw string needs its own delimiter because the text contains a closing parenthesis followed
// by a quote, in the (1) example, which would end a plain R"( string early. The line break it
// opens with gives the blank line after the synopsis.
constexpr std::string_view kMatchHelp = R"text(
Matches the picks against the folder to search by base name (the file name without its
extension, letter case ignored) and shows every pick's outcome; copies nothing.

A pick whose name several files answer to (two cards, two bodies, a counter that rolled over)
is decided by the capture time and camera its metadata shares with one of them; otherwise it
is ambiguous and every candidate is listed. A pick found nowhere says when a file is near:
the name without an editor's suffix (-2, -Edit, " (1)"), several names on one line, or a file
in a subfolder left out of the search.

)text";

constexpr std::string_view kMatchOptionsHelp = R"(
Output:
  --json             one JSON document instead of the text

Exit status: 0 every pick found; 1 a pick ambiguous or not found, or a folder unreadable;
2 bad arguments.
)";

// The words of the text report only; the JSON takes its status from to_string. Each word has to
// stay within the 11-character column that match_text pads to.
std::string_view status_word(MatchStatus s) {
  switch (s) {
    case MatchStatus::found:
      return "found";
    case MatchStatus::ambiguous:
      return "ambiguous";
    case MatchStatus::missing:
      return "not found";
  }
  return "";
}

std::string relative_name(const Candidate& c) {
  // Folder and file name are joined without a separator, so a non-empty folder has to bring its
  // own trailing slash. A path with no slash is used whole, since rfind gives npos and npos + 1
  // wraps to 0.
  return c.folder + c.path.substr(c.path.rfind('/') + 1);
}

// Appends one object to the array the caller has open, for candidates and near misses alike. An
// empty camera becomes null, so a reader can tell an unknown camera from a name.
void write_candidate_json(JsonWriter& w, const Candidate& c) {
  w.begin_object().key("path").value(c.path).key("folder").value(c.folder);
  w.key("size").value(c.size).key("captureTime").value(c.capture_time).key("camera");
  if (c.camera.empty()) {
    w.null();
  } else {
    w.value(c.camera);
  }
  w.key("selected").value(c.preselected).end_object();
}

}  // namespace

const std::string_view kMatchSynopsis =
    "  fernsift-cli match (--picks DIR | --raw-picks DIR | --list FILE) --from DIR [--subfolders]\n"
    "                     [--json]";

std::string match_text(const MatchedSelection& s, const SelectionOptions& o) {
  size_t found = 0;
  size_t ambiguous = 0;
  size_t missing = 0;
  for (const auto& r : s.rows) {
    // Each comparison adds 0 or 1, so a row counts towards the one total that fits its status.
    found += r.status == MatchStatus::found;
    ambiguous += r.status == MatchStatus::ambiguous;
    missing += r.status == MatchStatus::missing;
  }
  std::string out;
  for (const auto& r : s.rows) {
    out += std::string(status_word(r.status));
    // Pads the status to 11 characters: "found" gets 6 spaces, "ambiguous" and "not found" get 2.
    // The subtraction is unsigned, so a word longer than 11 would wrap to a huge count and make
    // append throw.
    out.append(11 - status_word(r.status).size(), ' ');
    out += r.pick;
    // duplicate_of is an index into s.rows, so the rows must keep the order in which the matching
    // numbered them. The row is still reported with its own status below.
    if (r.duplicate_of) {
      out += "  (the same name as " + s.rows[*r.duplicate_of].pick + ")";
    }
    switch (r.status) {
      case MatchStatus::found: {
        std::string taken;
        for (const auto& c : r.candidates) {
          // Only the preselected candidates are taken; a shot stored in several files can have
          // more than one, joined by commas.
          if (!c.preselected) continue;
          taken += (taken.empty() ? "" : ", ") + relative_name(c);
        }
        out += " -> " + taken;
        if (r.decided_by == Decision::capture_time) out += "  (same capture time)";
        if (r.decided_by == Decision::same_shot) out += "  (one shot in several files)";
        out += '\n';
        // With a single candidate the arrow has already named it. With more, all are listed and a
        // star marks the ones taken, so the choice can be checked.
        if (r.candidates.size() > 1) {
          for (const auto& c : r.candidates) {
            out += std::string(c.preselected ? "  * " : "    ") + candidate_line(c) + '\n';
          }
        }
        break;
      }
      case MatchStatus::ambiguous:
        out += "  " + std::to_string(r.candidates.size()) + " files, none taken";
        if (r.pick_capture_time) out += " (the pick was taken " + *r.pick_capture_time + ")";
        out += ":\n";
        for (const auto& c : r.candidates) out += "    " + candidate_line(c) + '\n';
        break;
      case MatchStatus::missing: {
        const std::string why = near_miss_text(r);
        // Both outcomes end the line here, because nothing after the switch adds a line break.
        out += why.empty() ? "\n" : "  (" + why + ")\n";
        break;
      }
    }
  }
  // "repeated" and its 3 spaces fill the same 11 characters as the status column.
  for (const auto& d : s.duplicates) out += "repeated   " + d + '\n';
  // The total is the number of rows, and zero counts are left out: 8 found, 1 ambiguous and 1
  // missing give "8 of 10 picks found, 1 ambiguous, 1 not found".
  out += std::to_string(found) + " of " + std::to_string(s.rows.size()) + " picks found";
  if (ambiguous) out += ", " + std::to_string(ambiguous) + " ambiguous";
  if (missing) out += ", " + std::to_string(missing) + " not found";
  out += " among " + std::to_string(s.searched_count) + ' ' +
         std::string(describe(wanted_kind(o.source))) + " in " + o.from + ".\n";
  return out;
}

// Writes the same keys for every row and uses null where there is nothing to say, so a script need
// not test whether a key exists.
std::string match_json(const MatchedSelection& s) {
  JsonWriter w;
  w.begin_object().key("picks").value(static_cast<uint64_t>(s.pick_count));
  w.key("searched").value(static_cast<uint64_t>(s.searched_count));
  w.key("rows").begin_array();
  for (const auto& r : s.rows) {
    w.begin_object().key("pick").value(r.pick).key("status").value(to_string(r.status));
    w.key("decidedBy");
    if (r.decided_by == Decision::none) {
      w.null();
    } else {
      w.value(to_string(r.decided_by));
    }
    w.key("captureTime").value(r.pick_capture_time).key("candidates").begin_array();
    for (const auto& c : r.candidates) write_candidate_json(w, c);
    w.end_array().key("nearMiss");
    if (r.near_miss == NearMissKind::none) {
      w.null();
    } else {
      w.begin_object().key("kind").value(to_string(r.near_miss)).key("names").begin_array();
      for (const auto& n : r.near_names) w.value(n);
      w.end_array().key("candidates").begin_array();
      for (const auto& c : r.near_candidates) write_candidate_json(w, c);
      w.end_array().end_object();
    }
    w.key("duplicateOf");
    if (r.duplicate_of) {
      // A zero-based index into the "rows" array of this document. It holds only because every row
      // is written, in the order of s.rows.
      w.value(static_cast<uint64_t>(*r.duplicate_of));
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array().key("duplicates").begin_array();
  for (const auto& d : s.duplicates) w.value(d);
  w.end_array().end_object();
  return std::move(w).take();
}

int run_match_command(std::span<const std::string_view> words) {
  std::vector<OptionSpec> specs(kSelectionOptions.begin(), kSelectionOptions.end());
  // Added to the options every selection shares, on a local copy, so --json is known to this
  // subcommand without changing the shared list.
  specs.push_back({"json", false});
  const auto usage_error = [](const std::string& message) {
    std::fprintf(stderr, "fernsift-cli match: %s\nUsage:\n%.*s\nTry 'fernsift-cli match --help'.\n",
                 message.c_str(), static_cast<int>(kMatchSynopsis.size()), kMatchSynopsis.data());
    return kExitUsage;
  };
  const auto parsed = parse_args(words, specs);
  if (!parsed) return usage_error(parsed.error());
  // Answered before the operands and the selection are looked at, so --help works without the
  // options a real run needs. A word the parser rejects is still reported first.
  if (parsed->help) {
    std::printf("Usage:\n%.*s\n%.*s%.*s%.*s", static_cast<int>(kMatchSynopsis.size()),
                kMatchSynopsis.data(), static_cast<int>(kMatchHelp.size()), kMatchHelp.data(),
                static_cast<int>(kSelectionHelp.size()), kSelectionHelp.data(),
                static_cast<int>(kMatchOptionsHelp.size()), kMatchOptionsHelp.data());
    return kExitOk;
  }
  if (!parsed->operands.empty()) {
    return usage_error("unexpected word '" + parsed->operands[0] + "'");
  }
  const auto options = read_selection(*parsed);
  if (!options) return usage_error(options.error());
  const auto selection = match_selection(*options);
  // The matching as a whole failed, so there is no report in either format, only a message on
  // stderr and status 1.
  if (!selection) {
    std::fprintf(stderr, "fernsift-cli match: %s\n", selection.error().c_str());
    return kExitIncomplete;
  }
  // match_text ends its last line itself, while the JSON document needs the line break added.
  const std::string text =
      parsed->has("json") ? match_json(*selection) + '\n' : match_text(*selection, *options);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // An ambiguous or missing pick gives status 1 even though the full report has been written.
  return selection->not_found.empty() && selection->ambiguous.empty() ? kExitOk : kExitIncomplete;
}

}  // namespace fernsift::cli
