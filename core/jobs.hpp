// The transfer jobs running in this process. Each job owns its stop source, enrolled on the
// thread that receives the call before the job's worker starts, so a cancel that follows at
// once is never lost and two jobs never share a flag. cancel_copy stops every running job. Each
// entry also keeps the job's latest progress, so a page that was re-created can re-attach.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace fernsift {

class JobControl {
 public:
  std::stop_token token() const noexcept { return stop_.get_token(); }
  void request_stop() noexcept { stop_.request_stop(); }
  bool stop_requested() const noexcept { return stop_.stop_requested(); }

  // The job's arguments (without its file list) and task count, as JSON, for current_job.
  void set_description(std::string options_json, uint64_t total);
  // Remembers the latest progress event of each phase.
  void note_event(std::string_view event, std::string_view payload_json);
  // {"phase":"copy"|"verify","progress":…|null,"verifyProgress":…|null,"options":…,"total":n}
  std::string snapshot_json() const;

 private:
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::string options_ = "null";
  uint64_t total_ = 0;
  std::string progress_, verify_progress_;
};

// A new control, registered as running for as long as the returned pointer (or a copy) lives.
std::shared_ptr<JobControl> enroll_job();

// Requests every running job to stop; answers how many there were.
size_t stop_all_jobs() noexcept;

// "null", or the snapshot of the oldest running job.
std::string current_job_json();

}  // namespace fernsift
