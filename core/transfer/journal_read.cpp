/*
 * Turns a journal's text into a JournalRecord and uses such a record to tidy an output folder.
 * read_journal loads the file and hands the text to parse_journal, where later lines can amend
 * what earlier ones set up, such as a check that marks a publish. clean_up_after then compares the
 * recorded device and inode numbers with what is on disk now. Nothing here takes the journal's
 * lock, so a caller that must keep the job from being taken up holds it across both steps.
 */
#include "core/transfer/journal_read.hpp"

#include <simdjson.h>

#include "core/transfer/commands.hpp"

namespace fernsift {
namespace {

// Accepts exactly 64 lower-case hex digits and gives nothing for other input. Each pair makes one
// byte: "a3" is 10 * 16 + 3 = 163.
std::optional<JournalDigest> from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  JournalDigest out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

bool is_our_temp_name(std::string_view name) {
  return name.starts_with(".fernsift-") && name.ends_with(".part");
}

std::string id_of_path(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(kJournalSuffix)) name.resize(name.size() - kJournalSuffix.size());
  return name;
}

// All or nothing: the plan is built in a local and moved into the record at the end, so a
// malformed option or file entry leaves planned false and the options untouched.
void read_plan(simdjson::dom::element e, JournalRecord& j) {
  simdjson::dom::object options;
  if (e["plan"].get_object().get(options)) return;
  JobOptions o;
  if (!decode_job_settings(ArgReader("plan", options), o)) return;
  simdjson::dom::array files;
  if (e["files"].get_array().get(files)) return;
  o.files.reserve(files.size());
  for (simdjson::dom::element f : files) {
    std::string_view source, name;
    if (f.at(0).get_string().get(source) || f.at(1).get_string().get(name)) return;
    o.files.push_back({std::string(source), std::string(name)});
  }
  j.options = std::move(o);
  j.planned = true;
}

}  // namespace

JournalRecord parse_journal(std::string_view text, const std::string& path) {
  JournalRecord j;
  j.path = path;
  j.id = id_of_path(path);
  // One parser serves all lines, and each parse invalidates the strings of the one before, so
  // whatever the record keeps is copied out within the same turn of the loop.
  simdjson::dom::parser parser;
  // Names of published copies, to mark a later check on the latest publish of the name.
  std::map<std::string, size_t, std::less<>> published_at;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    if (end == std::string_view::npos) break;  // no newline: the line was never completed
    const std::string_view line(text.data() + from, end - from);
    from = end + 1;
    simdjson::dom::element e;
    // A complete line that is not valid JSON is skipped, and reading goes on with the next one.
    if (parser.parse(line.data(), line.size()).get(e) != simdjson::SUCCESS) continue;
    // Both numbers or nothing, since half an identity could not be compared. In simdjson a get
    // that returns a non-zero code has failed, so a true condition here means the key is missing
    // or has another type.
    auto id_of = [&](std::string_view dk, std::string_view ik) -> std::optional<FileId> {
      uint64_t d = 0, i = 0;
      if (e[dk].get_uint64().get(d) || e[ik].get_uint64().get(i)) return std::nullopt;
      return FileId{d, i};
    };
    auto text_of = [&](std::string_view key) -> std::optional<std::string_view> {
      std::string_view v;
      if (e[key].get_string().get(v)) return std::nullopt;
      return v;
    };
    std::string_view name;
    if (uint64_t version = 0; e["journal"].get_uint64().get(version) == simdjson::SUCCESS) {
      j.output = id_of("device", "inode");
      if (auto o = text_of("output")) j.output_path = *o;
      if (auto s = text_of("startedAt")) j.started_at = *s;
      uint64_t pid = 0;
      if (!e["pid"].get_uint64().get(pid)) j.pid = static_cast<uint32_t>(pid);
    } else if (e["plan"].is_object()) {
      read_plan(e, j);
    } else if (auto n = text_of("publish")) {
      JournalPublish p;
      p.name = *n;
      if (auto id = id_of("device", "inode")) p.written = *id;
      if (auto s = text_of("source")) p.source = *s;
      if (auto id = id_of("sourceDevice", "sourceInode")) p.source_id = *id;
      if (e["sourceSize"].get_uint64().get(p.source_size)) p.source_size = 0;
      if (auto h = text_of("sha256")) p.sha256 = from_hex(*h);
      if (e["checked"].get_bool().get(p.checked)) p.checked = false;
      // The index the push below will use; an index stays valid when the vector grows. If a name
      // is published at 0 and again at 3, a later "verified" line marks entry 3 and leaves entry 0
      // as it was.
      published_at[p.name] = j.publishes.size();
      j.publishes.push_back(std::move(p));
    } else if (auto v = text_of("verified")) {
      if (auto it = published_at.find(*v); it != published_at.end()) {
        j.publishes[it->second].verified = true;
      }
    } else if (e["temp"].get_string().get(name) == simdjson::SUCCESS) {
      j.temps[std::string(name)];
    } else if (e["tempId"].get_string().get(name) == simdjson::SUCCESS) {
      j.temps[std::string(name)].id = id_of("device", "inode");
    } else if (e["tempGone"].get_string().get(name) == simdjson::SUCCESS) {
      j.temps[std::string(name)].gone = true;
    } else if (e["kept"].get_string().get(name) == simdjson::SUCCESS) {
      auto final_name = text_of("final");
      auto replaced = id_of("device", "inode");
      auto ours = id_of("oursDevice", "oursInode");
      // Without both identities clean_up_after could not tell whose file it is looking at, so an
      // incomplete line is dropped.
      if (!final_name || !replaced || !ours) continue;
      j.kept[std::string(name)] = {std::string(*final_name), *replaced, *ours, false};
    } else if (e["keptGone"].get_string().get(name) == simdjson::SUCCESS) {
      if (auto it = j.kept.find(std::string(name)); it != j.kept.end()) it->second.gone = true;
    } else if (auto what = text_of("trash")) {
      JournalTaken t;
      t.what = *what;
      if (auto f = text_of("from")) t.from = *f;
      auto to = text_of("to");
      auto info = text_of("info");
      if (!to || !info) continue;
      t.trashed = Trashed{std::string(*to), std::string(*info)};
      t.id = id_of("device", "inode");
      j.taken.push_back(std::move(t));
    } else if (auto deleted = text_of("delete")) {
      JournalTaken t;
      t.what = *deleted;
      if (auto f = text_of("from")) t.from = *f;
      // With neither a trash place nor an identity set, the entry stands for a file deleted for
      // good.
      j.taken.push_back(std::move(t));
    } else if (text_of("manifest")) {
      JournalManifest m;
      if (auto b = text_of("before")) {
        // Set by the presence of the text, even if it is no valid digest, so a manifest that stood
        // there is not mistaken for none.
        m.existed = true;
        m.before = from_hex(*b);
      }
      if (auto a = text_of("after")) m.after = from_hex(*a);
      // The first manifest line of a job holds what stood there before any of its runs.
      if (j.manifest) {
        // Only the end state moves on: a run that turns A into B and a later one that turns B into
        // C leave A as before and C as after.
        j.manifest->after = m.after;
      } else {
        j.manifest = m;
      }
    } else if (e["resumed"].is_uint64()) {
      ++j.resumes;
    } else if (e["finished"].is_bool()) {
      j.finished = true;
    } else if (e["undo"].is_string()) {
      j.undo_started = true;
    }
  }
  return j;
}

