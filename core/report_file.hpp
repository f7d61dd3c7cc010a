// A job's report saved as a file the user chose: the report's JSON as it is, or a CSV table
// with one row per task (source, destination, outcome, reason, verification, SHA-256,
// sidecars). Written beside its final name and renamed over it once complete.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace fernsift {

enum class ReportFormat { json, csv };

// The CSV table of a report given as JSON; the error text when it is not a report.
std::expected<std::string, std::string> report_csv(std::string_view report_json);

// The report given as JSON with only its notable per-file entries (see ReportFiles), marked
// "filesListed": "notable"; the error text when it is not a report.
std::expected<std::string, std::string> report_notable(std::string_view report_json);

// Writes `text` to `path` (replacing what is there); the error text when it cannot.
std::expected<void, std::string> save_text_file(const std::string& path, std::string_view text);

}  // namespace fernsift
