// The job's journal under the state folder ("jobs"), one JSON line per step, each written before
// the step's effect can be seen: the job's plan (options and tasks) before anything is written,
// the temporary files it makes in the output folder, each copy it publishes (with the source as
// read and the digest of what was read), each strict check passed, the replaced files it keeps
// until a check decides, where every file it takes away went, and the output folder's manifest
// as it was before the job rewrote it. A running job holds the journal's lock. A job that ends
// moves its journal to "jobs/done", where the last ones stay for undo; a journal left in "jobs"
// without its owner is an interrupted job, to finish or discard (resume.hpp), and a later job
// into the same output folder sweeps up after it (sweep_interrupted_jobs).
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

// How many finished jobs keep their journal (and so can be undone).
inline constexpr size_t kKeptJournals = 10;

class JobJournal {
 public:
  // A new journal for a job that writes into the output folder `output` (path and identity);
  // nullptr when the state folder cannot be used (the job then runs without one).
  static std::unique_ptr<JobJournal> start(const std::string& output_path, const os::Info& output);
  // Takes over the journal of an interrupted job, locked, to append to it (resume, undo); the
  // error text when it is held by a running job or cannot be opened.
  static std::expected<std::unique_ptr<JobJournal>, std::string> adopt(const std::string& path);
  // The journal at `path` opened for reading and locked, so that its job cannot be taken up
  // meanwhile; the error when a running job (or another taker) holds it.
  static std::expected<os::File, os::Error> hold(const std::string& path);
  ~JobJournal();
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  // The plan, before anything is written: `options` is a JSON object of the job's options.
  void plan(const std::string& options, const std::vector<CopyTask>& tasks);
  // The line written just before a copy appears under `name` in the output folder: its
  // temporary file, the source it was read from (as it was then), the digest of the bytes read
  // when one was computed, and whether it was checked against its source already.
  static std::string publishing_line(std::string_view name, std::string_view temp,
                                     const os::Info& written, std::string_view source,
                                     const os::Info& source_info,
                                     const std::optional<std::array<unsigned char, 32>>& digest,
                                     bool checked);
  // Several lines (without their newlines) in one write: a batch of copies about to be published.
  void append_lines(const std::vector<std::string>& lines);

  // A name for a temporary file of this job in the output folder: of the shape every temporary
  // file has, and marked as this job's (its last part is the job's), so that what a job left
  // after a crash is found by name without a line per temporary file.
  std::string temp_name() const;
  // A published copy passed its check (read back from the device).
  void verified(std::string_view name, std::string_view source);

  // A replaced file `final_name` (identity `replaced`) is kept as `backup` until the copy that
  // replaced it (identity `ours`) has passed its check.
  void kept(std::string_view backup, std::string_view final_name, const os::Info& replaced,
            const os::Info& ours);
  void kept_gone(std::string_view backup);
  // A file (identity `file`) the job takes away (`what`: "source", "replaced", "stale"), from
  // `from` (a path) into the trash at `to`, or deleted for good; written just before it goes.
  void trashing(std::string_view what, std::string_view from, const Trashed& to,
                const os::Info& file);
  void deleting(std::string_view what, std::string_view from);
  // Before the output folder's SHA256SUMS is replaced: its text until now (nullopt: there was
  // none) is kept beside the journal, so that an undo can put it back, and the new text's digest
  // noted. False when the old text could not be kept durably.
  bool manifest(const std::optional<std::string>& before, std::string_view after);
  // Flushes what was appended to the device, when anything was since the last flush: called
  // before the job makes its own steps durable, so that none outlives a power cut untold.
  void sync();
  // Appends a line of the caller's own (resume and undo steps).
  void note(const std::string& json_line);
  // The job ended: the journal moves to the finished ones, of which the last kKeptJournals stay.
  void finish();
  // Removes the journal for good (an undo that put everything back).
  void remove();

  const std::string& path() const noexcept { return path_; }
  // The job's id: the journal's file name without its suffix.
  std::string id() const;

 private:
  JobJournal(std::string path, os::File file) : path_(std::move(path)), file_(std::move(file)) {}
  void append(const std::string& line);

  std::string path_;
  os::File file_;
  std::mutex mutex_;
  bool finished_ = false;
  bool unsynced_ = false;
};

// The journal's file name suffix, and where the kept copy of a manifest goes for a journal.
inline constexpr std::string_view kJournalSuffix = ".jsonl";
std::string manifest_copy_path(std::string_view journal_path);

// Removes what jobs that died left in `output`: their temporary files (only those their journal
// names, and only while they are still the files it made), and puts back replaced files they
// kept. Journals whose job still runs are left alone; the journals themselves stay, so the jobs
// can still be finished or discarded.
void sweep_interrupted_jobs(const os::Folder& output, const os::Info& output_info);

}  // namespace fernsift
