/*
 * Compares the files of a folder with the digests in its manifest and writes the outcome as JSON.
 * check_folder reads the manifest, then lets several threads, the calling one among them, draw
 * entries from a shared counter and pass them to check_one. Each result goes into the slot of its
 * entry, and the slots are counted only after the threads have been joined. One mutex covers the
 * running totals and the progress callback. A stop takes effect between files, not within one.
 */
#include "core/transfer/reverify.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/os/os.hpp"
#include "core/transfer/job.hpp"
#include "core/transfer/manifest.hpp"
#include "core/transfer/verify.hpp"

namespace fernsift {
namespace {

CheckedFile check_one(const os::Folder& folder, const ManifestEntry& e) {
  // Starts out unreadable, so the early returns below need to fill in only the detail.
  CheckedFile out{e.name, FileCheck::unreadable, {}};
  auto file = os::open_read_at(folder, e.name);
  if (!file) {
    // ENOTDIR means that a part of the path is no longer a folder, so the listed file cannot be
    // there either.
    if (file.error() == ENOENT || file.error() == ENOTDIR) {
      out.state = FileCheck::missing;
    } else {
      out.detail = os::error_text(file.error());
    }
    return out;
  }
  const auto info = os::info(*file);
  if (!info) {
    out.detail = os::error_text(info.error());
    return out;
  }
  if (info->kind != os::Kind::regular) {
    out.detail = "Not a regular file";
    return out;
  }
  // Clean pages can be dropped, dirty ones would stay: write back first. A file system that
  // cannot sync a file opened for reading still lets its clean pages go.
  (void)os::sync_data(*file);
  os::drop_cached(*file);
  const auto digest = digest_file(*file);
  if (!digest) {
    out.detail = os::error_text(digest.error());
    return out;
  }
  out.state = *digest == e.digest ? FileCheck::ok : FileCheck::changed;
  return out;
}

}  // namespace

std::string_view to_string(FileCheck c) noexcept {
  switch (c) {
    case FileCheck::ok:
      return "ok";
    case FileCheck::changed:
      return "changed";
    case FileCheck::missing:
      return "missing";
    case FileCheck::unreadable:
      return "unreadable";
  }
  // Reached only by a value outside the enumeration; the switch covers all four names.
  return "unreadable";
}

std::expected<FolderCheck, std::string> check_folder(const std::string& path, std::stop_token stop,
                                                     const FolderCheckSink& progress,
                                                     unsigned parallel) {
  auto folder = os::open_folder(path);
  if (!folder) return std::unexpected("Failed to open folder: " + os::error_text(folder.error()));
  auto manifest = read_manifest(*folder);
  if (!manifest) {
    if (manifest.error() == ENOENT) return std::unexpected("No SHA256SUMS in folder: " + path);
    return std::unexpected("Failed to read SHA256SUMS: " + os::error_text(manifest.error()));
  }
  const auto& entries = manifest->entries;

  FolderCheck result;
  result.folder = path;
  result.badLines = manifest->bad_lines;
  uint64_t total_bytes = 0;
  // A file that cannot be looked up adds nothing to the total, just as it adds nothing to
  // bytes_done later.
  for (const auto& e : entries) {
    if (const auto i = os::info_at(*folder, e.name)) total_bytes += i->size;
  }

  // A slot per entry keeps the results in manifest order whichever thread ends first. A slot still
  // empty at the end was not checked.
  std::vector<std::optional<CheckedFile>> checked(entries.size());
  std::mutex progress_mutex;
  uint64_t completed = 0;
  uint64_t bytes_done = 0;
  const auto started = Clock::now();
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // fetch_add gives each index to one thread only. The counter runs past the last entry as the
    // threads find nothing more to do.
    for (size_t i = next.fetch_add(1); i < entries.size(); i = next.fetch_add(1)) {
      // The index drawn just now is given up as well: its slot stays empty and is counted under
      // notChecked.
      if (stop.stop_requested()) return;
      // Looked up before the check and counted in full afterwards, even for a file that turns out
      // unreadable, so that the progress can still reach the total.
      const auto size = os::info_at(*folder, entries[i].name);
      CheckedFile c = check_one(*folder, entries[i]);
      // Held through the callback as well, so reports arrive one at a time with rising counts; a
      // slow callback therefore holds up the other threads.
      std::lock_guard lock(progress_mutex);
      FolderCheckProgress p;
      p.completed = ++completed;
      p.total = entries.size();
      p.currentFile = c.name;
      bytes_done += size ? size->size : 0;
      p.bytesVerified = bytes_done;
      p.totalBytes = total_bytes;
      const Rate rate = rate_rule(bytes_done, total_bytes, started, Clock::now());
      p.speedBps = rate.speedBps;
      p.etaSecs = rate.etaSecs;
      if (progress) {
        try {
          progress(p, c);
        } catch (...) {
          // A lost progress report does not stop the check.
        }
      }
      checked[i] = std::move(c);
    }
  };
  {
    // Declared in a block of its own: its end joins the threads, which must happen before the
    // slots are read and while the captured locals still exist.
    std::vector<std::jthread> threads;
    // The calling thread is one of those wanted, so 2 starts one more, and 0 is treated as 1. With
    // a single entry no thread is started, and with none the worker returns at once.
    const size_t wanted = std::min<size_t>(std::max(parallel, 1u), entries.size());
    try {
      for (size_t t = 1; t < wanted; ++t) threads.emplace_back(worker);
    } catch (...) {
      // Fewer threads: the ones that started and this one share the files.
    }
    worker();
  }

