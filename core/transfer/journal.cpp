/*
 * Writes a job's steps to its journal as JSON lines, files or deletes the journal at the end, and
 * cleans up after jobs that died. start or adopt hands out a journal whose file is already locked;
 * the step methods build a line and pass it to append, while publishing_line only returns its text
 * for append_lines to write in a batch. One mutex guards writes and both flags, so lines from
 * several threads stay whole. finish or remove comes last. parse_journal finds lines by their
 * keys, so a key changed here must change there too.
 */
#include "core/transfer/journal.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <span>

#include "core/digest/sha256.hpp"
#include "core/json_writer.hpp"
#include "core/rfc3339.hpp"
#include "core/state.hpp"
#include "core/transfer/journal_read.hpp"
#include "core/transfer/shot.hpp"

namespace fernsift {
namespace {

// Gives the process id and 16 hex digits, such as "4242-0123456789abcdef". The fixed width
// matters: temp_name reuses the part after the last dash, and clean_up_after expects 16 characters
// there.
std::string unique_name() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u-%016llx", os::process_id(),
                static_cast<unsigned long long>(random()));
  return buf;
}

// An empty prefix gives "device" and "inode", while "ours" gives "oursDevice" and "oursInode", so
// one line can carry two identities.
JsonWriter& identity(JsonWriter& w, std::string_view prefix, const os::Info& i) {
  std::string device(prefix), inode(prefix);
  device += prefix.empty() ? "device" : "Device";
  inode += prefix.empty() ? "inode" : "Inode";
  return w.key(device).value(i.device).key(inode).value(i.inode);
}

// The SHA-256 of a text in lower-case hex; "" when it cannot be computed.
std::string hex_digest(std::string_view text) {
  const auto d = digest::sha256(
      std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  return d ? digest::to_hex(*d) : std::string();
}

std::string now_text() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return format_rfc3339(t);
}

// Keeps the newest kKeptJournals finished journals (and their manifest copies).
void prune_finished(const os::Folder& done) {
  const auto entries = os::list_folder(done);
  if (!entries) return;
  std::vector<std::pair<os::Time, std::string>> journals;
  for (const auto& e : *entries) {
    // Manifest copies lack the journal suffix, so they are not counted here; each goes with its
    // journal below.
    if (e.kind != os::Kind::regular || !e.name.ends_with(kJournalSuffix)) continue;
    if (const auto i = os::info_at(done, e.name, false)) journals.emplace_back(i->modified, e.name);
  }
  if (journals.size() <= kKeptJournals) return;
  // Newest first, so the tail is what goes: of 12 journals, those at indexes 10 and 11.
  std::sort(journals.begin(), journals.end(), [](const auto& a, const auto& b) {
    return a.first.seconds != b.first.seconds ? a.first.seconds > b.first.seconds
                                              : a.first.nanoseconds > b.first.nanoseconds;
  });
  for (size_t k = kKeptJournals; k < journals.size(); ++k) {
    const std::string& name = journals[k].second;
    os::remove(done, name);
    os::remove(done, split_path(manifest_copy_path(name)).second);
  }
}

}  // namespace

// Turns "jobs/7-ab.jsonl" into "jobs/7-ab.SHA256SUMS"; a bare file name works as well as a path.
std::string manifest_copy_path(std::string_view journal_path) {
  std::string p(journal_path);
  if (p.ends_with(kJournalSuffix)) p.resize(p.size() - kJournalSuffix.size());
  return p + ".SHA256SUMS";
}

std::unique_ptr<JobJournal> JobJournal::start(const std::string& output_path,
                                              const os::Info& output) {
  const auto folder = state_folder("jobs");
  if (!folder) return nullptr;
  std::string path = *folder + "/" + unique_name() + std::string(kJournalSuffix);
  auto file = os::open_append(path);
  if (!file) return nullptr;
  // Locked before the first line is written, so a sweep cannot read this job's output identity
  // from a journal that nobody holds yet.
  if (os::lock_exclusive(*file, false) != 0) return nullptr;
  std::unique_ptr<JobJournal> j(new JobJournal(std::move(path), std::move(*file)));
  JsonWriter w;
  w.begin_object().key("journal").value(uint64_t{1}).key("pid").value(uint64_t{os::process_id()});
  w.key("output").value(output_path);
  identity(w, "", output);
  w.key("startedAt").value(now_text()).end_object();
  j->append(std::move(w).take());
  return j;
}

