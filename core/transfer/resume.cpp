/*
 * Finds journals of interrupted jobs, and either closes such a job or prepares it to be run again.
 * Discarding and resuming both go through hold_interrupted, which adopts the journal and reads it,
 * and open_output, which makes sure that the folder at the recorded path is still the same one.
 * Leftovers are cleaned up only after that check. A discarded job's journal is finished here,
 * while a resumed job's journal is handed on, still open, with a list of the copies that stand.
 */
#include "core/transfer/resume.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/json_writer.hpp"
#include "core/state.hpp"
#include "core/transfer/journal_read.hpp"
#include "core/transfer/naming.hpp"

namespace fernsift {
namespace {

bool valid_id(std::string_view id) {
  // Without slashes and dots an id cannot lead out of the journal folder when it is put into a
  // path. At most 63 characters are accepted.
  return !id.empty() && id.size() < 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// The output folder of a journal, opened and checked to be the very folder the job wrote into.
std::expected<os::Folder, std::string> open_output(const JournalRecord& j) {
  auto folder = os::open_folder(j.output_path);
  if (!folder) {
    return std::unexpected("Cannot open the job's output folder: " + j.output_path + ": " +
                           os::error_text(folder.error()));
  }
  const auto info = os::info(*folder);
  // The path may lead to another folder by now, so the opened folder itself is compared with the
  // recorded identity. A journal that holds no such identity is refused too.
  if (!info || !j.output || !j.output->matches(*info)) {
    return std::unexpected("The job's output folder was replaced since: " + j.output_path);
  }
  return std::move(*folder);
}

// Keeps an adopted journal together with what was read from it, so that the caller can finish the
// journal or pass its ownership on.
struct Held {
  std::unique_ptr<JobJournal> journal;
  JournalRecord record;
};

std::expected<Held, std::string> hold_interrupted(std::string_view id) {
  auto path = journal_path(id, false);
  if (!path) return std::unexpected(path.error());
  // Adopted before it is read, so that the record is taken from a journal this process already
  // holds.
  auto journal = JobJournal::adopt(*path);
  if (!journal) return std::unexpected(journal.error());
  auto record = read_journal(*path);
  if (!record) return std::unexpected(record.error());
  return Held{std::move(*journal), std::move(*record)};
}

}  // namespace

std::expected<std::string, std::string> journal_path(std::string_view id, bool finished) {
  if (!valid_id(id)) return std::unexpected("No job with the id \"" + std::string(id) + "\"");
  const auto folder = state_folder(finished ? "jobs/done" : "jobs");
  if (!folder) return std::unexpected(std::string("No state folder for job journals"));
  std::string path = *folder + "/" + std::string(id) + std::string(kJournalSuffix);
  if (!os::info(path)) {
    return std::unexpected(std::string(finished ? "No finished job" : "No interrupted job") +
                           " with the id \"" + std::string(id) + "\"");
  }
  return path;
}

std::vector<InterruptedJob> interrupted_jobs() {
  std::vector<std::pair<os::Time, InterruptedJob>> found;
  const auto folder_path = state_folder("jobs");
  // A state folder that is absent or cannot be listed means no interrupted jobs, not an error.
  if (!folder_path) return {};
  auto folder = os::open_folder(*folder_path);
  if (!folder) return {};
  const auto entries = os::list_folder(*folder);
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (e.kind != os::Kind::regular || !e.name.ends_with(kJournalSuffix)) continue;
    const std::string path = *folder_path + "/" + e.name;
    if (!JobJournal::hold(path)) continue;  // its job still runs
    auto record = read_journal(path);
    // A journal that cannot be read stays where it is and is left out of the list.
    if (!record) continue;
    if (!record->planned) {
      // Died before it wrote anything but perhaps a temporary file.
      if (auto held = JobJournal::adopt(path)) {
        if (auto output = open_output(*record)) clean_up_after(*output, *record);
        (*held)->remove();
      }
      continue;
    }
    InterruptedJob job;
    job.id = record->id;
    job.outputDir = record->output_path;
    job.startedAt = record->started_at;
    job.operationMode = record->options.operationMode;
    job.verifyMode = record->options.verifyMode;
    job.total = record->options.files.size();
    // Copies that took their name and still stand there (a batch's lines precede its renames).
    std::set<std::string_view> published;
    for (const auto& p : record->publishes) {
      const auto there = os::info(join_path(record->output_path, p.name), false);
      // The name alone proves nothing, as another file may stand there now; it has to match the
      // one the journal recorded. The set holds views into record, which outlives it.
      if (there && p.written.matches(*there)) published.insert(p.source);
    }
    // Counted by task and not by journal line, so a source published twice for one task adds one
    // and the count cannot pass the total.
    for (const auto& task : record->options.files) {
      if (published.contains(task.sourcePath)) ++job.published;
    }
    const auto info = os::info(path);
    found.emplace_back(info ? info->modified : os::Time{}, std::move(job));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // The later journal change goes first, and nanoseconds decide only within the same second: 10
    // s + 5 ns comes before 10 s + 3 ns, and both before 9 s.
    return a.first.seconds != b.first.seconds ? a.first.seconds > b.first.seconds
                                              : a.first.nanoseconds > b.first.nanoseconds;
  });
  std::vector<InterruptedJob> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::expected<Discarded, std::string> discard_interrupted(std::string_view id) {
  auto held = hold_interrupted(id);
  if (!held) return std::unexpected(held.error());
  Discarded d;
  if (auto output = open_output(held->record)) {
    const Cleaned c = clean_up_after(*output, held->record);
    d.temporaries = c.temporaries;
    d.kept_restored = c.kept_restored;
    os::sync_folder(*output);
  } else if (os::info(held->record.output_path)) {
    // Something still stands at the path but cannot be opened as the job's folder, so the journal
    // stays unfinished and the job can be tried again. When nothing is found there, the job is
    // closed with both counts at zero.
    return std::unexpected(output.error());
  }
  held->journal->note("{\"discarded\":true}");
  held->journal->finish();
  return d;
}

std::expected<PreparedResume, std::string> prepare_resume(std::string_view id) {
  auto held = hold_interrupted(id);
  if (!held) return std::unexpected(held.error());
  const JournalRecord& j = held->record;
  if (!j.planned) return std::unexpected("The job's journal holds no plan: " + j.path);
  auto output = open_output(j);
  if (!output) return std::unexpected(output.error());
  // Cleaned up before the copies are looked at, so that the checks below see the folder as the
  // cleanup leaves it.
  clean_up_after(*output, j);

  PreparedResume p;
  p.options = j.options;
  // One slot for each planned task, under the same index; a slot left empty means that no copy of
  // that task still stands.
  p.resume.copies.resize(p.options.files.size());
  // The latest copy published from each source, and what became of the source.
  std::map<std::string_view, const JournalPublish*> by_source;
  // Later lines overwrite earlier ones: a source published as a.jpg and then as b.jpg is looked up
  // as b.jpg. Keys and pointers refer into held->record, which must stay unchanged while the maps
  // are in use.
  for (const auto& pub : j.publishes) by_source[pub.source] = &pub;
  std::map<std::string_view, const JournalTaken*> sources_taken;
  for (const auto& t : j.taken) {
    if (t.what == "source") sources_taken[t.from] = &t;
  }
  for (size_t i = 0; i < p.options.files.size(); ++i) {
    const auto found = by_source.find(p.options.files[i].sourcePath);
    if (found == by_source.end()) continue;
    const JournalPublish& pub = *found->second;
    const auto there = os::info_at(*output, pub.name, /*follow_links=*/false);
    if (!there || !pub.written.matches(*there)) continue;  // not the run's copy any more
    ResumedCopy c;
    c.name = pub.name;
    c.there = *there;
    c.sha256 = pub.sha256;
    c.checked = pub.checked;
    c.verified = pub.verified;
    if (const auto t = sources_taken.find(pub.source); t != sources_taken.end()) {
      // The journal says that the source was taken away, so its absence is expected. The trash
      // path is passed on only when one was recorded.
      c.source_gone = true;
      if (t->second->trashed) c.source_trashed = t->second->trashed->path;
    }
    p.resume.copies[i] = std::move(c);
  }
  JsonWriter w;
  w.begin_object().key("resumed").value(uint64_t{j.resumes + 1}).end_object();
  // Written while held still owns the journal; the next step gives it away. With no earlier resume
  // the number is 1.
  held->journal->note(std::move(w).take());
  p.resume.journal = std::move(held->journal);
  return p;
}

}  // namespace fernsift
