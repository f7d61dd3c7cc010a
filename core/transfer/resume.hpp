// Jobs that were interrupted (the process killed, the power cut) are found by their journals:
// one left in the state folder's "jobs" without a process holding it. Each can be finished —
// what it published is checked against its sources and completed (moved sources taken away,
// companions carried), the tasks it never reached are done, leftovers removed — or discarded:
// its leftovers removed and nothing else changed. Either way its journal then joins the
// finished ones, so the job can still be undone.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/job.hpp"

namespace fernsift {

struct InterruptedJob {
  std::string id;
  std::string outputDir;
  std::string startedAt;
  OperationMode operationMode = OperationMode::copy;
  VerifyMode verifyMode = VerifyMode::normal;
  uint64_t total = 0;      // tasks planned
  uint64_t published = 0;  // tasks whose copy took its name before the interruption and stands
};

// Newest first. Journals of jobs that died before they planned anything are cleared away.
std::vector<InterruptedJob> interrupted_jobs();

struct Discarded {
  uint64_t temporaries = 0;
  uint64_t kept_restored = 0;
};
std::expected<Discarded, std::string> discard_interrupted(std::string_view id);

// A job ready to be taken up again: its options and what it had done. `options` must outlive
// the run (the job refers to it).
struct PreparedResume {
  JobOptions options;
  Resume resume;
};
std::expected<PreparedResume, std::string> prepare_resume(std::string_view id);

// The journal of a job by its id: in "jobs" (interrupted) or "jobs/done" (finished); the error
// names what was asked for.
std::expected<std::string, std::string> journal_path(std::string_view id, bool finished);

}  // namespace fernsift
