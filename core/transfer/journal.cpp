#include "core/transfer/journal.hpp"

#include <simdjson.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <span>

#include "core/digest/sha256.hpp"
#include "core/json_writer.hpp"
#include "core/state.hpp"

namespace fernsift {
namespace {

constexpr std::string_view kSuffix = ".jsonl";

std::string unique_name() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u-%016llx", os::process_id(),
                static_cast<unsigned long long>(random()));
  return buf;
}

JsonWriter& identity(JsonWriter& w, std::string_view prefix, const os::Info& i) {
  std::string device(prefix), inode(prefix);
  device += prefix.empty() ? "device" : "Device";
  inode += prefix.empty() ? "inode" : "Inode";
  return w.key(device).value(i.device).key(inode).value(i.inode);
}

std::optional<std::string> read_whole(const os::File& file) {
  std::string out;
  std::byte buf[1 << 16];
  for (;;) {
    const auto n = os::read(file, buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

bool is_our_temp_name(std::string_view name) {
  return name.starts_with(".fernsift-") && name.ends_with(".part");
}

struct Id {
  uint64_t device = 0, inode = 0;
  bool matches(const os::Info& i) const { return i.device == device && i.inode == inode; }
};

struct TempRecord {
  std::optional<Id> id;
  bool gone = false;
};

struct KeptRecord {
  std::string final_name;
  Id replaced, ours;
  bool gone = false;
};

// What one journal says is still outstanding, read line by line; a torn last line is ignored.
struct Outstanding {
  std::optional<Id> output;
  std::map<std::string, TempRecord> temps;
  std::map<std::string, KeptRecord> kept;
};

Outstanding read_journal(const std::string& text) {
  Outstanding o;
  simdjson::dom::parser parser;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) break;  // no newline: the line was never completed
    const std::string_view line(text.data() + from, end - from);
    from = end + 1;
    simdjson::dom::element e;
    if (parser.parse(line.data(), line.size()).get(e) != simdjson::SUCCESS) continue;
    auto id_of = [&](std::string_view dk, std::string_view ik) -> std::optional<Id> {
      uint64_t d = 0, i = 0;
      if (e[dk].get_uint64().get(d) || e[ik].get_uint64().get(i)) return std::nullopt;
      return Id{d, i};
    };
    std::string_view name;
    if (uint64_t version = 0; e["journal"].get_uint64().get(version) == simdjson::SUCCESS) {
      o.output = id_of("device", "inode");
    } else if (e["temp"].get_string().get(name) == simdjson::SUCCESS) {
      o.temps[std::string(name)];
    } else if (e["tempId"].get_string().get(name) == simdjson::SUCCESS) {
      o.temps[std::string(name)].id = id_of("device", "inode");
    } else if (e["tempGone"].get_string().get(name) == simdjson::SUCCESS) {
      o.temps[std::string(name)].gone = true;
    } else if (e["kept"].get_string().get(name) == simdjson::SUCCESS) {
      std::string_view final_name;
      auto replaced = id_of("device", "inode");
      auto ours = id_of("oursDevice", "oursInode");
      if (e["final"].get_string().get(final_name) || !replaced || !ours) continue;
      o.kept[std::string(name)] = {std::string(final_name), *replaced, *ours, false};
    } else if (e["keptGone"].get_string().get(name) == simdjson::SUCCESS) {
      if (auto it = o.kept.find(std::string(name)); it != o.kept.end()) it->second.gone = true;
    }
  }
  return o;
}

void clean_up(const os::Folder& output, const Outstanding& o) {
  // Kept files first: a replaced file goes back under its name when that name holds nothing or
  // still holds the unchecked copy that replaced it.
  for (const auto& [backup, k] : o.kept) {
    if (k.gone) continue;
    const auto b = os::info_at(output, backup, false);
    if (!b || !k.replaced.matches(*b)) continue;
    const auto now = os::info_at(output, k.final_name, false);
    if (!now) {
      os::publish_no_replace(output, backup, k.final_name);
    } else if (k.ours.matches(*now)) {
      os::replace(output, backup, k.final_name);
    }
    // Otherwise someone else's file stands there now; the kept file stays where it is.
  }
  for (const auto& [name, t] : o.temps) {
    if (t.gone || !is_our_temp_name(name)) continue;
    const auto now = os::info_at(output, name, false);
    if (!now || now->kind != os::Kind::regular) continue;
    // Without its identity (the job died between creating and recording it), only an empty
    // file of our pattern is taken for ours.
    const bool ours = t.id ? t.id->matches(*now) : now->size == 0;
    if (ours) os::remove(output, name);
  }
}

}  // namespace

