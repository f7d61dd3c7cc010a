#include "core/commands.hpp"

#include "core/list_parser.hpp"
#include "core/matcher.hpp"
#include "core/scanner.hpp"

namespace fernsift {
namespace {

template <class T>
CommandOutcome answer(std::expected<T, std::string>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

CommandOutcome answer(std::expected<std::vector<FileEntry>, std::string>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  size_t estimate = 2;
  for (const auto& e : *result) estimate += e.path.size() + 2 * e.filename.size() + 150;
  JsonWriter w;
  w.reserve(estimate);
  write_json(w, *result);
  return std::move(w).take();
}

}  // namespace

CommandOutcome command_scan_source_folder(const ArgReader& args, const EventSink&) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  auto type = args.required("sourceType", decode_source_type);
  if (!type) return std::unexpected(type.error());
  auto extra = args.list("extraRawExtensions", decode_text);
  if (!extra) return std::unexpected(extra.error());
  auto recursive = args.required("recursive", decode_bool);
  if (!recursive) return std::unexpected(recursive.error());
  return answer(scan_source_folder(*path, *type, *extra, *recursive));
}

CommandOutcome command_scan_target_folder(const ArgReader& args, const EventSink&) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  auto type = args.required("targetType", decode_target_type);
  if (!type) return std::unexpected(type.error());
  auto extra = args.list("extraRawExtensions", decode_text);
  if (!extra) return std::unexpected(extra.error());
  auto recursive = args.required("recursive", decode_bool);
  if (!recursive) return std::unexpected(recursive.error());
  return answer(scan_target_folder(*path, *type, *extra, *recursive));
}

CommandOutcome command_parse_list_file(const ArgReader& args, const EventSink&) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  return answer(parse_list_file(*path));
}

// Works on views into the decoded arguments: the catalogue can hold 100,000 entries and is
// only read, never kept.
CommandOutcome command_match_files(const ArgReader& args, const EventSink&) {
  auto basenames = args.list("sourceBasenames", decode_text_view);
  if (!basenames) return std::unexpected(basenames.error());
  auto filenames = args.list("sourceFilenames", decode_nullable_text_view);
  if (!filenames) return std::unexpected(filenames.error());
  auto target = args.list("target", decode_file_entry_ref);
  if (!target) return std::unexpected(target.error());

  std::vector<std::string_view> keys;
  keys.reserve(target->size());
  for (const auto& e : *target) keys.push_back(e.basename);
  const auto found = match_indices(*basenames, filenames->size(), keys);

  JsonWriter w;
  w.reserve(found.size() * 96 + 64);
  w.begin_array();
  for (size_t i = 0; i < found.size(); ++i) {
    const auto& filename = (*filenames)[i];
    w.begin_object().key("sourceBasename").value((*basenames)[i]).key("sourceFilename");
    if (filename) {
      w.value(*filename);
    } else {
      w.null();
    }
    w.key("target");
    if (found[i] != kNoMatch) {
      write_json(w, (*target)[found[i]]);
    } else {
      w.null();
    }
    w.key("matched").value(found[i] != kNoMatch).end_object();
  }
  w.end_array();
  return std::move(w).take();
}

}  // namespace fernsift
