// The body of match_files: the selection and the catalogue from kept scans or from the
// arguments, every candidate of each name, the shots read where a name has several, the near
// misses of names that found nothing, and the answer written row by row.
#include <chrono>
#include <functional>

#include "core/catalogue_store.hpp"
#include "core/commands.hpp"
#include "core/match_run.hpp"

namespace fernsift {
namespace {

// A catalogue named by token, or the reason it cannot be had.
std::expected<std::shared_ptr<const Catalogue>, std::string> kept(const ArgReader& args,
                                                                  std::string_view key,
                                                                  std::string_view token) {
  // The shared pointer handed back keeps the catalogue alive for the whole command, even if the
  // store lets go of it meanwhile.
  auto found = kept_catalogues().use(token);
  if (!found) {
    return std::unexpected(args.error(
        key, "no scan is kept under \"" + std::string(token) + "\" (scan the folder again)"));
  }
  return found;
}

// The searched files, from a kept catalogue or from the argument list.
struct Searched {
  // When this is set, the accessors below use it and ignore the list; otherwise an index refers to
  // the list. Callers can pass the same index either way.
  std::shared_ptr<const Catalogue> catalogue;
  std::vector<FileEntryRef> list;
  size_t list_root = 0;  // length of the folder the list's paths share, with its '/'

  // The list stands for a scan of the deepest folder all its paths lie in.
  void find_list_root() {
    if (list.empty()) return;
    // The common prefix shrinks path by path and may end inside a folder name: "/a/b/x.jpg" and
    // "/a/bc/y.jpg" share "/a/b". Cutting after its last '/' leaves "/a/", so list_root is 3.
    std::string_view common = list[0].path;
    for (const auto& e : list) {
      size_t n = 0;
      while (n < common.size() && n < e.path.size() && common[n] == e.path[n]) ++n;
      common = common.substr(0, n);
    }
    const auto slash = common.rfind('/');
    list_root = slash == std::string_view::npos ? 0 : slash + 1;
  }