// Only a failure to open or read is an error. Damaged lines are not, so a caller has to check that
// the fields it needs, such as output, are present.
std::expected<JournalRecord, std::string> read_journal(const std::string& path) {
  auto file = os::open_read(path);
  if (!file) {
    return std::unexpected("Cannot read the job's journal: " + path + ": " +
                           os::error_text(file.error()));
  }
  const auto text = os::read_whole(*file);
  if (!text) {
    return std::unexpected("Cannot read the job's journal: " + path + ": " +
                           os::error_text(text.error()));
  }
  return parse_journal(*text, path);
}

// Acts on what the disk shows at the time, so running it again for the same journal finds the
// earlier work done and counts nothing twice.
Cleaned clean_up_after(const os::Folder& output, const JournalRecord& j) {
  Cleaned c;
  // Kept files first: a replaced file goes back under its name when that name holds nothing or
  // still holds the unchecked copy that replaced it.
  for (const auto& [backup, k] : j.kept) {
    if (k.gone) continue;
    const auto b = os::info_at(output, backup, false);
    // The backup is gone, or its name now belongs to a different file; neither is touched.
    if (!b || !k.replaced.matches(*b)) continue;
    const auto now = os::info_at(output, k.final_name, false);
    // Stays non-zero unless a restore succeeds, so the branch that only drops a second name is not
    // counted as one.
    os::Error e = -1;
    if (!now) {
      e = os::publish_no_replace(output, backup, k.final_name);
    } else if (k.ours.matches(*now)) {
      e = os::replace(output, backup, k.final_name);
    } else if (k.replaced.matches(*now)) {
      // The copy never took the name: the second name of the file that stands there goes.
      os::remove(output, backup);
    }
    // Otherwise someone else's file stands there now; the kept file stays where it is.
    if (e == 0) ++c.kept_restored;
  }
  // Temporary files named as this job's own (see JobJournal::temp_name).
  const std::string mark = "-" + j.id.substr(j.id.rfind('-') + 1) + ".part";
  if (auto entries = os::list_folder(output); entries && mark.size() == 22) {
    for (const auto& e : *entries) {
      // The fixed prefix has 10 characters and the counter 8, so a full name has 10 + 8 + 22 = 40.
      if (e.kind != os::Kind::regular || !e.name.starts_with(".fernsift-") ||
          e.name.size() != 10 + 8 + mark.size() || !e.name.ends_with(mark)) {
        continue;
      }
      // A replaced file kept under a name of ours is never a leftover.
      if (const auto k = j.kept.find(e.name); k != j.kept.end() && !k->second.gone) continue;
      if (os::remove(output, e.name) == 0) ++c.temporaries;
    }
  }
  // Covers files the journal lists by name. Those removed above are no longer found, so they do
  // not count again.
  for (const auto& [name, t] : j.temps) {
    if (t.gone || !is_our_temp_name(name)) continue;
    const auto now = os::info_at(output, name, false);
    if (!now || now->kind != os::Kind::regular) continue;
    // Without its identity (the job died between creating and recording it), only an empty
    // file of our pattern is taken for ours.
    const bool ours = t.id ? t.id->matches(*now) : now->size == 0;
    if (ours && os::remove(output, name) == 0) ++c.temporaries;
  }
  return c;
}

}  // namespace fernsift