std::expected<std::unique_ptr<JobJournal>, std::string> JobJournal::adopt(
    const std::string& path) {
  // os::open_append creates a missing file, as start relies on, so without this test adopting a
  // vanished journal would leave an empty one in its place.
  if (!os::info(path)) return std::unexpected("The job's journal is gone: " + path);
  auto file = os::open_append(path);
  if (!file) return std::unexpected("Cannot open the job's journal: " + path + ": " +
                                    os::error_text(file.error()));
  if (os::lock_exclusive(*file, false) != 0) {
    return std::unexpected("The job is still running: " + path);
  }
  // Taken over after it was finished or removed by another process: nothing to adopt.
  if (const auto by_path = os::info(path), held = os::info(*file);
      !by_path || !held || !by_path->same_file(*held)) {
    return std::unexpected("The job's journal is gone: " + path);
  }
  return std::unique_ptr<JobJournal>(new JobJournal(path, std::move(*file)));
}

// The lock goes with the returned file, so the caller keeps that file for as long as the journal
// must not be taken up.
std::expected<os::File, os::Error> JobJournal::hold(const std::string& path) {
  auto file = os::open_read(path);
  if (!file) return std::unexpected(file.error());
  if (os::Error e = os::lock_exclusive(*file, false); e != 0) return std::unexpected(e);
  return std::move(*file);
}

JobJournal::~JobJournal() = default;

std::string JobJournal::id() const {
  std::string name = split_path(path_).second;
  if (name.ends_with(kJournalSuffix)) name.resize(name.size() - kJournalSuffix.size());
  return name;
}

// The newline goes out with the line because parse_journal drops text that has none after it. This
// takes the mutex, so a method already holding it must write to the file directly.
void JobJournal::append(const std::string& line) {
  static constexpr char kNewline[] = "\n";
  std::lock_guard lock(mutex_);
  // A journal that cannot be written only costs the clean-up after a crash; the job goes on.
  os::write_all_gathered(file_, std::as_bytes(std::span(line)),
                         std::as_bytes(std::span(kNewline, 1)));
  unsynced_ = true;
}

void JobJournal::sync() {
  std::lock_guard lock(mutex_);
  if (!unsynced_) return;
  unsynced_ = false;
  os::sync_journal(file_);
}

void JobJournal::note(const std::string& json_line) { append(json_line); }

// Joins the batch first, so that it needs one write under one lock: lines of 10 and 5 bytes become
// 17 bytes with their newlines.
void JobJournal::append_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string all;
  size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  all.reserve(size);
  for (const auto& l : lines) {
    all += l;
    all += '\n';
  }
  std::lock_guard lock(mutex_);
  os::write_all(file_, std::as_bytes(std::span(all)));
  unsynced_ = true;
}

// With the id "4242-0123456789abcdef" and the counter at 3 this gives
// ".fernsift-00000003-0123456789abcdef.part", 40 characters. All journals of the process share the
// counter. clean_up_after matches this shape and length, so the two must change together.
std::string JobJournal::temp_name() const {
  static std::atomic<uint32_t> counter{0};
  const std::string self = id();
  char name[64];
  std::snprintf(name, sizeof name, ".fernsift-%08x-%.16s.part", counter.fetch_add(1),
                self.substr(self.rfind('-') + 1).c_str());
  return name;
}

void JobJournal::plan(const std::string& options, const std::vector<CopyTask>& tasks) {
  JsonWriter w;
  size_t paths = 0;
  for (const auto& t : tasks) paths += t.sourcePath.size() + t.destinationFilename.size() + 48;
  w.reserve(options.size() + paths + 64);
  // The options go in raw, so they must be valid JSON without line breaks, which would split the
  // record. read_plan takes each file's source and destination by their position in the pair.
  w.begin_object().key("plan").raw(options).key("files").begin_array();
  for (const auto& t : tasks)
    w.begin_array().value(t.sourcePath).value(t.destinationFilename).end_array();
  w.end_array().end_object();
  append(std::move(w).take());
}

std::string JobJournal::publishing_line(std::string_view name, std::string_view temp,
                                        const os::Info& written, std::string_view source,
                                        const os::Info& source_info,
                                        const std::optional<std::array<unsigned char, 32>>& digest,
                                        bool checked) {
  JsonWriter w;
  w.reserve(name.size() + temp.size() + source.size() + 320);
  // This line has a "temp" key too, so parse_journal must test for "publish" before it tests for
  // "temp".
  w.begin_object().key("publish").value(name).key("temp").value(temp);
  identity(w, "", written);
  w.key("source").value(source);
  identity(w, "source", source_info);
  w.key("sourceSize").value(source_info.size);
  w.key("sourceMtime").value(static_cast<uint64_t>(source_info.modified.seconds));
  w.key("sourceMtimeNs").value(uint64_t{source_info.modified.nanoseconds});
  w.key("sha256");
  if (digest) {
    w.value(digest::to_hex(*digest));
  } else {
    w.null();
  }
  w.key("checked").value(checked).end_object();
  return std::move(w).take();
}

void JobJournal::verified(std::string_view name, std::string_view source) {
  JsonWriter w;
  w.begin_object().key("verified").value(name).key("source").value(source).end_object();
  append(std::move(w).take());
}