  std::string path(size_t i) const {
    return catalogue ? catalogue->path(i) : std::string(list[i].path);
  }
  std::string_view filename(size_t i) const {
    return catalogue ? catalogue->filename(i) : list[i].filename;
  }
  uint64_t size(size_t i) const { return catalogue ? catalogue->file_size(i) : list[i].size; }
  std::string_view folder(size_t i) const {
    if (catalogue) return catalogue->folder(i);
    const std::string_view p = list[i].path;
    const auto slash = p.rfind('/');
    // A file directly in the root has its last '/' before list_root and gets an empty folder. With
    // list_root 3, "/a/x.jpg" has it at 2, while "/a/b/x.jpg" has it at 4 and gives "b/", two
    // characters from 3.
    if (slash == std::string_view::npos || slash < list_root) return {};
    return p.substr(list_root, slash + 1 - list_root);
  }
  void append_path(std::string& out, size_t i) const {
    if (catalogue) {
      catalogue->append_path_json(out, i);
    } else {
      append_json_string(out, list[i].path);
    }
  }
};

void append_key(std::string& out, std::string_view key) {
  // The comma comes with the key, so this cannot write the first key of an object. The key is not
  // escaped and has to be plain text.
  out += ",\"";
  out += key;
  out += "\":";
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

void append_candidate(std::string& out, const Searched& searched, size_t i, const ShotInfo* shot,
                      bool selected) {
  // A candidate has the same keys in compact answers too: an unknown capture time or camera is
  // written as null.
  out += R"({"path":)";
  searched.append_path(out, i);
  append_key(out, "filename");
  append_json_string(out, searched.filename(i));
  append_key(out, "size");
  out += std::to_string(searched.size(i));
  append_key(out, "folder");
  append_json_string(out, searched.folder(i));
  append_key(out, "captureTime");
  append_optional(
      out, shot && shot->time ? std::optional(format_capture_time(*shot->time)) : std::nullopt);
  append_key(out, "camera");
  const std::string camera = shot ? describe_camera(*shot) : std::string();
  append_optional(out, camera.empty() ? std::nullopt : std::optional(camera));
  append_key(out, "selected");
  out += selected ? "true}" : "false}";
}

void append_candidates(std::string& out, const Searched& searched, std::span<const size_t> indices,
                       std::span<const ShotInfo> shots, const std::vector<bool>* selected) {
  out += '[';
  for (size_t k = 0; k < indices.size(); ++k) {
    if (k) out += ',';
    // The shots and the selection marks may be shorter than the indices, or absent. An index
    // beyond them gets no shot and counts as not selected.
    append_candidate(out, searched, indices[k], k < shots.size() ? &shots[k] : nullptr,
                     selected && k < selected->size() && (*selected)[k]);
  }
  out += ']';
}

// Progress of the metadata reading, at most every 100 ms.
class ProgressEvents {
 public:
  explicit ProgressEvents(const EventSink& emit) : emit_(emit) {}
  void operator()(size_t done, size_t total) {
    const auto now = std::chrono::steady_clock::now();
    // The call with done equal to total passes whatever the time, so the last count is reported
    // even right after another one.
    if (done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    if (!emit_) return;
    emit_("match-progress",
          R"({"done":)" + std::to_string(done) + R"(,"total":)" + std::to_string(total) + "}");
  }

 private:
  // Held by reference, so the sink has to outlive this object.
  const EventSink& emit_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

// Works on views into the decoded arguments and on kept catalogues: the catalogue can hold
// 100,000 entries and is only read, never copied.
CommandOutcome command_match_files(const ArgReader& args, const EventSink& emit) {
  // The selection: from a kept source scan, or as two lists (and, optionally, the picks' paths).
  std::shared_ptr<const Catalogue> source;
  // Row i of the answer takes its names from position i of these lists. They hold views, so the
  // source catalogue or the arguments must stay alive until the answer is written.
  std::vector<std::string_view> basenames;
  std::vector<std::optional<std::string_view>> filenames;
  std::vector<std::optional<std::string_view>> source_paths;
  auto source_token = args.optional("sourceToken", decode_text_view);
  if (!source_token) return std::unexpected(source_token.error());
  // Two layers: the outer one says whether the argument could be decoded, the inner one whether it
  // was given at all. A malformed token is thus an error and does not fall back to the lists.
  if (*source_token) {
    auto found = kept(args, "sourceToken", **source_token);
    if (!found) return std::unexpected(found.error());
    source = std::move(*found);
    basenames.reserve(source->size());
    filenames.reserve(source->size());
    for (size_t i = 0; i < source->size(); ++i) {
      basenames.push_back(source->basename(i));
      filenames.emplace_back(source->filename(i));
    }
  } else {
    // The lengths of the two lists are not compared here. The row loop indexes both, so run_match,
    // which is told the number of filenames, must not return more rows than either list has.
    auto b = args.list("sourceBasenames", decode_text_view);
    if (!b) return std::unexpected(b.error());
    auto f = args.list("sourceFilenames", decode_nullable_text_view);
    if (!f) return std::unexpected(f.error());
    basenames = std::move(*b);
    filenames = std::move(*f);
    auto paths = args.optional("sourcePaths", [](Json j) {
      std::vector<std::optional<std::string_view>> out;
      simdjson::dom::array arr;
      if (j.get_array().get(arr) != simdjson::SUCCESS) {
        return std::expected<decltype(out), Reason>(std::unexpected("expected an array"));
      }
      for (Json item : arr) {
        auto v = decode_nullable_text_view(item);
        if (!v) return std::expected<decltype(out), Reason>(std::unexpected(v.error()));
        // A null is kept as an empty entry; dropping it would shift later paths onto the wrong
        // picks.
        out.push_back(*v);
      }
      return std::expected<decltype(out), Reason>(std::move(out));
    });
    if (!paths) return std::unexpected(paths.error());
    // Without the argument source_paths stays empty, and the path callback below answers nullopt
    // for each pick.
    if (*paths) source_paths = std::move(**paths);
  }

  // The catalogue: kept by a target scan, or sent whole.
  Searched searched;
  // keys[k] is the base name of file k in `searched`, in both branches. The target and candidate
  // indices in the rows can therefore be used on `searched` directly.
  std::vector<std::string_view> keys;
  auto target_token = args.optional("targetToken", decode_text_view);
  if (!target_token) return std::unexpected(target_token.error());
  if (*target_token) {
    auto found = kept(args, "targetToken", **target_token);
    if (!found) return std::unexpected(found.error());
    searched.catalogue = std::move(*found);
    keys.reserve(searched.catalogue->size());
    for (size_t i = 0; i < searched.catalogue->size(); ++i) {
      keys.push_back(searched.catalogue->basename(i));
    }
  } else {
    auto t = args.list("target", decode_file_entry_ref);
    if (!t) return std::unexpected(t.error());
    searched.list = std::move(*t);
    // Has to run once the list is in place and before the rows are written, since folder()
    // measures from list_root.
    searched.find_list_root();
    keys.reserve(searched.list.size());
    for (const auto& e : searched.list) keys.push_back(e.basename);
  }

  // The window asks for rows without what it does not read: the candidates of a name with one
  // file (that file is the target) and keys whose value is null.
  auto compact_arg = args.optional("compact", decode_bool);
  if (!compact_arg) return std::unexpected(compact_arg.error());
  // Without the argument the full rows are written, nulls included.
  const bool compact = compact_arg->value_or(false);

  // Passed below through std::ref, so the time of the last event is kept in this one object and
  // not in copies that would each throttle on their own.
  ProgressEvents progress(emit);
  // Paths are handed over as callbacks, so a path string is built when it is asked for and not up
  // front for the whole catalogue.
  MatchRun run = run_match(
      basenames, filenames.size(),
      [&](size_t i) -> std::optional<std::string> {
        if (source) return source->path(i);
        if (i < source_paths.size() && source_paths[i]) return std::string(*source_paths[i]);
        return std::nullopt;
      },
      keys, [&](size_t k) { return searched.path(k); }, searched.catalogue.get(),
      std::ref(progress));
  const std::vector<MatchOutcome>& rows = run.rows;
  Searched below;
  // Near misses of kind subfolder are indices into this other catalogue. Looked up in `searched`,
  // the same numbers would name unrelated files.
  below.catalogue = run.subfolders;

  std::string out;
  // An estimate per row to save regrowth: 1,000 rows against a kept catalogue reserve 420,064
  // bytes. Longer answers still grow the string.
  out.reserve(rows.size() * (searched.catalogue ? 420 : 560) + 64);
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    const MatchOutcome& row = rows[i];
    if (i) out += ',';
    // This key is written in each row, whatever the options, so the keys after it can all bring
    // their own leading comma.
    out += R"({"sourceBasename":)";
    append_json_string(out, basenames[i]);
    out += R"(,"sourceFilename":)";
    if (filenames[i]) {
      append_json_string(out, *filenames[i]);
    } else {
      out += "null";
    }
    out += R"(,"target":)";
    if (!row.target) {
      out += "null";
    } else if (searched.catalogue) {
      // A kept catalogue answers what the page shows and copies: path, name and size.
      const size_t t = *row.target;
      out += R"({"path":)";
      searched.catalogue->append_path_json(out, t);
      out += R"(,"filename":)";
      append_json_string(out, searched.catalogue->filename(t));
      out += R"(,"size":)";
      out += std::to_string(searched.catalogue->file_size(t));
      out += '}';
    } else {
      // An entry sent in the arguments goes back through write_json, which needs a JsonWriter; its
      // text is then appended as a finished value.
      JsonWriter w;
      write_json(w, searched.list[*row.target]);
      out += w.str();
    }
    out += R"(,"matched":)";
    // Derived from the target, so the two keys cannot contradict each other.
    out += row.target ? "true" : "false";
    append_key(out, "status");
    append_json_string(out, to_string(row.status));
    // A decision is written in both modes; compact leaves out the key just when there was none.
    if (row.decided_by != Decision::none) {
      append_key(out, "decidedBy");
      append_json_string(out, to_string(row.decided_by));
    } else if (!compact) {
      append_key(out, "decidedBy");
      out += "null";
    }
    // Compact also leaves the key out for a name with no candidates; from two on, the list is
    // written in both modes.
    if (!compact || row.candidates.size() > 1) {
      append_key(out, "candidates");
      append_candidates(out, searched, row.candidates, row.shots, &row.selected);
    }
    // A shot may have been read and still carry no time. Both tests must pass before the time is
    // dereferenced below.
    const bool pick_time = row.pick_shot && row.pick_shot->time;
    if (!compact || pick_time) {
      append_key(out, "sourceCaptureTime");
      append_optional(
          out, pick_time ? std::optional(format_capture_time(*row.pick_shot->time)) : std::nullopt);
    }
    if (row.near_miss == NearMissKind::none) {
      if (!compact) {
        append_key(out, "nearMiss");
        out += "null";
      }
    } else {
      append_key(out, "nearMiss");
      out += R"({"kind":)";
      append_json_string(out, to_string(row.near_miss));
      append_key(out, "names");
      out += '[';
      for (size_t k = 0; k < row.near_names.size(); ++k) {
        if (k) out += ',';
        append_json_string(out, row.near_names[k]);
      }
      out += ']';
      append_key(out, "candidates");
      // No shots and no selection are passed for near misses, so their captureTime and camera are
      // null and selected is false.
      append_candidates(out, row.near_miss == NearMissKind::subfolder ? below : searched,
                        row.near_candidates, {}, nullptr);
      out += '}';
    }
    // Tests whether a value is present, not what it is, so a duplicateOf of 0 is still written.
    if (!compact || row.duplicate_of) {
      append_key(out, "duplicateOf");
      out += row.duplicate_of ? std::to_string(*row.duplicate_of) : std::string("null");
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace fernsift
