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

}  // namespace

CommandOutcome command_scan_source_folder(const ArgReader& args, const EventSink&) {
  auto path = args.required("path", decode_text);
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
  auto path = args.required("path", decode_text);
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
  auto path = args.required("path", decode_text);
  if (!path) return std::unexpected(path.error());
  return answer(parse_list_file(*path));
}

CommandOutcome command_match_files(const ArgReader& args, const EventSink&) {
  auto basenames = args.list("sourceBasenames", decode_text);
  if (!basenames) return std::unexpected(basenames.error());
  auto filenames = args.list("sourceFilenames", decode_nullable_text);
  if (!filenames) return std::unexpected(filenames.error());
  auto target = args.list("target", decode_file_entry);
  if (!target) return std::unexpected(target.error());
  auto results = match_files(*basenames, *filenames, *target);
  JsonWriter w;
  w.reserve(results.size() * 256);
  write_json(w, results);
  return std::move(w).take();
}

}  // namespace fernsift