  result.files.reserve(entries.size());
  for (auto& c : checked) {
    if (!c) {
      ++result.notChecked;
      continue;
    }
    switch (c->state) {
      case FileCheck::ok:
        ++result.ok;
        break;
      case FileCheck::changed:
        ++result.changed;
        break;
      case FileCheck::missing:
        ++result.missing;
        break;
      case FileCheck::unreadable:
        ++result.unreadable;
        break;
    }
    result.files.push_back(std::move(*c));
  }
  // Judged by what was left out and not by the stop itself: a stop that comes once the last entry
  // is being checked still gives a complete result.
  result.cancelled = result.notChecked > 0;
  return result;
}

void write_json(JsonWriter& w, const FolderCheckProgress& p) {
  // clang-format off
  w.begin_object()
      .key("completed").value(p.completed)
      .key("total").value(p.total)
      .key("currentFile").value(p.currentFile)
      .key("bytesVerified").value(p.bytesVerified)
      .key("totalBytes").value(p.totalBytes)
      .key("speedBps").value(p.speedBps)
      .key("etaSecs").value(p.etaSecs)
      .end_object();
  // clang-format on
}

void write_json(JsonWriter& w, const FolderCheck& c) {
  // A rough guess to save reallocations, not a limit: 100 files ask for 200 + 8000 bytes beyond
  // what the writer already holds.
  w.reserve(w.str().size() + 200 + c.files.size() * 80);
  // clang-format off
  w.begin_object()
      .key("folder").value(c.folder)
      .key("ok").value(c.ok)
      .key("changed").value(c.changed)
      .key("missing").value(c.missing)
      .key("unreadable").value(c.unreadable)
      .key("notChecked").value(c.notChecked)
      .key("badLines").value(c.badLines)
      .key("cancelled").value(c.cancelled);
  // clang-format on
  w.key("files").begin_array();
  for (const auto& f : c.files) {
    w.begin_object().key("name").value(f.name).key("state").value(to_string(f.state));
    w.key("detail");
    // The key is written for every file, with null when there is no text, so that readers find the
    // same fields in each entry.
    if (f.detail.empty()) {
      w.null();
    } else {
      w.value(f.detail);
    }
    w.end_object();
  }
  w.end_array().end_object();
}

}  // namespace fernsift
