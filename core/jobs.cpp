/*
 * Tracks running jobs through weak pointers, so the registry itself keeps no job alive: an entry
 * lapses with the last shared pointer to its control and is swept by the next call to live_jobs.
 * g_mutex guards the registry, and each control's own mutex guards its description and progress.
 * Callers take shared pointers under g_mutex and use the controls after releasing it.
 */
#include "core/jobs.hpp"

#include <algorithm>
#include <vector>

#include "core/json_writer.hpp"

namespace fernsift {
namespace {

std::mutex g_mutex;
std::vector<std::weak_ptr<JobControl>>& registry() {
  static std::vector<std::weak_ptr<JobControl>> r;
  return r;
}

// Under g_mutex: the live controls, dropping the ones whose job has ended.
std::vector<std::shared_ptr<JobControl>> live_jobs() {
  auto& r = registry();
  std::vector<std::shared_ptr<JobControl>> out;
  std::erase_if(r, [&](const std::weak_ptr<JobControl>& w) {
    auto p = w.lock();
    // lock() tests and takes ownership in one step, so a control cannot vanish between the two.
    if (!p) return true;
    out.push_back(std::move(p));
    return false;
  });
  return out;
}

}  // namespace

void JobControl::set_description(std::string options_json, uint64_t total) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options_json);
  total_ = total;
}

void JobControl::note_event(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (event == "copy-progress") {
    progress_.assign(payload_json);
  } else if (event == "verify-progress") {
    verify_progress_.assign(payload_json);
  }
}

std::string JobControl::snapshot_json() const {
  std::lock_guard lock(mutex_);
  JsonWriter w;
  // The first verify progress switches the phase; the last copy progress stays available beside
  // it.
  w.begin_object().key("phase").value(verify_progress_.empty() ? "copy" : "verify");
  w.key("progress");
  progress_.empty() ? w.null() : w.raw(progress_);
  w.key("verifyProgress");
  verify_progress_.empty() ? w.null() : w.raw(verify_progress_);
  w.key("options").raw(options_).key("total").value(total_).end_object();
  return std::move(w).take();
}

std::shared_ptr<JobControl> enroll_job() {
  auto job = std::make_shared<JobControl>();
  std::lock_guard lock(g_mutex);
  // Called for its sweep of ended jobs; the result is not needed.
  live_jobs();
  registry().push_back(job);
  return job;
}

size_t stop_all_jobs() noexcept {
  try {
    std::vector<std::shared_ptr<JobControl>> jobs;
    {
      std::lock_guard lock(g_mutex);
      jobs = live_jobs();
    }
    // request_stop runs registered stop callbacks on this thread. With g_mutex still held, a
    // callback that came back to the registry would deadlock.
    for (auto& j : jobs) j->request_stop();
    return jobs.size();
  } catch (...) {
    return 0;
  }
}

std::string current_job_json() {
  std::shared_ptr<JobControl> first;
  {
    std::lock_guard lock(g_mutex);
    auto jobs = live_jobs();
    // New jobs are appended and the sweep keeps their order, so the front is the oldest.
    if (!jobs.empty()) first = jobs.front();
  }
  return first ? first->snapshot_json() : std::string("null");
}

}  // namespace fernsift
