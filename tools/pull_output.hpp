// What `pull` prints: the selection's outcome, the dry run's plan (each file's destination under
// the conflict policy, as the job would choose it now), the job's report as text, and the same
// facts as one JSON document for --json.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/contract.hpp"
#include "core/json_writer.hpp"
#include "tools/pull.hpp"
#include "tools/selection.hpp"

namespace fernsift::cli {

enum class PlannedAction { copy, replace, rename, skip, fail };

struct PlannedName {
  std::string source;  // path
  PlannedAction action = PlannedAction::copy;
  std::string destination;  // path; empty for skip and fail
  std::string reason;       // fail: why
};

struct PlannedFile {
  PlannedName main;
  std::vector<PlannedName> sidecars;  // the companions it carries, named with it
};

// One candidate on a line: path, size, capture time, camera.
std::string candidate_line(const Candidate& c);
// Candidates as a JSON array.
void write_candidates(JsonWriter& w, const std::vector<Candidate>& candidates);

// The destinations the job would choose now, in order, without touching anything.
std::vector<PlannedFile> plan_destinations(const MatchedSelection& selection,
                                           const PullOptions& options);

// Lines about the selection: what was found, what was not, ambiguous and duplicate picks.
void print_selection(std::FILE* out, const MatchedSelection& selection, const PullOptions& options);
// The dry run's lines, the last one the summary.
void print_plan(std::FILE* out, const std::vector<PlannedFile>& plan, const PullOptions& options,
                const MatchedSelection& selection);
// The line before the job starts.
void print_start(std::FILE* out, const MatchedSelection& selection, const PullOptions& options);
// The failures, then the summary line. Without a report nothing was transferred.
void print_report(std::FILE* out, const std::optional<CopyReport>& report,
                  const PullOptions& options, const MatchedSelection& selection);

// The one JSON document of --json: the selection, then the plan (dry run) or the report (as the
// engine answered it, `report_json`, when given: it carries every field of the report).
std::string json_document(const MatchedSelection& selection, const PullOptions& options,
                          const std::vector<PlannedFile>* plan,
                          const std::optional<CopyReport>& report, int status,
                          std::string_view report_json = {});

}  // namespace fernsift::cli
