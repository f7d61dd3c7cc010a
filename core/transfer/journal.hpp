// The job's journal under the state folder, one JSON line per step, each written before the
// step's effect can be seen: the job's plan (options and tasks) before anything is written, the
// temporary files it makes in the output folder, each copy it publishes (with the source as read
// and the digest of what was read), each strict check passed, the replaced files it keeps until a
// check decides, and where every file it takes away went. A running job holds the journal's
// lock; a later job into the same output folder finds the journals whose owner is gone and sweeps
// up after them (sweep_interrupted_jobs).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.hpp"

#include "core/os/os.hpp"
#include "core/trash.hpp"

namespace fernsift {

class JobJournal {
 public:
  // A new journal for a job that writes into the output folder `output` (path and identity);
  // nullptr when the state folder cannot be used (the job then runs without one).
  static std::unique_ptr<JobJournal> start(const std::string& output_path, const os::Info& output);
  ~JobJournal();
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  // The plan, before anything is written: `options` is a JSON object of the job's options.
  void plan(const std::string& options, const std::vector<CopyTask>& tasks);
  // Just before a copy appears under `name` in the output folder: its temporary file, the source
  // it was read from (as it was then), the digest of the bytes read when one was computed, and
  // whether it was checked against its source already.
  void publishing(std::string_view name, std::string_view temp, const os::Info& written,
                  std::string_view source, const os::Info& source_info,
                  const std::optional<std::array<unsigned char, 32>>& digest, bool checked);
  // A published copy passed its check (read back from the device).
  void verified(std::string_view name, std::string_view source);

  // Before a temporary file of this name is created, and once it exists (its identity).
  void temp_intent(std::string_view name);
  void temp_created(std::string_view name, const os::Info& identity);
  // The temporary name is gone: removed, or published under its final name.
  void temp_gone(std::string_view name);
  // A replaced file `final_name` (identity `replaced`) is kept as `backup` until the copy that
  // replaced it (identity `ours`) has passed its check.
  void kept(std::string_view backup, std::string_view final_name, const os::Info& replaced,
            const os::Info& ours);
  void kept_gone(std::string_view backup);
  // A file the job takes away (`what`: "source", "replaced", "stale"), from `from` (a path) into
  // the trash at `to`, or deleted for good; written just before it goes.
  void trashing(std::string_view what, std::string_view from, const Trashed& to);
  void deleting(std::string_view what, std::string_view from);
  // The job ended normally: the journal is removed.
  void finish();

  const std::string& path() const noexcept { return path_; }

 private:
  JobJournal(std::string path, os::File file) : path_(std::move(path)), file_(std::move(file)) {}
  void append(const std::string& line);

  std::string path_;
  os::File file_;
  std::mutex mutex_;
  bool finished_ = false;
};

// Removes what jobs that died left in `output`: their temporary files (only those their journal
// names, and only while they are still the files it made), and puts back replaced files they
// kept. Journals whose job still runs are left alone.
void sweep_interrupted_jobs(const os::Folder& output, const os::Info& output_info);

}  // namespace fernsift