// The plain identity says which file the backup must still be, and the "ours" identity which file
// it may replace under the final name. The reader ignores a line that lacks either.
void JobJournal::kept(std::string_view backup, std::string_view final_name,
                      const os::Info& replaced, const os::Info& ours) {
  JsonWriter w;
  w.begin_object().key("kept").value(backup).key("final").value(final_name);
  identity(w, "", replaced);
  identity(w, "ours", ours).end_object();
  append(std::move(w).take());
}

// From this line on, clean_up_after no longer restores the backup, nor spares a file of that name
// when it removes leftovers.
void JobJournal::kept_gone(std::string_view backup) {
  JsonWriter w;
  w.begin_object().key("keptGone").value(backup).end_object();
  append(std::move(w).take());
}

void JobJournal::trashing(std::string_view what, std::string_view from, const Trashed& to,
                          const os::Info& file) {
  JsonWriter w;
  w.begin_object().key("trash").value(what).key("from").value(from);
  w.key("to").value(to.path).key("info").value(to.info);
  identity(w, "", file).end_object();
  append(std::move(w).take());
}

void JobJournal::deleting(std::string_view what, std::string_view from) {
  JsonWriter w;
  w.begin_object().key("delete").value(what).key("from").value(from).end_object();
  append(std::move(w).take());
}

// Any failure to keep the old text returns before the line is appended, so a line with a "before"
// digest follows a copy that was written and flushed.
bool JobJournal::manifest(const std::optional<std::string>& before, std::string_view after) {
  const std::string copy = manifest_copy_path(path_);
  if (before) {
    // Written beside the journal and flushed before the manifest is replaced.
    const auto [dir, name] = split_path(copy);
    auto folder = os::open_folder(dir);
    if (!folder) return false;
    os::remove(*folder, name);
    auto file = os::create_exclusive(*folder, name);
    if (!file || os::write_all(*file, std::as_bytes(std::span(*before))) != 0 ||
        os::sync_data(*file) != 0) {
      return false;
    }
  }
  JsonWriter w;
  w.begin_object().key("manifest").value(std::string_view("SHA256SUMS")).key("before");
  if (before) {
    w.value(hex_digest(*before));
  } else {
    w.null();
  }
  w.key("after").value(hex_digest(after));
  w.end_object();
  append(std::move(w).take());
  return true;
}

void JobJournal::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  static constexpr std::string_view kFinished = "{\"finished\":true}\n";
  // Written directly, because append would lock the mutex that is already held here. It precedes
  // the move, so the journal is marked before it shows up in "jobs/done".
  os::write_all(file_, std::as_bytes(std::span(kFinished)));
  const auto [dir, name] = split_path(path_);
  auto jobs = os::open_folder(dir);
  const auto done_path = state_folder("jobs/done");
  // With nowhere to keep it the journal is deleted, since one left in "jobs" would count as an
  // interrupted job.
  if (!jobs || !done_path) {
    if (jobs) os::remove(*jobs, name);
    return;
  }
  auto done = os::open_folder(*done_path);
  if (!done) {
    os::remove(*jobs, name);
    return;
  }
  const std::string copy = split_path(manifest_copy_path(path_)).second;
  // The copy moves ahead of the journal that refers to it. The result is ignored because a job
  // that found no manifest has no copy.
  os::rename_between(*jobs, copy, *done, copy, false);
  if (os::rename_between(*jobs, name, *done, name, false) == 0) {
    path_ = *done_path + "/" + name;
  } else {
    os::remove(*jobs, name);
  }
  prune_finished(*done);
}

// The copy goes before the journal, since its name is derived from the journal's. Setting
// finished_ turns a later finish into a no-op.
void JobJournal::remove() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  const auto [dir, name] = split_path(path_);
  if (auto folder = os::open_folder(dir)) {
    os::remove(*folder, split_path(manifest_copy_path(path_)).second);
    os::remove(*folder, name);
  }
}

void sweep_interrupted_jobs(const os::Folder& output, const os::Info& output_info) {
  const auto folder_path = state_folder("jobs");
  if (!folder_path) return;
  auto folder = os::open_folder(*folder_path);
  if (!folder) return;
  const auto entries = os::list_folder(*folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.kind != os::Kind::regular || !entry.name.ends_with(kJournalSuffix)) continue;
    const std::string path = *folder_path + "/" + entry.name;
    // Held by a running job (this one's own journal included).
    const auto held = JobJournal::hold(path);
    if (!held) continue;
    // Read under the lock, so no running job is still adding lines. A journal without an output
    // identity is passed over like one for another folder.
    auto record = read_journal(path);
    if (!record || !record->output || !record->output->matches(output_info)) continue;
    // The lock in held lasts to the end of this iteration, so the job cannot be adopted while its
    // files are being put back or removed.
    clean_up_after(output, *record);
  }
}

}  // namespace fernsift
