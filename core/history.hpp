// The reports of the last jobs, kept under the state folder ("reports"), one JSON file each,
// named by the time the job ended so that names sort by age. The page opens the last one again
// after its dialog was closed or the app restarted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/os/os.hpp"

namespace fernsift {

inline constexpr size_t kKeptReports = 50;

// Stores one report (its JSON) and removes the oldest beyond kKeptReports. 0 or the error; a
// job's report is not lost for it (it has gone to the page already).
os::Error keep_report(std::string_view report_json, std::string_view finished_at);

// The JSON of the newest kept report; nullopt when there is none.
std::optional<std::string> last_report();

}  // namespace fernsift