std::unique_ptr<JobJournal> JobJournal::start(const std::string& output_path,
                                              const os::Info& output) {
  const auto folder = state_folder("jobs");
  if (!folder) return nullptr;
  std::string path = *folder + "/" + unique_name() + std::string(kSuffix);
  auto file = os::open_append(path);
  if (!file) return nullptr;
  if (os::lock_exclusive(*file, false) != 0) return nullptr;
  std::unique_ptr<JobJournal> j(new JobJournal(std::move(path), std::move(*file)));
  JsonWriter w;
  w.begin_object().key("journal").value(uint64_t{1}).key("pid").value(uint64_t{os::process_id()});
  w.key("output").value(output_path);
  identity(w, "", output).end_object();
  j->append(std::move(w).take());
  return j;
}

JobJournal::~JobJournal() = default;

void JobJournal::append(const std::string& line) {
  static constexpr char kNewline[] = "\n";
  std::lock_guard lock(mutex_);
  // A journal that cannot be written only costs the clean-up after a crash; the job goes on.
  os::write_all_gathered(file_, std::as_bytes(std::span(line)),
                         std::as_bytes(std::span(kNewline, 1)));
}

void JobJournal::plan(const std::string& options, const std::vector<CopyTask>& tasks) {
  JsonWriter w;
  size_t paths = 0;
  for (const auto& t : tasks) paths += t.sourcePath.size() + t.destinationFilename.size() + 48;
  w.reserve(options.size() + paths + 64);
  w.begin_object().key("plan").raw(options).key("files").begin_array();
  for (const auto& t : tasks)
    w.begin_array().value(t.sourcePath).value(t.destinationFilename).end_array();
  w.end_array().end_object();
  append(std::move(w).take());
}

void JobJournal::publishing(std::string_view name, std::string_view temp, const os::Info& written,
                            std::string_view source, const os::Info& source_info,
                            const std::optional<std::array<unsigned char, 32>>& digest,
                            bool checked) {
  JsonWriter w;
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
  append(std::move(w).take());
}

void JobJournal::verified(std::string_view name, std::string_view source) {
  JsonWriter w;
  w.begin_object().key("verified").value(name).key("source").value(source).end_object();
  append(std::move(w).take());
}

void JobJournal::temp_intent(std::string_view name) {
  JsonWriter w;
  w.begin_object().key("temp").value(name).end_object();
  append(std::move(w).take());
}

void JobJournal::temp_created(std::string_view name, const os::Info& i) {
  JsonWriter w;
  w.begin_object().key("tempId").value(name);
  identity(w, "", i).end_object();
  append(std::move(w).take());
}

void JobJournal::temp_gone(std::string_view name) {
  JsonWriter w;
  w.begin_object().key("tempGone").value(name).end_object();
  append(std::move(w).take());
}

void JobJournal::kept(std::string_view backup, std::string_view final_name,
                      const os::Info& replaced, const os::Info& ours) {
  JsonWriter w;
  w.begin_object().key("kept").value(backup).key("final").value(final_name);
  identity(w, "", replaced);
  identity(w, "ours", ours).end_object();
  append(std::move(w).take());
}

void JobJournal::kept_gone(std::string_view backup) {
  JsonWriter w;
  w.begin_object().key("keptGone").value(backup).end_object();
  append(std::move(w).take());
}

void JobJournal::trashing(std::string_view what, std::string_view from, const Trashed& to) {
  JsonWriter w;
  w.begin_object().key("trash").value(what).key("from").value(from);
  w.key("to").value(to.path).key("info").value(to.info).end_object();
  append(std::move(w).take());
}

void JobJournal::deleting(std::string_view what, std::string_view from) {
  JsonWriter w;
  w.begin_object().key("delete").value(what).key("from").value(from).end_object();
  append(std::move(w).take());
}

void JobJournal::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  const auto slash = path_.rfind('/');
  if (auto folder = os::open_folder(path_.substr(0, slash))) {
    os::remove(*folder, std::string_view(path_).substr(slash + 1));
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
    if (entry.kind != os::Kind::regular || !entry.name.ends_with(kSuffix)) continue;
    auto file = os::open_read_at(*folder, entry.name);
    if (!file) continue;
    // Held by a running job (this one's own journal included).
    if (os::lock_exclusive(*file, false) != 0) continue;
    const auto text = read_whole(*file);
    if (!text) continue;
    const Outstanding o = read_journal(*text);
    if (!o.output || !o.output->matches(output_info)) continue;
    clean_up(output, o);
    os::remove(*folder, entry.name);
  }
}

}  // namespace fernsift
